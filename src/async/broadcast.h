#pragma once
// Multi-producer, multi-consumer broadcast channel over a fixed ring of slots.
//
// Every receiver sees, in order, each value sent after it subscribed. Sending
// never waits: when the ring is full the oldest slot is overwritten, and a
// receiver that fell more than `capacity` values behind is told how many it
// missed (Lagged(n)) and goes on with the oldest value still held. A value is
// released as soon as every receiver that was subscribed when it was sent has
// read it (or has dropped out). The channel closes when the last sender handle
// is dropped; receivers still drain what is held, then get Closed.
//
// The ring is allocated when the first receiver subscribes: a value sent while
// nobody listens is dropped without touching it, so a channel that is never
// read (most parsers' message channels) costs no memory for its slots.
//
// Threading: every handle may be used from any thread; one receiver handle is
// used by one task at a time. recv() is an Asio awaitable that honours
// per-operation cancellation (task abort).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "async/mapped_allocator.h"
#include "async/detail/parked.h"
#include "base/expected.h"

namespace quelt::async {

// Why recv() gave no value.
class BroadcastRecvError {
public:
    enum class Kind { Closed, Lagged };

    static BroadcastRecvError closed() { return BroadcastRecvError(Kind::Closed, 0); }
    static BroadcastRecvError lagged(std::uint64_t missed) { return BroadcastRecvError(Kind::Lagged, missed); }

    Kind kind() const noexcept { return kind_; }
    bool is_closed() const noexcept { return kind_ == Kind::Closed; }
    bool is_lagged() const noexcept { return kind_ == Kind::Lagged; }
    // Number of values lost by a lagging receiver (0 for Closed).
    std::uint64_t missed() const noexcept { return missed_; }

    // Detailed form: "Closed" or "Lagged(n)".
    std::string to_string() const { return is_closed() ? "Closed" : fmt::format("Lagged({})", missed_); }

private:
    BroadcastRecvError(Kind kind, std::uint64_t missed) : kind_(kind), missed_(missed) {}
    Kind kind_;
    std::uint64_t missed_;
};

// Why try_recv() gave no value.
class BroadcastTryRecvError {
public:
    enum class Kind { Empty, Closed, Lagged };

    static BroadcastTryRecvError empty() { return BroadcastTryRecvError(Kind::Empty, 0); }
    static BroadcastTryRecvError closed() { return BroadcastTryRecvError(Kind::Closed, 0); }
    static BroadcastTryRecvError lagged(std::uint64_t missed) { return BroadcastTryRecvError(Kind::Lagged, missed); }

    Kind kind() const noexcept { return kind_; }
    bool is_empty() const noexcept { return kind_ == Kind::Empty; }
    bool is_closed() const noexcept { return kind_ == Kind::Closed; }
    bool is_lagged() const noexcept { return kind_ == Kind::Lagged; }
    std::uint64_t missed() const noexcept { return missed_; }

    // Detailed form: "Empty", "Closed" or "Lagged(n)".
    std::string to_string() const {
        switch (kind_) {
            case Kind::Empty: return "Empty";
            case Kind::Closed: return "Closed";
            case Kind::Lagged: break;
        }
        return fmt::format("Lagged({})", missed_);
    }

private:
    BroadcastTryRecvError(Kind kind, std::uint64_t missed) : kind_(kind), missed_(missed) {}
    Kind kind_;
    std::uint64_t missed_;
};

// A send that found no receiver; gives the value back.
template <class T>
struct BroadcastSendError {
    T value;
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastSlot {
    std::uint64_t pos = 0;   // sequence number of the value held
    std::size_t unread = 0;  // receivers that still have to read it
    std::optional<T> value;
};

// The slots of a channel; a large ring is mapped from the system directly (see
// mapped_allocator.h), so that a ring that comes and goes (a firmware update's
// parser) leaves nothing behind in the C heap.
template <class T>
using BroadcastRing = std::vector<BroadcastSlot<T>, MappedAllocator<BroadcastSlot<T>>>;

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : slot_count(capacity) {}

    std::mutex mutex;
    const std::size_t slot_count;
    // Empty until the first receiver subscribes, then slot_count slots for good.
    BroadcastRing<T> slots;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    // Changed under the mutex only; atomic so that receiver_count() can read
    // it without the mutex (a parser asks for every frame it reads).
    std::atomic<std::size_t> receivers{0};
    std::size_t senders = 1;
    bool closed = false;
    WaitList<Unit> waiters;

    std::size_t capacity() const noexcept { return slot_count; }

    // Oldest sequence number still held in the ring.
    std::uint64_t head() const noexcept { return tail > capacity() ? tail - capacity() : 0; }

    // One read step for a receiver at `next`; caller holds the mutex.
    base::Expected<T, BroadcastTryRecvError> take(std::uint64_t& next) {
        if (next < head()) {
            std::uint64_t missed = head() - next;
            next = head();
            return base::unexpected(BroadcastTryRecvError::lagged(missed));
        }
        if (next == tail) {
            return base::unexpected(closed ? BroadcastTryRecvError::closed() : BroadcastTryRecvError::empty());
        }
        BroadcastSlot<T>& slot = slots[next % capacity()];
        ++next;
        if (--slot.unread == 0) {
            T value = std::move(*slot.value);
            slot.value.reset();
            return value;
        }
        return T(*slot.value);
    }

    // A receiver at `next` leaves: it will never read what is still held for it.
    void release_from(std::uint64_t next) {
        for (std::uint64_t pos = next < head() ? head() : next; pos < tail; ++pos) {
            BroadcastSlot<T>& slot = slots[pos % capacity()];
            if (slot.unread > 0 && --slot.unread == 0) slot.value.reset();
        }
        --receivers;
    }
};

}  // namespace detail

