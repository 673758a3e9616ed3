#pragma once
// Watch channel: one sender publishes the latest value; receivers read it and
// wait for the next change. Only the newest value is kept.
//
// Every handle may be used from any thread. changed() is an Asio awaitable
// that honours per-operation cancellation.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio.hpp>

#include "async/detail/parked.h"

namespace quelt::async {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_gone = false;
    WaitList<Unit> waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// Publishing end; move-only. Destroying it closes the channel.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value and wakes every receiver waiting for a change.
    void send(T value) {
        std::list<detail::ParkedPtr<detail::Unit>> woken;
        {
            std::lock_guard lock(state_->mutex);
            std::swap(state_->value, value);  // the old value dies after unlocking
            ++state_->version;
            woken = state_->waiters.take_all();
        }
        detail::complete_all(woken, detail::Unit{});
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    using State = detail::WatchState<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() noexcept {
        if (!state_) return;
        detail::mark_sender_gone(*state_);
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

// Reading end; copies start with the same "seen" version.
template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { join(); }
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            std::swap(state_, copy.state_);
            std::swap(seen_, copy.seen_);
        }
        return *this;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            WatchReceiver moved(std::move(other));
            std::swap(state_, moved.state_);
            std::swap(seen_, moved.seen_);
        }
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits until a value newer than the last one seen is sent and marks it
    // seen: true. False when the sender is gone and nothing newer came.
    asio::awaitable<bool> changed() {
        co_await detail::park<detail::Unit>(state_, &State::waiters, [&]() -> std::optional<detail::Unit> {
            if (state_->version != seen_ || state_->sender_gone) return detail::Unit{};
            return std::nullopt;
        });
        std::lock_guard lock(state_->mutex);
        if (state_->version == seen_) co_return false;
        seen_ = state_->version;
        co_return true;
    }

private:
    using State = detail::WatchState<T>;
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {
        join();
    }
    void join() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version;
    {
        std::lock_guard lock(state_->mutex);
        version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
}

// A channel holding `initial`, which receivers count as already seen.
template <class U>
std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial) {
    auto state = std::make_shared<detail::WatchState<U>>(std::move(initial));
    WatchSender<U> sender(state);
    WatchReceiver<U> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quelt::async
