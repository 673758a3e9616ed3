#pragma once
// A named, bounded queue with one worker task that runs a handler for each
// item on the blocking pool, one item after the other.
//
// send() never waits and never fails: a full queue drops the item with a
// warning; a queue whose worker has ended is replaced by a new queue and worker
// and the item goes there, once per item: if that queue is closed too, the
// item is dropped with a warning. The first send creates the queue and starts
// the worker on the sender's runtime (the shared runtime outside any).
// Any number of threads may send at once; the dispatcher's mutex is held only
// to look at, create or replace the queue, never while sending or logging.
// Handler calls never overlap and follow queue order.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "async/bounded_queue.h"
#include "hv_ble_core/runtime.h"

namespace quelt::utils {

inline constexpr std::size_t CALLBACK_DISPATCHER_CAPACITY = 1024;

namespace detail {
void warn_dispatcher_full(const std::string& name) noexcept;
void warn_dispatcher_restart(const std::string& name) noexcept;
void warn_dispatcher_dropped_after_restart(const std::string& name);
void warn_dispatcher_stopped(const std::string& name) noexcept;
void report_dispatcher_start_failure(const std::string& name, const char* cause) noexcept;
}  // namespace detail

// The worker: runs `handler` on the blocking pool for each item, awaiting each
// call. A fault of the handler ends the worker (and closes its queue).
template <class Item>
asio::awaitable<void> dispatcher_worker(async::QueueReceiver<Item> receiver, std::string name,
                                        std::function<void(Item)> handler) {
    for (;;) {
        std::optional<Item> item = co_await receiver.recv();
        if (!item) {
            detail::warn_dispatcher_stopped(name);
            co_return;
        }
        // A named closure, not a temporary inside the co_await (g++ 12).
        auto call = [handler, item = std::move(*item)]() mutable { handler(std::move(item)); };
        co_await hv_ble_core::runtime::spawn_blocking(std::move(call));
    }
}

template <class Item>
class CallbackDispatcher {
public:
    using Handler = std::function<void(Item)>;

    CallbackDispatcher(std::string name, Handler handler) : name_(std::move(name)), handler_(std::move(handler)) {}
    CallbackDispatcher(const CallbackDispatcher&) = delete;
    CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

    const std::string& name() const noexcept { return name_; }

    void send(Item item) {
        std::optional<Item> refused = deliver(std::move(item));
        if (!refused) return;
        // Its worker had ended: the item goes to a new queue and worker. A new
        // queue that is closed as well (its worker ended at once) is not
        // replaced again for this item, so a send can never spin.
        detail::warn_dispatcher_restart(name_);
        if (deliver(std::move(*refused))) detail::warn_dispatcher_dropped_after_restart(name_);
    }

private:
    // Puts `item` into the current queue (created if there is none). A full
    // queue drops it with a warning; a closed queue is forgotten (unless it was
    // replaced meanwhile) and the item is handed back.
    std::optional<Item> deliver(Item item) {
        std::optional<async::QueueSender<Item>> sender = current_sender();
        if (!sender) return std::nullopt;  // the worker could not be started; reported
        auto sent = sender->try_send(std::move(item));
        if (sent) return std::nullopt;
        if (sent.error().is_full()) {
            detail::warn_dispatcher_full(name_);
            return std::nullopt;
        }
        {
            std::lock_guard lock(mutex_);
            if (sender_ && sender_->same_channel(*sender)) sender_.reset();
        }
        return std::optional<Item>(std::move(sent).error().value());
    }

    // The current queue's sender, creating the queue and its worker if none.
    std::optional<async::QueueSender<Item>> current_sender() {
        std::string failure;
        {
            std::lock_guard lock(mutex_);
            if (sender_) return *sender_;
            try {
                auto [sender, receiver] = async::bounded_queue<Item>(CALLBACK_DISPATCHER_CAPACITY);
                // spawn() only posts: the worker never runs under this lock.
                hv_ble_core::runtime::spawn(
                    [receiver = std::move(receiver), name = name_, handler = handler_]() mutable {
                        return dispatcher_worker<Item>(std::move(receiver), name, handler);
                    });
                sender_.emplace(std::move(sender));
                return *sender_;
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        detail::report_dispatcher_start_failure(name_, failure.c_str());
        return std::nullopt;
    }

    const std::string name_;
    const Handler handler_;
    std::mutex mutex_;
    std::optional<async::QueueSender<Item>> sender_;
};

}  // namespace quelt::utils
