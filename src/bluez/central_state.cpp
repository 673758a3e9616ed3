/*
 * Keeps one central's shared state current from BlueZ signals and fans the results out to the open
 * streams. apply() holds the lock while it updates the object cache, asks the mapper for events,
 * and pairs each event, characteristic value or ending stream with the live channels whose scope
 * holds its path. Only after unlocking does it push to the queues, close ended streams, log drops
 * and send the new version on the change watch. Streams are held weakly, so a channel its consumer
 * released is pruned on the next scan. end() closes every stream and flags the state so streams
 * opened later start closed.
 */
#include "bluez/central_state.h"

#include <utility>

#include "bluez/bluez_names.h"
#include "log/log.h"

namespace quelt::bluez::detail {
namespace {

// Target name for the warning logged when an advertisement is dropped.
constexpr std::string_view kCentralStateLogTarget = "quelt_sdk::bluez::central";

// A channel and the item bound for it, gathered under the lock so the push can happen after the
// lock is released.
template <class T>
struct Delivery {
    std::shared_ptr<StreamChannel<T>> channel;
    T item;
};

// The live channels whose scope holds `path`; expired ones are pruned.
template <class T>
std::vector<std::shared_ptr<StreamChannel<T>>> channels_for(std::vector<std::weak_ptr<StreamChannel<T>>>& channels,
                                                            const dbus::ObjectPath& path) {
    std::vector<std::shared_ptr<StreamChannel<T>>> found;
    // Manual iterator loop because erase() returns the next position; advancing only on the kept
    // branch avoids skipping an element.
    for (auto it = channels.begin(); it != channels.end();) {
        if (auto channel = it->lock()) {
            // A channel matches when its scope is the path itself or one of its ancestors, e.g. an
            // adapter-scoped stream receives events for devices below that adapter.
            if (path.is_within(channel->scope)) found.push_back(std::move(channel));
            ++it;
        } else {
            it = channels.erase(it);
        }
    }
    return found;
}

// Every live channel; expired ones are pruned.
template <class T>
std::vector<std::shared_ptr<StreamChannel<T>>> all_channels(std::vector<std::weak_ptr<StreamChannel<T>>>& channels) {
    std::vector<std::shared_ptr<StreamChannel<T>>> found;
    for (auto& weak : channels) {
        if (auto channel = weak.lock()) found.push_back(std::move(channel));
    }
    // Channels locked above are kept alive by `found`, so this pass erases only those already
    // gone.
    std::erase_if(channels, [](const auto& weak) { return weak.expired(); });
    return found;
}

// True for the bus daemon's word that org.bluez lost its owner.
bool bluez_left(const dbus::Message& signal) {
    // Only NameOwnerChanged from the bus daemon counts; its first two arguments are the name and
    // its old owner.
    if (signal.sender != BUS_DAEMON || signal.interface != BUS_DAEMON || signal.member != "NameOwnerChanged") {
        return false;
    }
    const std::string* name = signal.arg(0) ? signal.arg(0)->as_string() : nullptr;
    const std::string* old_owner = signal.arg(1) ? signal.arg(1)->as_string() : nullptr;
    // An empty old owner means the name had no owner before, so that signal is not a loss.
    return name != nullptr && *name == BLUEZ_SERVICE && old_owner != nullptr && !old_owner->empty();
}

// The path that an event is about: its device, or for a state update the adapter.
const dbus::ObjectPath& event_source(const CentralEvent& event, const dbus::ObjectPath& signal_path) {
    // The requires-expression picks per alternative at compile time; events without an `id` fall
    // back to the signal's own path. The returned reference points into `event` or `signal_path`,
    // so it must not outlive either.
    return std::visit(
        [&](const auto& e) -> const dbus::ObjectPath& {
            if constexpr (requires { e.id; }) {
                return e.id.path;
            } else {
                return signal_path;
            }
        },
        event);
}

}  // namespace

// Only the sending end of a fresh watch is kept; receivers come from subscribe() in
// watch_changes().
CentralState::CentralState(std::shared_ptr<dbus::Connection> connection)
    : connection_(std::move(connection)), changes_(async::watch_channel<std::uint64_t>(0).first) {}

CentralState::~CentralState() { connection_->close(); }

void CentralState::load(dbus::ManagedObjects objects) {
    {
        std::lock_guard lock(mutex_);
        cache_.replace(std::move(objects));
        // Bumped under the lock together with the cache replacement.
        ++version_;
    }
    changes_.send(version_);
}

void CentralState::discovery_started() {
    std::lock_guard lock(mutex_);
    mapper_.discovery_started();
}

void CentralState::apply(const dbus::Message& signal) {
    // Method calls, replies and signals with an unparsable path are ignored without bumping the
    // version.
    if (signal.type != dbus::Message::Type::Signal) return;
    const std::optional<dbus::ObjectPath> signal_path = dbus::ObjectPath::parse(signal.path);
    if (!signal_path) return;

    // Filled under the lock and delivered after it, so no queue push or log happens while `mutex_`
    // is held.
    std::vector<Delivery<CentralEvent>> events;
    std::vector<Delivery<Notification>> notifications;
    std::vector<std::shared_ptr<StreamChannel<Notification>>> ended;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        std::vector<CentralEvent> mapped;
        if (signal.interface == OBJECT_MANAGER_INTERFACE && signal.member == "InterfacesAdded") {
            const dbus::ObjectPath* path = signal.arg(0) ? signal.arg(0)->as_object_path() : nullptr;
            std::optional<dbus::InterfaceMap> interfaces =
                signal.arg(1) ? signal.arg(1)->as_interface_map() : std::nullopt;
            // Malformed arguments return before the cache, the mapper or the counter is touched.
            if (path == nullptr || !interfaces) return;
            cache_.add_interfaces(*path, *interfaces);
            mapped = mapper_.interfaces_added(*path, *interfaces);
        } else if (signal.interface == OBJECT_MANAGER_INTERFACE && signal.member == "InterfacesRemoved") {
            const dbus::ObjectPath* path = signal.arg(0) ? signal.arg(0)->as_object_path() : nullptr;
            std::optional<std::vector<std::string>> interfaces =
                signal.arg(1) ? signal.arg(1)->as_strings() : std::nullopt;
            if (path == nullptr || !interfaces) return;
            cache_.remove_interfaces(*path, *interfaces);
            mapped = mapper_.interfaces_removed(*path, *interfaces);
            for (const std::string& name : *interfaces) {
                // Only the device interface ends notification streams; removing a service or
                // characteristic interface does not.
                if (name == DEVICE_INTERFACE) {
                    for (auto& channel : channels_for(notification_channels_, *path)) {
                        // channels_for also matches streams scoped at ancestors of the path; the
                        // equality keeps this to streams opened on exactly this device.
                        if (channel->scope == *path) ended.push_back(std::move(channel));
                    }
                }
            }
        } else if (signal.interface == PROPERTIES_INTERFACE && signal.member == "PropertiesChanged") {
            const std::string* interface = signal.arg(0) ? signal.arg(0)->as_string() : nullptr;
            std::optional<dbus::PropertyMap> changed =
                signal.arg(1) ? signal.arg(1)->as_property_map() : std::nullopt;
            std::optional<std::vector<std::string>> invalidated =
                signal.arg(2) ? signal.arg(2)->as_strings() : std::vector<std::string>{};
            if (interface == nullptr || !changed || !invalidated) return;
            // The cache is updated before mapping and before the UUID lookup below, so both see
            // the new values.
            cache_.change_properties(*signal_path, *interface, *changed, *invalidated);
            mapped = mapper_.properties_changed(*signal_path, *interface, *changed);

            if (*interface == GATT_CHARACTERISTIC_INTERFACE) {
                auto value = changed->find("Value");
                const dbus::Bytes* bytes = value != changed->end() ? value->second.as_bytes() : nullptr;
                const dbus::PropertyMap* properties = cache_.properties(*signal_path, *interface);
                std::optional<Uuid> uuid = properties ? read_uuid_property(*properties) : std::nullopt;
                // A value is delivered only if it is a byte array and the cached characteristic
                // has a parsable UUID; streams scoped at the owning device match because the
                // characteristic path lies below it.
                if (bytes != nullptr && uuid) {
                    for (auto& channel : channels_for(notification_channels_, *signal_path)) {
                        notifications.push_back({std::move(channel), Notification{*uuid, *bytes}});
                    }
                }
            } else if (*interface == DEVICE_INTERFACE) {
                auto connected = changed->find("Connected");
                // Comparing the optional to false holds only for a present false, so a wrongly
                // typed Connected ends no stream.
                if (connected != changed->end() && connected->second.as_bool() == false) {
                    for (auto& channel : channels_for(notification_channels_, *signal_path)) {
                        if (channel->scope == *signal_path) ended.push_back(std::move(channel));
                    }
                }
            }
        } else if (bluez_left(signal)) {
            // Its objects went with it, without a signal: the connections end here.
            mapped = mapper_.owner_lost(cache_);
            cache_.replace({});
            ended = all_channels(notification_channels_);
            // Cleared so no later signal reaches the closed notification streams.
            notification_channels_.clear();
        } else {
            return;
        }
        for (CentralEvent& event : mapped) {
            // BluezLost goes to every event stream whatever its adapter; other events go only to
            // streams whose scope holds their source path.
            auto targets = std::holds_alternative<BluezLost>(event)
                               ? all_channels(event_channels_)
                               : channels_for(event_channels_, event_source(event, *signal_path));
            for (auto& channel : targets) events.push_back({std::move(channel), event});
        }
        // Reached only by signals that passed parsing, so the counter counts applied signals.
        version = ++version_;
    }

