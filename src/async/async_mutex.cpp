/*
 * The Guards and the mutex share one State, so a Guard can still unlock after the AsyncMutex is
 * gone.
 */
#include "async/async_mutex.h"

namespace quelt::async {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
    // Moving state_ out first makes a repeated unlock a no-op.
    std::shared_ptr<State> state = std::move(state_);
    if (!state) return;
    detail::ParkedPtr<Guard> next;
    {
        std::lock_guard lock(state->mutex);
        next = state->waiters.pop_front();
        // With a waiter the lock stays taken: it passes to that waiter.
        if (!next) state->locked = false;
    }
    // A waiter is completed outside the mutex. The lock passes to it without locked ever turning
    // false, so try_lock cannot take it in between.
    if (next) next->complete({}, Guard(std::move(state)));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::shared_ptr<State> state = state_;
    co_return co_await detail::park<Guard>(state, &State::waiters, [&]() -> std::optional<Guard> {
        if (state->locked) return std::nullopt;
        state->locked = true;
        return Guard(state);
    });
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

}  // namespace quelt::async

