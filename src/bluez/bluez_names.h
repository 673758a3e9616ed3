#pragma once
// The names BlueZ publishes on the system bus: its service, its interfaces and
// the standard D-Bus interfaces it serves. Written once so that a typo cannot
// make a match rule or a call miss.

namespace quelt::bluez {

inline constexpr const char* BLUEZ_SERVICE = "org.bluez";
// Every adapter and device lives below this path.
inline constexpr const char* BLUEZ_ROOT_PATH = "/org/bluez";
// BlueZ serves its object manager at the root.
inline constexpr const char* OBJECT_MANAGER_PATH = "/";

inline constexpr const char* ADAPTER_INTERFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_INTERFACE = "org.bluez.Device1";
inline constexpr const char* GATT_SERVICE_INTERFACE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHARACTERISTIC_INTERFACE = "org.bluez.GattCharacteristic1";

inline constexpr const char* OBJECT_MANAGER_INTERFACE = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
// The bus daemon, which tells when org.bluez changes hands (NameOwnerChanged).
inline constexpr const char* BUS_DAEMON = "org.freedesktop.DBus";

// BlueZ's answer to a StartDiscovery while discovery already runs.
inline constexpr const char* ERROR_IN_PROGRESS = "org.bluez.Error.InProgress";
// Some BlueZ versions answer a Connect of a connected device with this; the link is there.
inline constexpr const char* ERROR_ALREADY_CONNECTED = "org.bluez.Error.AlreadyConnected";
// Errors this library reports itself, in BlueZ's style so that every failure has a name.
inline constexpr const char* ERROR_NOT_FOUND = "quelt.bluez.Error.NotFound";
inline constexpr const char* ERROR_NOT_CONNECTED = "quelt.bluez.Error.NotConnected";
inline constexpr const char* ERROR_TIMEOUT = "quelt.bluez.Error.Timeout";
inline constexpr const char* ERROR_BAD_REPLY = "quelt.bluez.Error.BadReply";

}  // namespace quelt::bluez