    // Notifications are never droppable; a push to a queue already closed by end() is ignored by
    // the queue.
    for (auto& delivery : notifications) delivery.channel->queue.push(std::move(delivery.item), false);
    for (auto& channel : ended) channel->queue.close();
    for (auto& delivery : events) {
        // Only advertisement events count against the queue's droppable capacity; state-changing
        // events are always kept.
        const bool droppable = is_advertisement(delivery.item);
        // push() returns the running total only when this push dropped an advertisement.
        if (std::optional<std::uint64_t> dropped = delivery.channel->queue.push(std::move(delivery.item), droppable)) {
            QLOG_WARN(kCentralStateLogTarget,
                      "Central event queue full: dropped the oldest advertisement ({} dropped so far)",
                      *dropped);
        }
    }
    changes_.send(version);
}

void CentralState::end() {
    std::vector<std::shared_ptr<StreamChannel<CentralEvent>>> events;
    std::vector<std::shared_ptr<StreamChannel<Notification>>> notifications;
    {
        std::lock_guard lock(mutex_);
        events = all_channels(event_channels_);
        notifications = all_channels(notification_channels_);
        event_channels_.clear();
        notification_channels_.clear();
        // Set under the same lock as the list clears, so an open_*_stream call either lands in the
        // lists before they are copied or sees the flag.
        ended_ = true;
    }
    for (auto& channel : events) channel->queue.close();
    for (auto& channel : notifications) channel->queue.close();
    // Sent after the closes, so a waiter woken here already finds every stream ended.
    changes_.send(0);
}

std::shared_ptr<StreamChannel<CentralEvent>> CentralState::open_event_stream(const dbus::ObjectPath& adapter) {
    auto channel = std::make_shared<StreamChannel<CentralEvent>>(adapter, ADVERTISEMENT_QUEUE_CAPACITY);
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = ended_;
        // The stream is registered only while the pump runs; otherwise it is closed outside the
        // lock and its next() returns nullopt at once.
        if (!ended) event_channels_.push_back(channel);
    }
    if (ended) channel->queue.close();
    return channel;
}

std::shared_ptr<StreamChannel<Notification>> CentralState::open_notification_stream(const dbus::ObjectPath& device) {
    // Notifications change what the consumer knows: none is ever dropped.
    auto channel = std::make_shared<StreamChannel<Notification>>(device, 0);
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = ended_;
        if (!ended) notification_channels_.push_back(channel);
    }
    if (ended) channel->queue.close();
    return channel;
}

}  // namespace quelt::bluez::detail
