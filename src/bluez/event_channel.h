#pragma once
// A queue from the central's signal pump to one consumer task, where some
// items may be dropped and others never are.
//
// push() never waits (the pump must keep up with the bus). Items marked
// droppable count against `droppable_capacity`; when one more arrives with the
// count at the limit, the oldest droppable item still queued is removed, so a
// flood of advertisements costs memory for the newest ones only, and the
// items that change a state (connections, power, notifications) are all kept,
// in order. next() is awaited by one task at a time; after close() the items
// still queued are delivered, then next() gives nullopt.
//
// Threading: push() and close() from any thread; next() from one task.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "async/watch.h"

namespace quelt::bluez {

template <class T>
class EventChannel {
    struct Entry {
        T item;
        bool droppable;
    };
    struct State {
        explicit State(std::size_t capacity) : droppable_capacity(capacity) {}
        std::mutex mutex;
        std::deque<Entry> entries;
        std::size_t droppable_count = 0;
        std::uint64_t dropped = 0;
        bool closed = false;
        const std::size_t droppable_capacity;
    };

public:
    explicit EventChannel(std::size_t droppable_capacity)
        : state_(std::make_shared<State>(droppable_capacity)), bell_(make_bell()) {}

    // Queues `item`. Returns the total of dropped items when this push dropped one
    // (for the caller to log outside the lock), else nullopt. A push after
    // close() is ignored.
    std::optional<std::uint64_t> push(T item, bool droppable) {
        std::optional<std::uint64_t> dropped_total;
        std::optional<Entry> removed;  // destroyed after unlocking
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) return std::nullopt;
            if (droppable && state_->droppable_count >= state_->droppable_capacity) {
                for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
                    if (it->droppable) {
                        removed.emplace(std::move(*it));
                        state_->entries.erase(it);
                        --state_->droppable_count;
                        dropped_total = ++state_->dropped;
                        break;
                    }
                }
            }
            if (droppable && state_->droppable_count >= state_->droppable_capacity) {
                // A capacity of zero keeps nothing droppable.
                dropped_total = ++state_->dropped;
                return dropped_total;
            }
            state_->entries.push_back(Entry{std::move(item), droppable});
            if (droppable) ++state_->droppable_count;
        }
        bell_.first.send(0);
        return dropped_total;
    }

    void close() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        bell_.first.send(0);
    }

    // The next item, or nullopt once closed and drained.
    asio::awaitable<std::optional<T>> next() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->entries.empty()) {
                    Entry entry = std::move(state_->entries.front());
                    state_->entries.pop_front();
                    if (entry.droppable) --state_->droppable_count;
                    co_return std::move(entry.item);
                }
                if (state_->closed) co_return std::nullopt;
            }
            // A push between the check above and this wait has already rung.
            co_await bell_.second.changed();
        }
    }

    // Whether close() was called (items may still be queued).
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    std::uint64_t dropped() const {
        std::lock_guard lock(state_->mutex);
        return state_->dropped;
    }

private:
    static std::pair<async::WatchSender<int>, async::WatchReceiver<int>> make_bell() {
        return async::watch_channel<int>(0);
    }

    std::shared_ptr<State> state_;
    std::pair<async::WatchSender<int>, async::WatchReceiver<int>> bell_;
};

}  // namespace quelt::bluez
