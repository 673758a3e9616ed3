#pragma once
// Turns BlueZ's object-manager and property signals into central events.
//
//   InterfacesAdded with Device1     -> DeviceDiscovered, then one advertisement
//                                       event for each of manufacturer data,
//                                       service data and UUIDs it already carries
//   PropertiesChanged on Device1     -> ManufacturerData: ManufacturerDataAdvertisement
//                                       ServiceData: ServiceDataAdvertisement
//                                       UUIDs: ServicesAdvertisement
//                                       Connected: DeviceConnected / DeviceDisconnected
//                                       anything else: one DeviceUpdated
//   PropertiesChanged on Adapter1    -> Powered: StateUpdate
//   org.bluez loses its owner        -> BluezLost, then DeviceDisconnected for
//                                       each device the cache holds as connected
//
// A device BlueZ already knew when discovery started sends no InterfacesAdded;
// it is announced as DeviceDiscovered the first time it shows a new RSSI.
// Wrongly typed values are ignored (no event).
//
// Not thread-safe: the central's signal pump owns it.

#include <set>
#include <string>
#include <vector>

#include "bluez/central_event.h"
#include "bluez/object_cache.h"
#include "dbus/object_path.h"
#include "dbus/value.h"

namespace quelt::bluez {

class EventMapper {
public:
    std::vector<CentralEvent> interfaces_added(const dbus::ObjectPath& path, const dbus::InterfaceMap& interfaces);
    std::vector<CentralEvent> interfaces_removed(const dbus::ObjectPath& path, const std::vector<std::string>& interfaces);
    std::vector<CentralEvent> properties_changed(const dbus::ObjectPath& path, const std::string& interface,
                                                 const dbus::PropertyMap& changed);
    // A discovery starts: every device known so far is announced again at its next RSSI.
    void discovery_started() { announced_.clear(); }
    // BlueZ left the bus; `cache` still holds what it had. Its devices are
    // forgotten: one that comes back is discovered anew.
    std::vector<CentralEvent> owner_lost(const ObjectCache& cache);

private:
    std::set<dbus::ObjectPath> announced_;
};

}  // namespace quelt::bluez
