#pragma once
// Asynchronous mutual exclusion with first-come, first-served hand-over.
//
// lock() parks the calling task without blocking its thread; unlock hands the
// lock straight to the longest waiter. A wait that is cancelled (task abort)
// leaves the queue at once and never acquires. A Guard may be held across
// co_await and may be released on any thread.

#include <memory>
#include <mutex>
#include <optional>

#include <asio.hpp>

#include "async/detail/parked.h"

namespace quelt::async {

class AsyncMutex {
    struct State;

public:
    // Ownership of the lock; move-only. Destroying it unlocks.
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return state_ != nullptr; }
        // Releases early; a no-op when already released.
        void unlock() noexcept;

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock in arrival order.
    asio::awaitable<Guard> lock();
    // The lock if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    struct State {
        std::mutex mutex;
        bool locked = false;
        detail::WaitList<Guard> waiters;
    };

    std::shared_ptr<State> state_;
};

}  // namespace quelt::async
