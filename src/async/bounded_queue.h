#pragma once
// Bounded multi-producer, single-consumer FIFO queue.
//
// try_send never waits: any thread may call it; it reports a full queue ("no
// available capacity") apart from a closed one ("channel closed"). The queue
// closes for senders when the receiver is destroyed or calls close(); items
// still queued after a close() are delivered before recv() reports the end.
// The receiver sees the end once every sender is gone and the queue is empty.
// recv() is an Asio awaitable used by one task at a time; it honours
// per-operation cancellation without losing an item.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio.hpp>

#include "async/detail/parked.h"
#include "base/expected.h"

namespace quelt::async {

template <class T>
class TrySendError {
public:
    enum class Kind { Full, Closed };

    TrySendError(Kind kind, T value) : kind_(kind), value_(std::move(value)) {}

    Kind kind() const noexcept { return kind_; }
    bool is_full() const noexcept { return kind_ == Kind::Full; }
    bool is_closed() const noexcept { return kind_ == Kind::Closed; }
    // The item that was not queued.
    T& value() & { return value_; }
    T&& value() && { return std::move(value_); }

    std::string to_string() const { return is_full() ? "no available capacity" : "channel closed"; }

private:
    Kind kind_;
    T value_;
};

// Why QueueReceiver::try_recv() gave no item.
enum class QueueTryRecvError { Empty, Disconnected };

template <class T>
class QueueReceiver;

namespace detail {
template <class T>
struct QueueState {
    explicit QueueState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaitList<Unit> waiters;
};
}  // namespace detail

// Sending end; copies are further senders.
template <class T>
class QueueSender {
public:
    QueueSender(const QueueSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    QueueSender& operator=(const QueueSender& other) {
        if (this != &other) {
            QueueSender copy(other);
            std::swap(state_, copy.state_);
        }
        return *this;
    }
    QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            QueueSender moved(std::move(other));
            std::swap(state_, moved.state_);
        }
        return *this;
    }
    ~QueueSender() {
        if (!state_) return;
        std::list<detail::ParkedPtr<detail::Unit>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) woken = state_->waiters.take_all();
        }
        detail::complete_all(woken, detail::Unit{});
    }

    // Queues `item` without waiting, or gives it back with the reason.
    base::Expected<void, TrySendError<T>> try_send(T item) const {
        std::list<detail::ParkedPtr<detail::Unit>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_closed) {
                return base::unexpected(TrySendError<T>(TrySendError<T>::Kind::Closed, std::move(item)));
            }
            if (state_->items.size() >= state_->capacity) {
                return base::unexpected(TrySendError<T>(TrySendError<T>::Kind::Full, std::move(item)));
            }
            state_->items.push_back(std::move(item));
            woken = state_->waiters.take_all();
        }
        detail::complete_all(woken, detail::Unit{});
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

    // True when both senders feed the same queue.
    bool same_channel(const QueueSender& other) const noexcept { return state_ == other.state_; }

private:
    using State = detail::QueueState<T>;
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);
    explicit QueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// Receiving end; move-only.
template <class T>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~QueueReceiver() { leave(); }

    // The next item; nullopt once the queue is empty and no sender is left.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            base::Expected<T, QueueTryRecvError> got = try_recv();
            if (got) co_return std::move(got).value();
            if (got.error() == QueueTryRecvError::Disconnected) co_return std::nullopt;
            co_await detail::park<detail::Unit>(state_, &State::waiters, [&]() -> std::optional<detail::Unit> {
                if (!state_->items.empty() || state_->senders == 0) return detail::Unit{};
                return std::nullopt;
            });
        }
    }

    base::Expected<T, QueueTryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            return item;
        }
        return base::unexpected(state_->senders == 0 ? QueueTryRecvError::Disconnected : QueueTryRecvError::Empty);
    }

    // Refuses further items; those already queued can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
    }

private:
    using State = detail::QueueState<T>;
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> bounded_queue(std::size_t capacity);
    explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void leave() noexcept {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed after the lock is released
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

// A queue with room for `capacity` items (at least 1).
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace quelt::async
