/*
 * Reads BlueZ property values into this library's types while tolerating bad data. A value of the
 * wrong overall type gives nullopt or an empty or zero result, and a malformed entry inside a map
 * or list is skipped while the rest are kept. read_peripheral_properties builds a device snapshot
 * from these readers, leaving each field at its default when the property is absent.
 */
#include "bluez/properties.h"

#include <array>
#include <string_view>
#include <utility>

namespace quelt::bluez {
namespace {

// BlueZ's flag texts and the property bit each one stands for.
constexpr std::array<std::pair<std::string_view, CharacteristicProperty>, 8> FLAG_BITS{{
    {"broadcast", PROPERTY_BROADCAST},
    {"read", PROPERTY_READ},
    {"write-without-response", PROPERTY_WRITE_WITHOUT_RESPONSE},
    {"write", PROPERTY_WRITE},
    {"notify", PROPERTY_NOTIFY},
    {"indicate", PROPERTY_INDICATE},
    {"authenticated-signed-writes", PROPERTY_AUTHENTICATED_SIGNED_WRITES},
    {"extended-properties", PROPERTY_EXTENDED_PROPERTIES},
}};

// Null when `name` is absent, so callers can test presence and type in one condition.
const dbus::Value* find(const dbus::PropertyMap& map, const char* name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<ManufacturerData> read_manufacturer_data(const dbus::Value& value) {
    std::optional<dbus::U16ValueMap> map = value.as_u16_value_map();
    if (!map) return std::nullopt;
    ManufacturerData data;
    for (const auto& [company, entry] : *map) {
        // Entries whose value is not a byte array are skipped; the company's other entries are
        // still read.
        if (const dbus::Bytes* bytes = entry.as_bytes()) data.emplace(company, *bytes);
    }
    return data;
}

std::optional<ServiceData> read_service_data(const dbus::Value& value) {
    std::optional<dbus::PropertyMap> map = value.as_property_map();
    if (!map) return std::nullopt;
    ServiceData data;
    for (const auto& [text, entry] : *map) {
        std::optional<Uuid> uuid = Uuid::parse(text);
        const dbus::Bytes* bytes = entry.as_bytes();
        // An entry is kept only when its key parses as a UUID and its value is a byte array.
        if (uuid && bytes) data.emplace(*uuid, *bytes);
    }
    return data;
}

std::optional<std::vector<Uuid>> read_uuids(const dbus::Value& value) {
    std::optional<std::vector<std::string>> texts = value.as_strings();
    if (!texts) return std::nullopt;
    std::vector<Uuid> uuids;
    for (const std::string& text : *texts) {
        // Unparsable texts are skipped, so ["bad", valid] yields a one-element list.
        if (std::optional<Uuid> uuid = Uuid::parse(text)) uuids.push_back(*uuid);
    }
    return uuids;
}

std::uint8_t read_characteristic_flags(const dbus::Value& value) {
    std::uint8_t bits = 0;
    if (std::optional<std::vector<std::string>> flags = value.as_strings()) {
        for (const std::string& flag : *flags) {
            for (const auto& [text, bit] : FLAG_BITS) {
                // Unknown flags add no bit, e.g. {"read", "notify", "x"} gives PROPERTY_READ |
                // PROPERTY_NOTIFY; a wrongly typed value gives 0.
                if (flag == text) bits |= bit;
            }
        }
    }
    return bits;
}

std::optional<Uuid> read_uuid_property(const dbus::PropertyMap& properties) {
    const dbus::Value* value = find(properties, "UUID");
    const std::string* text = value != nullptr ? value->as_string() : nullptr;
    // Null when UUID is absent, not a string or not parsable.
    return text != nullptr ? Uuid::parse(*text) : std::nullopt;
}

PeripheralProperties read_peripheral_properties(const dbus::PropertyMap& device) {
    PeripheralProperties props;
    // A wrongly typed Address or Name leaves the field at its default.
    if (const dbus::Value* v = find(device, "Address"); v && v->as_string()) props.address = *v->as_string();
    if (const dbus::Value* v = find(device, "Name"); v && v->as_string()) props.local_name = *v->as_string();
    // Assigned straight from as_int16, so a wrongly typed value is not filtered out here.
    if (const dbus::Value* v = find(device, "RSSI")) props.rssi = v->as_int16();
    if (const dbus::Value* v = find(device, "TxPower")) props.tx_power = v->as_int16();
    // A wrongly typed list becomes an empty list rather than leaving the field untouched.
    if (const dbus::Value* v = find(device, "UUIDs")) props.services = read_uuids(*v).value_or(std::vector<Uuid>{});
    if (const dbus::Value* v = find(device, "ManufacturerData")) {
        props.manufacturer_data = read_manufacturer_data(*v).value_or(ManufacturerData{});
    }
    if (const dbus::Value* v = find(device, "ServiceData")) {
        props.service_data = read_service_data(*v).value_or(ServiceData{});
    }
    // A wrongly typed Connected reads as false.
    if (const dbus::Value* v = find(device, "Connected")) props.connected = v->as_bool().value_or(false);
    if (const dbus::Value* v = find(device, "ServicesResolved")) {
        props.services_resolved = v->as_bool().value_or(false);
    }
    return props;
}

}  // namespace quelt::bluez
