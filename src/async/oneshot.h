#pragma once
// One-shot channel: at most one value from one sender to one receiver.
//
// The receiver learns "closed" when the sender is destroyed without sending.
// Both ends are move-only and may live on different threads; recv() is an
// Asio awaitable that honours per-operation cancellation, and a cancelled
// recv() leaves the value in the channel for a later recv().

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "async/detail/parked.h"
#include "base/expected.h"

namespace quelt::async {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList<Unit> waiters;
};
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    // Delivers `value`; gives it back when the receiver is already gone.
    // The sender is spent afterwards either way.
    base::Expected<void, T> send(T value) {
        std::shared_ptr<State> state = std::move(state_);
        std::list<detail::ParkedPtr<detail::Unit>> woken;
        {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            if (state->receiver_gone) return base::unexpected(std::move(value));
            state->value = std::move(value);
            woken = state->waiters.take_all();
        }
        detail::complete_all(woken, detail::Unit{});
        return {};
    }

    // True when the receiver was destroyed: a send would fail.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

private:
    using State = detail::OneShotState<T>;
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot_channel();
    explicit OneShotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void close() noexcept {
        if (!state_) return;
        detail::mark_sender_gone(*state_);
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { leave(); }

    // The value, or nullopt when the sender went away without sending (or the
    // value was already taken).
    asio::awaitable<std::optional<T>> recv() {
        co_await detail::park<detail::Unit>(state_, &State::waiters, [&]() -> std::optional<detail::Unit> {
            if (state_->value || state_->sender_gone) return detail::Unit{};
            return std::nullopt;
        });
        co_return take();
    }

    // The value if it has arrived; nullopt otherwise.
    std::optional<T> try_recv() { return take(); }

private:
    using State = detail::OneShotState<T>;
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot_channel();
    explicit OneShotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::optional<T> take() {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->value, std::nullopt);
    }

    void leave() noexcept {
        if (!state_) return;
        std::optional<T> dropped;  // destroyed after the lock is released
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped = std::move(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot_channel() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quelt::async
