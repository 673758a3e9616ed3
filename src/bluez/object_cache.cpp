/*
 * Implements the cache's edits and lookups over a map from object path to interface map.
 * add_interfaces creates the object when needed and overwrites whole property sets, while
 * change_properties only edits an interface already present. Lookups return pointers into the map
 * or scan it in full.
 */
#include "bluez/object_cache.h"

namespace quelt::bluez {

void ObjectCache::add_interfaces(const dbus::ObjectPath& path, const dbus::InterfaceMap& interfaces) {
    dbus::InterfaceMap& object = objects_[path];
    // Each listed interface's property set is replaced outright, not merged with what was cached.
    for (const auto& [name, properties] : interfaces) object[name] = properties;
}

void ObjectCache::remove_interfaces(const dbus::ObjectPath& path, const std::vector<std::string>& interfaces) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return;
    for (const std::string& name : interfaces) it->second.erase(name);
    // An object with no interfaces left is dropped, so properties() and paths_with() never see an
    // empty shell.
    if (it->second.empty()) objects_.erase(it);
}

void ObjectCache::change_properties(const dbus::ObjectPath& path, const std::string& interface,
                                    const dbus::PropertyMap& changed, const std::vector<std::string>& invalidated) {
    auto object = objects_.find(path);
    if (object == objects_.end()) return;
    auto properties = object->second.find(interface);
    if (properties == object->second.end()) return;
    for (const auto& [name, value] : changed) properties->second[name] = value;
    // Invalidated names are applied after `changed`, so a name in both lists ends up absent.
    for (const std::string& name : invalidated) properties->second.erase(name);
}

const dbus::PropertyMap* ObjectCache::properties(const dbus::ObjectPath& path, const std::string& interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto properties = object->second.find(interface);
    return properties == object->second.end() ? nullptr : &properties->second;
}

std::vector<dbus::ObjectPath> ObjectCache::paths_with(const std::string& interface) const {
    std::vector<dbus::ObjectPath> paths;
    for (const auto& [path, interfaces] : objects_) {
        if (interfaces.contains(interface)) paths.push_back(path);
    }
    return paths;
}

std::vector<dbus::ObjectPath> ObjectCache::paths_with(const std::string& interface,
                                                      const dbus::ObjectPath& ancestor) const {
    std::vector<dbus::ObjectPath> paths;
    for (const auto& [path, interfaces] : objects_) {
        if (path.is_within(ancestor) && interfaces.contains(interface)) paths.push_back(path);
    }
    return paths;
}

}  // namespace quelt::bluez
