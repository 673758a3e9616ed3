#pragma once
// What every handle of one central shares (internal to this library): the
// connection, the object cache with its event mapper, the open streams and a
// change counter that waiters watch.
//
// Threading: `mutex_` guards the cache, the mapper and the stream lists, and is
// held only to update or copy them; the pump pushes to the streams, logs and
// bumps the counter after releasing it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/watch.h"
#include "bluez/central.h"
#include "bluez/event_channel.h"
#include "bluez/event_mapper.h"
#include "bluez/object_cache.h"
#include "dbus/connection.h"

namespace quelt::bluez::detail {

// A stream's queue and the part of the object tree it listens to (an adapter
// for central events, a device for notifications).
template <class T>
struct StreamChannel {
    StreamChannel(dbus::ObjectPath scope, std::size_t droppable_capacity)
        : scope(std::move(scope)), queue(droppable_capacity) {}
    const dbus::ObjectPath scope;
    EventChannel<T> queue;
};

class CentralState {
public:
    explicit CentralState(std::shared_ptr<dbus::Connection> connection);
    // Closes the connection, which ends the pump.
    ~CentralState();

    dbus::Connection& connection() const noexcept { return *connection_; }

    // Replaces the cache with GetManagedObjects's answer.
    void load(dbus::ManagedObjects objects);
    // Applies one signal from BlueZ, then emits what it causes.
    void apply(const dbus::Message& signal);
    // The pump ended: every stream ends after its queued items.
    void end();

    void discovery_started();

    // Runs `read` on the cache under the lock and returns its result (a copy).
    template <class F>
    auto read_cache(F read) const {
        std::lock_guard lock(mutex_);
        return read(cache_);
    }

    std::shared_ptr<StreamChannel<CentralEvent>> open_event_stream(const dbus::ObjectPath& adapter);
    std::shared_ptr<StreamChannel<Notification>> open_notification_stream(const dbus::ObjectPath& device);

    // A receiver of the change counter, bumped after every applied signal.
    async::WatchReceiver<std::uint64_t> watch_changes() const { return changes_.subscribe(); }

private:
    template <class T>
    using Channels = std::vector<std::weak_ptr<StreamChannel<T>>>;

    const std::shared_ptr<dbus::Connection> connection_;
    mutable std::mutex mutex_;
    ObjectCache cache_;
    EventMapper mapper_;
    Channels<CentralEvent> event_channels_;
    Channels<Notification> notification_channels_;
    std::uint64_t version_ = 0;
    bool ended_ = false;  // the pump ended: new streams end at once
    async::WatchSender<std::uint64_t> changes_;
};

}  // namespace quelt::bluez::detail