// Sending handle of a broadcast channel. Copies are further senders of the same
// channel; the channel closes when the last one is destroyed.
template <class T>
class Broadcast {
public:
    // A new channel with room for `capacity` values (at least 1) and no receiver.
    explicit Broadcast(std::size_t capacity) : state_(make_state(capacity)) {}

    Broadcast(const Broadcast& other) : state_(other.state_) { add_sender(); }
    Broadcast& operator=(const Broadcast& other) {
        if (this != &other) {
            Broadcast copy(other);
            swap(copy);
        }
        return *this;
    }
    Broadcast(Broadcast&& other) noexcept : state_(std::move(other.state_)) {}
    Broadcast& operator=(Broadcast&& other) noexcept {
        if (this != &other) {
            Broadcast moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    ~Broadcast() { drop_sender(); }

    // Publishes `value` to every current receiver without waiting. Result: the
    // number of receivers it was sent to, or the value back when there is none.
    base::Expected<std::size_t, BroadcastSendError<T>> send(T value) const {
        std::list<detail::ParkedPtr<detail::Unit>> woken;
        std::optional<T> evicted;  // destroyed after the lock is released
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers.load(std::memory_order_relaxed);
            if (receivers == 0) return base::unexpected(BroadcastSendError<T>{std::move(value)});
            detail::BroadcastSlot<T>& slot = state_->slots[state_->tail % state_->capacity()];
            evicted = std::move(slot.value);
            slot.pos = state_->tail;
            slot.unread = receivers;
            slot.value = std::move(value);
            ++state_->tail;
            woken = state_->waiters.take_all();
        }
        detail::complete_all(woken, detail::Unit{});
        return receivers;
    }

    // A new receiver that sees every value sent from now on.
    BroadcastReceiver<T> subscribe() const {
        detail::BroadcastRing<T> ring = ring_to_install();
        std::lock_guard lock(state_->mutex);
        if (state_->slots.empty()) state_->slots = std::move(ring);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->tail);
    }

    std::size_t receiver_count() const { return state_->receivers.load(std::memory_order_acquire); }

    std::size_t capacity() const noexcept { return state_->capacity(); }

    void swap(Broadcast& other) noexcept { state_.swap(other.state_); }

private:
    using State = detail::BroadcastState<T>;

    // The ring for a channel that has none yet, built before the lock is taken
    // so that senders are not held up by the allocation; empty when the
    // channel already has one (a concurrent first subscriber may install its
    // own first, and the spare one is dropped after the lock is released).
    detail::BroadcastRing<T> ring_to_install() const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->slots.empty()) return {};
        }
        return detail::BroadcastRing<T>(state_->capacity());
    }

    static std::shared_ptr<State> make_state(std::size_t capacity) {
        if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
        return std::make_shared<State>(capacity);
    }

    void add_sender() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void drop_sender() noexcept {
        if (!state_) return;  // moved from
        std::list<detail::ParkedPtr<detail::Unit>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->closed = true;
                woken = state_->waiters.take_all();
            }
        }
        detail::complete_all(woken, detail::Unit{});
    }

    std::shared_ptr<State> state_;
};

// Receiving handle of a broadcast channel. Move-only; resubscribe() makes
// another receiver positioned at the newest end.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // Takes the next value without waiting.
    base::Expected<T, BroadcastTryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return state_->take(next_);
    }

    // Takes the next value without waiting; when there is none yet, parks
    // `node` instead, under the same lock, so that the next send (or the
    // close) completes it, outside the lock, on the thread that sends. This
    // lets a consumer that is not a coroutine be woken where it runs rather
    // than through a task's executor. Empty means "parked".
    base::Expected<T, BroadcastTryRecvError> try_recv_or_park(detail::ParkedPtr<detail::Unit> node) {
        std::lock_guard lock(state_->mutex);
        base::Expected<T, BroadcastTryRecvError> got = state_->take(next_);
        if (!got && got.error().is_empty()) state_->waiters.push(std::move(node));
        return got;
    }

    // Takes back a node parked by try_recv_or_park(); false when a send or the
    // close already took it (it is then completed, or about to be).
    bool unpark(const detail::Parked<detail::Unit>* node) {
        detail::ParkedPtr<detail::Unit> taken;  // may be the node's last owner: dropped after the lock
        {
            std::lock_guard lock(state_->mutex);
            taken = state_->waiters.take(node);
        }
        return taken != nullptr;
    }

    // Waits for the next value. Lagged(n) once when values were overwritten
    // before this receiver read them (the next call yields the oldest value
    // still held); Closed when every sender is gone and nothing is left.
    asio::awaitable<base::Expected<T, BroadcastRecvError>> recv() {
        for (;;) {
            base::Expected<T, BroadcastTryRecvError> got = try_recv();
            if (got) co_return std::move(got).value();
            const BroadcastTryRecvError& error = got.error();
            if (error.is_lagged()) co_return base::unexpected(BroadcastRecvError::lagged(error.missed()));
            if (error.is_closed()) co_return base::unexpected(BroadcastRecvError::closed());
            std::uint64_t next = next_;
            co_await detail::park<detail::Unit>(state_, &State::waiters, [&]() -> std::optional<detail::Unit> {
                if (state_->closed || next != state_->tail) return detail::Unit{};
                return std::nullopt;
            });
        }
    }

    BroadcastReceiver resubscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver(state_, state_->tail);
    }

private:
    using State = detail::BroadcastState<T>;
    friend class Broadcast<T>;
    template <class U>
    friend std::pair<Broadcast<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);

    BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    void leave() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->release_from(next_);
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_;
};

// A channel of `capacity` slots with one sender and one receiver.
template <class T>
std::pair<Broadcast<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    Broadcast<T> sender(capacity);
    BroadcastReceiver<T> receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quelt::async
