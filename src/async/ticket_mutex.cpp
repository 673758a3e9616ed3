/*
 * A first-come lock for coroutines. take_ticket appends a Place to the shared Line and grants the
 * place only if it is alone. acquire parks until its place is granted. Giving up a ticket or
 * unlocking a guard removes the place and grants the new head when the removed place was the head.
 * Line and Place are held by shared pointers, so tickets and guards keep them alive on their own.
 */
#include "async/ticket_mutex.h"

#include <stdexcept>
#include <utility>

namespace quelt::async {

TicketMutex::TicketMutex() : line_(std::make_shared<Line>()) {}

void TicketMutex::grant(const std::shared_ptr<Place>& place) noexcept {
    std::list<detail::ParkedPtr<detail::Unit>> woken;
    {
        std::lock_guard lock(place->mutex);
        place->granted = true;
        woken = place->waiters.take_all();
    }
    // Waiters are woken after the place's mutex is released.
    detail::complete_all(woken, detail::Unit{});
}

void TicketMutex::leave(Line& line, const std::shared_ptr<Place>& place) noexcept {
    std::shared_ptr<Place> next;
    {
        std::lock_guard lock(line.mutex);
        // Removing a place that is not the head grants nothing. Example: with line A, B, C, giving
        // up B leaves A holding the lock and C waiting.
        const bool was_head = line.places.begin() == place->position;
        line.places.erase(place->position);
        if (was_head && !line.places.empty()) next = line.places.front();
    }
    // A place reaches the head exactly once, and only the one that removed its
    // predecessor sees that, so every place is granted at most once.
    if (next) grant(next);
}

TicketMutex::Ticket TicketMutex::take_ticket() {
    auto place = std::make_shared<Place>();
    bool head = false;
    {
        std::lock_guard lock(line_->mutex);
        place->position = line_->places.insert(line_->places.end(), place);
        // Only a place that finds the line empty is granted at once; later places wait for leave()
        // to reach them.
        head = line_->places.size() == 1;
    }
    // Granted outside the line lock, the same order leave() uses.
    if (head) grant(place);
    return Ticket(line_, std::move(place));
}

asio::awaitable<TicketMutex::Guard> TicketMutex::lock() {
    Ticket ticket = take_ticket();
    co_return co_await ticket.acquire();
}

TicketMutex::Ticket& TicketMutex::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The overwritten ticket leaves the line first, so its place cannot block the places
        // behind it.
        give_up();
        line_ = std::move(other.line_);
        place_ = std::move(other.place_);
    }
    return *this;
}

void TicketMutex::Ticket::give_up() noexcept {
    std::shared_ptr<Place> place = std::move(place_);
    std::shared_ptr<Line> line = std::move(line_);
    if (place) leave(*line, place);
}

bool TicketMutex::Ticket::ready() const noexcept {
    if (!place_) return false;
    std::lock_guard lock(place_->mutex);
    return place_->granted;
}

asio::awaitable<TicketMutex::Guard> TicketMutex::Ticket::acquire() {
    if (!place_) throw std::logic_error("acquire on an empty ticket");
    // The place lives in this frame from now on: if the wait is cancelled, the
    // frame's unwinding gives it up.
    Ticket mine(std::move(*this));
    std::shared_ptr<Place> place = mine.place_;
    co_await detail::park<detail::Unit>(place, &Place::waiters, [&]() -> std::optional<detail::Unit> {
        if (place->granted) return detail::Unit{};
        return std::nullopt;
    });
    // Moving line and place out of mine leaves it empty, so the place passes whole to the Guard
    // that now holds the lock.
    co_return Guard(std::move(mine.line_), std::move(mine.place_));
}

TicketMutex::Guard& TicketMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        line_ = std::move(other.line_);
        place_ = std::move(other.place_);
    }
    return *this;
}

void TicketMutex::Guard::unlock() noexcept {
    std::shared_ptr<Place> place = std::move(place_);
    std::shared_ptr<Line> line = std::move(line_);
    if (place) leave(*line, place);
}

}  // namespace quelt::async
