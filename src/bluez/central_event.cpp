/*
 * Sorts central events into advertisements and state changes, and renders the debug strings used
 * in logs and test failures. Each value type has its own debug_string, and the event form visits
 * the variant, reusing those for its payloads. Identifiers are printed through the PeripheralId
 * fmt formatter, which itself calls debug_string.
 */
#include "bluez/central_event.h"

#include <fmt/ranges.h>

namespace quelt::bluez {
namespace {

// Merges the lambdas into one visitor for std::visit; a variant alternative with no matching
// lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Property bits paired with their printed names. debug_string lists the names in this table's
// order, so write plus notify prints "write, notify".
constexpr std::pair<CharacteristicProperty, std::string_view> PROPERTY_NAMES[] = {
    {PROPERTY_BROADCAST, "broadcast"},
    {PROPERTY_READ, "read"},
    {PROPERTY_WRITE_WITHOUT_RESPONSE, "write-without-response"},
    {PROPERTY_WRITE, "write"},
    {PROPERTY_NOTIFY, "notify"},
    {PROPERTY_INDICATE, "indicate"},
    {PROPERTY_AUTHENTICATED_SIGNED_WRITES, "authenticated-signed-writes"},
    {PROPERTY_EXTENDED_PROPERTIES, "extended-properties"},
};

}  // namespace

bool is_advertisement(const CentralEvent& event) noexcept {
    // DeviceUpdated counts as an advertisement here, while DeviceDiscovered, connection changes,
    // StateUpdate and BluezLost do not.
    return std::holds_alternative<ManufacturerDataAdvertisement>(event) ||
           std::holds_alternative<ServiceDataAdvertisement>(event) ||
           std::holds_alternative<ServicesAdvertisement>(event) || std::holds_alternative<DeviceUpdated>(event);
}

std::string debug_string(const PeripheralId& id) { return fmt::format("PeripheralId(\"{}\")", id.path.str()); }

std::string debug_string(const ManufacturerData& data) {
    std::string text = "{";
    for (const auto& [company, bytes] : data) {
        // Because the text starts as "{", a size above 1 means an entry was written, so the
        // separator precedes every entry but the first. An empty map prints "{}".
        if (text.size() > 1) text += ", ";
        // The format {:#06x} pads to six characters including the 0x, so company 76 prints as
        // 0x004c. The bytes print as decimal numbers.
        text += fmt::format("{:#06x}: [{}]", company, fmt::join(bytes, ", "));
    }
    return text + "}";
}

std::string debug_string(const ServiceData& data) {
    std::string text = "{";
    for (const auto& [uuid, bytes] : data) {
        if (text.size() > 1) text += ", ";
        // The UUID prints through its own formatter, and the bytes print in decimal.
        text += fmt::format("{}: [{}]", uuid, fmt::join(bytes, ", "));
    }
    return text + "}";
}

std::string debug_string(const std::vector<Uuid>& uuids) { return fmt::format("[{}]", fmt::join(uuids, ", ")); }

std::string debug_string(const Characteristic& characteristic) {
    std::vector<std::string_view> names;
    for (const auto& [bit, name] : PROPERTY_NAMES) {
        if (characteristic.has(bit)) names.push_back(name);
    }
    return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: [{}] }}", characteristic.uuid,
                       characteristic.service_uuid, fmt::join(names, ", "));
}

std::string debug_string(AdapterState state) {
    // The switch has no default. Unknown, and any value outside the enum, reach the final return
    // as "Unknown".
    switch (state) {
        case AdapterState::PoweredOn:
            return "PoweredOn";
        case AdapterState::PoweredOff:
            return "PoweredOff";
        case AdapterState::Unknown:
            break;
    }
    return "Unknown";
}

std::string debug_string(const CentralEvent& event) {
    // Each lambda returns a std::string, so all alternatives give std::visit one common result
    // type.
    return std::visit(
        Overloaded{
            [](const DeviceDiscovered& e) { return fmt::format("DeviceDiscovered({})", e.id); },
            [](const DeviceUpdated& e) { return fmt::format("DeviceUpdated({})", e.id); },
            [](const DeviceConnected& e) { return fmt::format("DeviceConnected({})", e.id); },
            [](const DeviceDisconnected& e) { return fmt::format("DeviceDisconnected({})", e.id); },
            [](const ManufacturerDataAdvertisement& e) {
                return fmt::format("ManufacturerDataAdvertisement({}, {})", e.id, debug_string(e.manufacturer_data));
            },
            [](const ServiceDataAdvertisement& e) {
                return fmt::format("ServiceDataAdvertisement({}, {})", e.id, debug_string(e.service_data));
            },
            [](const ServicesAdvertisement& e) {
                return fmt::format("ServicesAdvertisement({}, {})", e.id, debug_string(e.services));
            },
            [](const StateUpdate& e) { return fmt::format("StateUpdate({})", debug_string(e.state)); },
            [](const BluezLost&) { return std::string("BluezLost"); },
        },
        event);
}

}  // namespace quelt::bluez
