#pragma once
// The parking machinery shared by every primitive of this module.
//
// A coroutine that must wait on a primitive is parked as a node in the
// primitive's wait list. Whoever unlinks the node from the list, under the
// primitive's mutex, completes it, exactly once: either a waker (send, unlock,
// close) or the cancellation handler installed in the operation's cancellation
// slot. Completion is always posted to the waiter's own executor, never run
// inline, so no lock of the primitive is held when the waiter resumes.
//
// Threading: wakers may run on any thread. The cancellation handler runs where
// the cancellation signal is emitted; task abort emits it on the task's strand,
// which is also where the parking itself happens, so installing the handler and
// emitting never race.

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace quelt::async::detail {

// Payload of a wait that carries no value.
struct Unit {};

template <class Payload>
class Parked {
public:
    virtual ~Parked() = default;
    // Posts the waiter's resumption to its executor. A non-zero `ec` (cancellation)
    // carries no payload.
    virtual void complete(std::error_code ec, std::optional<Payload> payload) = 0;
};

template <class Payload>
using ParkedPtr = std::shared_ptr<Parked<Payload>>;

// FIFO of parked waiters. Not synchronised: the owning primitive guards it with
// its own mutex.
template <class Payload>
class WaitList {
public:
    void push(ParkedPtr<Payload> node) { nodes_.push_back(std::move(node)); }

    ParkedPtr<Payload> pop_front() {
        if (nodes_.empty()) return nullptr;
        ParkedPtr<Payload> node = std::move(nodes_.front());
        nodes_.pop_front();
        return node;
    }

    // Removes `node` if it is still parked here; false when a waker took it first.
    bool unlink(const Parked<Payload>* node) {
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->get() == node) {
                nodes_.erase(it);
                return true;
            }
        }
        return false;
    }

    // Removes `node` if it is still parked here and hands it back (null when a
    // waker took it first), so that the caller drops it after the lock.
    ParkedPtr<Payload> take(const Parked<Payload>* node) {
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->get() == node) {
                ParkedPtr<Payload> taken = std::move(*it);
                nodes_.erase(it);
                return taken;
            }
        }
        return nullptr;
    }

    std::list<ParkedPtr<Payload>> take_all() { return std::exchange(nodes_, {}); }

    bool empty() const noexcept { return nodes_.empty(); }

private:
    std::list<ParkedPtr<Payload>> nodes_;
};

// Wakes every waiter of a list taken with take_all(), after the lock was released.
template <class Payload>
void complete_all(std::list<ParkedPtr<Payload>>& nodes, const Payload& payload) {
    for (auto& node : nodes) node->complete({}, payload);
    nodes.clear();
}

// Marks the sending side of a channel state gone and wakes every waiter.
// The state has `mutex`, `sender_gone` and a WaitList<Unit> `waiters`.
template <class State>
void mark_sender_gone(State& state) noexcept {
    std::list<ParkedPtr<Unit>> woken;
    {
        std::lock_guard lock(state.mutex);
        state.sender_gone = true;
        woken = state.waiters.take_all();
    }
    complete_all(woken, Unit{});
}

template <class Payload, class Handler>
class ParkedOp final : public Parked<Payload> {
public:
    explicit ParkedOp(Handler handler) : handler_(std::move(handler)) {}

    void complete(std::error_code ec, std::optional<Payload> payload) override {
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), ec, payload = std::move(payload)]() mutable {
            std::move(handler)(ec, std::move(payload));
        });
    }

private:
    Handler handler_;
};

// Lives in the waiter's cancellation slot. Holds only weak references: the slot
// may keep it after the wait ended, until the next operation replaces it.
template <class Payload, class Host>
class CancelParked {
public:
    CancelParked(std::weak_ptr<Host> host, WaitList<Payload> Host::*list, std::weak_ptr<Parked<Payload>> node)
        : host_(std::move(host)), list_(list), node_(std::move(node)) {}

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        std::shared_ptr<Host> host = host_.lock();
        ParkedPtr<Payload> node = node_.lock();
        if (!host || !node) return;
        {
            std::lock_guard lock(host->mutex);
            if (!(host.get()->*list_).unlink(node.get())) return;
        }
        node->complete(asio::error::operation_aborted, std::nullopt);
    }

private:
    std::weak_ptr<Host> host_;
    WaitList<Payload> Host::*list_;
    std::weak_ptr<Parked<Payload>> node_;
};

// Waits on `host` until a waker completes this wait with a Payload.
// `try_now()` runs under host->mutex first; when it returns a payload the wait
// ends at once without parking. Cancellation of the awaiting operation unparks
// it and throws asio::error::operation_aborted.
// Host: any type with a member `std::mutex mutex` and the wait list `list`.
template <class Payload, class Host, class TryNow>
asio::awaitable<Payload> park(std::shared_ptr<Host> host, WaitList<Payload> Host::*list, TryNow try_now) {
    auto initiate = [&](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(host->mutex);
        std::optional<Payload> ready = try_now();
        if (ready) {
            lock.unlock();
            ParkedOp<Payload, Handler>(std::move(handler)).complete({}, std::move(ready));
            return;
        }
        auto node = std::make_shared<ParkedOp<Payload, Handler>>(std::move(handler));
        (host.get()->*list).push(node);
        lock.unlock();
        // Installed after unlocking: a waker that already took the node only posts
        // the completion, which runs after this initiation on the same strand.
        if (slot.is_connected()) {
            slot.template emplace<CancelParked<Payload, Host>>(std::weak_ptr<Host>(host), list,
                                                               std::weak_ptr<Parked<Payload>>(node));
        }
    };
    std::optional<Payload> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, std::optional<Payload>)>(
            initiate, asio::use_awaitable);
    // A wake-up that raced with cancellation (the waker unlinked us just before
    // the abort, or a sibling of a "first of two" wait already won) must not let
    // the caller consume anything: the caller takes its value only after this.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted, "wait cancelled");
    }
    co_return std::move(*result);
}

}  // namespace quelt::async::detail
