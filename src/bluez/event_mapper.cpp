/*
 * Maps one BlueZ signal at a time to the central events it implies, remembering only which device
 * paths were already announced as discovered. interfaces_added, and the first RSSI seen for an
 * unannounced device, record the path and emit DeviceDiscovered before any advertisement events.
 * interfaces_removed and owner_lost forget paths, so a device that returns is discovered again.
 * add_advertisements emits advertisement events in the property map's order and holds back
 * connection and update events, which only property changes produce.
 */
#include "bluez/event_mapper.h"

#include "bluez/bluez_names.h"

namespace quelt::bluez {
namespace {

// The advertisement events for the advertisement properties present in `properties`.
void add_advertisements(const PeripheralId& id, const dbus::PropertyMap& properties, bool also_others,
                        std::vector<CentralEvent>& events) {
    // Only the last Connected value seen is kept, and it is emitted after all advertisement events
    // whatever its place in the map.
    bool other_changed = false;
    std::optional<CentralEvent> connection;
    for (const auto& [name, value] : properties) {
        if (name == "ManufacturerData") {
            if (auto data = read_manufacturer_data(value)) events.emplace_back(ManufacturerDataAdvertisement{id, *data});
        } else if (name == "ServiceData") {
            if (auto data = read_service_data(value)) events.emplace_back(ServiceDataAdvertisement{id, *data});
        } else if (name == "UUIDs") {
            if (auto uuids = read_uuids(value)) events.emplace_back(ServicesAdvertisement{id, *uuids});
        } else if (name == "Connected") {
            if (auto connected = value.as_bool()) {
                connection = *connected ? CentralEvent(DeviceConnected{id}) : CentralEvent(DeviceDisconnected{id});
            }
        } else {
            // Any other name counts, including RSSI, so {RSSI: -60} on an announced device gives
            // one DeviceUpdated.
            other_changed = true;
        }
    }
    // For InterfacesAdded the device is new, so its Connected state and other properties produce
    // no events beyond DeviceDiscovered.
    if (!also_others) return;
    if (connection) events.push_back(*connection);
    if (other_changed) events.emplace_back(DeviceUpdated{id});
}

}  // namespace

std::vector<CentralEvent> EventMapper::interfaces_added(const dbus::ObjectPath& path,
                                                        const dbus::InterfaceMap& interfaces) {
    std::vector<CentralEvent> events;
    auto device = interfaces.find(DEVICE_INTERFACE);
    // Objects without the device interface, such as services or characteristics, produce no
    // events.
    if (device == interfaces.end()) return events;
    const PeripheralId id{path};
    announced_.insert(path);
    events.emplace_back(DeviceDiscovered{id});
    add_advertisements(id, device->second, false, events);
    return events;
}

std::vector<CentralEvent> EventMapper::interfaces_removed(const dbus::ObjectPath& path,
                                                          const std::vector<std::string>& interfaces) {
    for (const std::string& name : interfaces) {
        if (name == DEVICE_INTERFACE) announced_.erase(path);
    }
    // Removal only forgets the device; it emits no event.
    return {};
}

std::vector<CentralEvent> EventMapper::owner_lost(const ObjectCache& cache) {
    announced_.clear();
    std::vector<CentralEvent> events{BluezLost{}};
    for (const dbus::ObjectPath& path : cache.paths_with(DEVICE_INTERFACE)) {
        const dbus::PropertyMap* device = cache.properties(path, DEVICE_INTERFACE);
        // paths_with only returns paths carrying the device interface, so the lookup is non-null.
        auto connected = device->find("Connected");
        if (connected != device->end() && connected->second.as_bool() == true) {
            events.emplace_back(DeviceDisconnected{PeripheralId{path}});
        }
    }
    return events;
}

std::vector<CentralEvent> EventMapper::properties_changed(const dbus::ObjectPath& path, const std::string& interface,
                                                          const dbus::PropertyMap& changed) {
    std::vector<CentralEvent> events;
    if (interface == ADAPTER_INTERFACE) {
        auto powered = changed.find("Powered");
        if (powered != changed.end()) {
            if (auto on = powered->second.as_bool()) {
                events.emplace_back(StateUpdate{*on ? AdapterState::PoweredOn : AdapterState::PoweredOff});
            }
        }
        return events;
    }
    if (interface != DEVICE_INTERFACE) return events;
    const PeripheralId id{path};
    auto rssi = changed.find("RSSI");
    // The RSSI must read as int16 for the device to be announced; a wrongly typed one falls
    // through to the plain path below.
    if (rssi != changed.end() && rssi->second.as_int16() && !announced_.contains(path)) {
        announced_.insert(path);
        events.emplace_back(DeviceDiscovered{id});
        dbus::PropertyMap rest = changed;
        // RSSI is removed so it does not also produce DeviceUpdated, e.g. {RSSI: -60} for a new
        // device yields only DeviceDiscovered.
        rest.erase("RSSI");
        add_advertisements(id, rest, true, events);
        return events;
    }
    add_advertisements(id, changed, true, events);
    return events;
}

}  // namespace quelt::bluez
