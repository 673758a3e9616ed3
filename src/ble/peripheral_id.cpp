/*
 * Converts a BlueZ peripheral identifier to its id text by stripping "/org/bluez/", and back again
 * by prepending that prefix and parsing the result.
 */
#include "ble/peripheral_id.h"

namespace quelt::ble {
namespace {
constexpr std::string_view ID_PREFIX = "/org/bluez/";
}

std::string peripheral_id_text(const bluez::PeripheralId& id) {
    const std::string& path = id.path.str();
    // The path must be strictly longer than the prefix, so "/org/bluez/" alone comes back whole
    // rather than as an empty text.
    if (path.size() > ID_PREFIX.size() && path.compare(0, ID_PREFIX.size(), ID_PREFIX) == 0) {
        return path.substr(ID_PREFIX.size());
    }
    return path;
}

std::optional<bluez::PeripheralId> peripheral_id_from_text(std::string_view text) {
    std::string path(ID_PREFIX);
    path.append(text);
    std::optional<dbus::ObjectPath> parsed = dbus::ObjectPath::parse(path);
    if (!parsed) return std::nullopt;
    return bluez::PeripheralId{std::move(*parsed)};
}

}  // namespace quelt::ble
