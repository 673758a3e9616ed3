#pragma once
// Typed views of the BlueZ properties this library reads, built from the
// cached a{sv} maps. Every value is type-checked: a property of the wrong type
// (or a map entry of the wrong type, or a UUID text that is no UUID) is left
// out, never misread. Pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bluez/uuid.h"
#include "dbus/object_path.h"
#include "dbus/value.h"

namespace quelt::bluez {

using Bytes = std::vector<std::uint8_t>;
// Company identifier -> the bytes advertised for it.
using ManufacturerData = std::map<std::uint16_t, Bytes>;
// Service UUID -> the bytes advertised for it.
using ServiceData = std::map<Uuid, Bytes>;

// GATT characteristic property bits, as the Bluetooth protocol numbers them (BlueZ reports them as flag names).
enum CharacteristicProperty : std::uint8_t {
    PROPERTY_BROADCAST = 0x01,
    PROPERTY_READ = 0x02,
    PROPERTY_WRITE_WITHOUT_RESPONSE = 0x04,
    PROPERTY_WRITE = 0x08,
    PROPERTY_NOTIFY = 0x10,
    PROPERTY_INDICATE = 0x20,
    PROPERTY_AUTHENTICATED_SIGNED_WRITES = 0x40,
    PROPERTY_EXTENDED_PROPERTIES = 0x80,
};

// What Device1 tells about a peripheral.
struct PeripheralProperties {
    std::optional<std::string> address;
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::optional<std::int16_t> tx_power;
    std::vector<Uuid> services;
    ManufacturerData manufacturer_data;
    ServiceData service_data;
    bool connected = false;
    bool services_resolved = false;

    friend bool operator==(const PeripheralProperties&, const PeripheralProperties&) = default;
};

// A GATT characteristic as BlueZ lists it.
struct Characteristic {
    dbus::ObjectPath path;
    Uuid uuid;
    Uuid service_uuid;
    std::uint8_t properties = 0;  // CharacteristicProperty bits

    bool has(CharacteristicProperty property) const noexcept { return (properties & property) != 0; }
    friend bool operator==(const Characteristic&, const Characteristic&) = default;
};

PeripheralProperties read_peripheral_properties(const dbus::PropertyMap& device);

// a{qv} whose values are ay; entries of another type are left out. Nullopt
// when the value itself is not a{qv}.
std::optional<ManufacturerData> read_manufacturer_data(const dbus::Value& value);
// a{sv} whose keys are UUID texts and values ay; nullopt when not a{sv}.
std::optional<ServiceData> read_service_data(const dbus::Value& value);
// as of UUID texts; nullopt when not as.
std::optional<std::vector<Uuid>> read_uuids(const dbus::Value& value);
// BlueZ's "Flags" texts ("read", "write-without-response", ...) as property bits.
std::uint8_t read_characteristic_flags(const dbus::Value& value);

// The UUID of a GattService1 or GattCharacteristic1 property set, if well typed.
std::optional<Uuid> read_uuid_property(const dbus::PropertyMap& properties);

}  // namespace quelt::bluez
