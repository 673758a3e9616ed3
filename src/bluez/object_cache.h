#pragma once
// BlueZ's object tree as this library last heard it: the answer of
// GetManagedObjects, kept current with InterfacesAdded, InterfacesRemoved and
// PropertiesChanged. The central applies each signal here before it emits the
// events the signal causes, so a handler that reads the cache sees the state
// the event describes.
//
// Plain value type without a lock of its own: the central guards it.

#include <optional>
#include <string>
#include <vector>

#include "dbus/object_path.h"
#include "dbus/value.h"

namespace quelt::bluez {

class ObjectCache {
public:
    void replace(dbus::ManagedObjects objects) { objects_ = std::move(objects); }

    // Adds interfaces (or replaces their property sets) on `path`.
    void add_interfaces(const dbus::ObjectPath& path, const dbus::InterfaceMap& interfaces);
    // Removes interfaces; an object left with none is removed.
    void remove_interfaces(const dbus::ObjectPath& path, const std::vector<std::string>& interfaces);
    // Merges `changed` into the interface's properties and drops `invalidated`.
    // A change for an interface the cache does not hold is ignored (its
    // InterfacesAdded, which carries every property, is still to come).
    void change_properties(const dbus::ObjectPath& path, const std::string& interface,
                           const dbus::PropertyMap& changed, const std::vector<std::string>& invalidated);

    // The properties of `interface` on `path`, or null.
    const dbus::PropertyMap* properties(const dbus::ObjectPath& path, const std::string& interface) const;
    // The paths that carry `interface`, in path order.
    std::vector<dbus::ObjectPath> paths_with(const std::string& interface) const;
    // The same, limited to `ancestor` and the paths below it.
    std::vector<dbus::ObjectPath> paths_with(const std::string& interface, const dbus::ObjectPath& ancestor) const;

    const dbus::ManagedObjects& objects() const noexcept { return objects_; }

private:
    dbus::ManagedObjects objects_;
};

}  // namespace quelt::bluez
