#pragma once
// Asynchronous mutual exclusion whose order is fixed when a place is taken,
// not when the wait begins.
//
// take_ticket() is synchronous: it puts the caller at the end of the line at
// once, on any thread, without a coroutine. The holder of a ticket later
// awaits acquire(), which returns the lock once every earlier ticket has been
// used (its guard released) or given up. So work that is requested in a known
// order (Python calls on one thread) but whose bodies start on a thread pool in
// any order still runs in the order it was requested.
//
// A ticket that is destroyed unused, or whose acquire() is cancelled (task
// abort), gives its place up: the line moves on as if it had never been taken.
// Guards and tickets are move-only, may be held across co_await and may be
// released on any thread. lock() is take_ticket() followed by acquire().

#include <list>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "async/detail/parked.h"

namespace quelt::async {

class TicketMutex {
    struct Line;
    struct Place;

public:
    // Ownership of the lock; destroying it unlocks.
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return place_ != nullptr; }
        // Releases early; a no-op when already released.
        void unlock() noexcept;

    private:
        friend class TicketMutex;
        Guard(std::shared_ptr<Line> line, std::shared_ptr<Place> place)
            : line_(std::move(line)), place_(std::move(place)) {}
        std::shared_ptr<Line> line_;
        std::shared_ptr<Place> place_;
    };

    // A place in line; destroying it unused gives the place up.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { give_up(); }

        // False once acquire() has taken the place, or after give_up().
        bool valid() const noexcept { return place_ != nullptr; }

        // Whether every earlier place has been used or given up, so that
        // acquire() would not wait. False for an empty ticket. Once true it
        // stays true while the ticket holds its place.
        bool ready() const noexcept;

        // Waits until this place is at the head of the line and returns the
        // lock. The place moves into the wait: whether it succeeds or is
        // cancelled, the ticket is empty afterwards (a cancelled wait gives the
        // place up). Throws std::logic_error on an empty ticket.
        asio::awaitable<Guard> acquire();

        // Leaves the line now; a no-op when empty.
        void give_up() noexcept;

    private:
        friend class TicketMutex;
        Ticket(std::shared_ptr<Line> line, std::shared_ptr<Place> place)
            : line_(std::move(line)), place_(std::move(place)) {}
        std::shared_ptr<Line> line_;
        std::shared_ptr<Place> place_;
    };

    TicketMutex();
    TicketMutex(const TicketMutex&) = delete;
    TicketMutex& operator=(const TicketMutex&) = delete;

    // A place at the end of the line, taken now.
    Ticket take_ticket();
    // Waits for the lock behind everyone already in line.
    asio::awaitable<Guard> lock();

private:
    // One place. `granted` turns true once, when the place reaches the head.
    struct Place {
        std::mutex mutex;
        bool granted = false;
        detail::WaitList<detail::Unit> waiters;
        std::list<std::shared_ptr<Place>>::iterator position;  // guarded by Line::mutex
    };

    // The head of `places` holds the lock (or will, once its holder awaits it).
    struct Line {
        std::mutex mutex;
        std::list<std::shared_ptr<Place>> places;
    };

    static void grant(const std::shared_ptr<Place>& place) noexcept;
    // Removes `place` from the line and, when it was the head, grants the next one.
    static void leave(Line& line, const std::shared_ptr<Place>& place) noexcept;

    std::shared_ptr<Line> line_;
};

}  // namespace quelt::async
