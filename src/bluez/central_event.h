#pragma once
// The central events: what BlueZ's signals mean for a BLE central, as plain
// values, with the readable debug forms the log records print.
//
// Plain value types; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bluez/properties.h"
#include "bluez/uuid.h"
#include "dbus/object_path.h"

namespace quelt::bluez {

// A peripheral, named by its BlueZ object path ("/org/bluez/hci0/dev_12_34_56_78_9A_BC").
struct PeripheralId {
    dbus::ObjectPath path;
    friend bool operator==(const PeripheralId&, const PeripheralId&) = default;
    friend auto operator<=>(const PeripheralId&, const PeripheralId&) = default;
};

// Power state of an adapter as BlueZ reports it.
enum class AdapterState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };

struct DeviceDiscovered { PeripheralId id; };
struct DeviceUpdated { PeripheralId id; };
struct DeviceConnected { PeripheralId id; };
struct DeviceDisconnected { PeripheralId id; };
struct ManufacturerDataAdvertisement {
    PeripheralId id;
    ManufacturerData manufacturer_data;
};
struct ServiceDataAdvertisement {
    PeripheralId id;
    ServiceData service_data;
};
struct ServicesAdvertisement {
    PeripheralId id;
    std::vector<Uuid> services;
};
struct StateUpdate { AdapterState state; };
// BlueZ left the system bus (org.bluez lost its owner): every adapter, device
// and connection it had is gone. Sent to every event stream, before the
// DeviceDisconnected of each peripheral that was connected.
struct BluezLost {};

using CentralEvent = std::variant<DeviceDiscovered, DeviceUpdated, DeviceConnected, DeviceDisconnected,
                                  ManufacturerDataAdvertisement, ServiceDataAdvertisement, ServicesAdvertisement,
                                  StateUpdate, BluezLost>;

// Events that merely repeat what a peripheral advertises (and may flood while
// a scan runs); a full event queue may drop the oldest of these. Every other
// event changes a state and is never dropped.
bool is_advertisement(const CentralEvent& event) noexcept;

// Debug forms, readable and stable enough for log records and test failures:
//   PeripheralId("/org/bluez/hci0/dev_12_34")
//   {0x4c48: [87, 1]}                          manufacturer data
//   {0000180f-0000-1000-8000-00805f9b34fb: [1]} service data
//   [0000180f-0000-1000-8000-00805f9b34fb]     service lists
//   Characteristic { uuid: ..., service_uuid: ..., properties: [write, notify] }
//   DeviceDiscovered(PeripheralId("..."))       events
std::string debug_string(const PeripheralId& id);
std::string debug_string(const ManufacturerData& data);
std::string debug_string(const ServiceData& data);
std::string debug_string(const std::vector<Uuid>& uuids);
std::string debug_string(const Characteristic& characteristic);
std::string debug_string(AdapterState state);
std::string debug_string(const CentralEvent& event);

}  // namespace quelt::bluez

// "{}" prints the debug form of an identifier.
template <>
struct fmt::formatter<quelt::bluez::PeripheralId> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const quelt::bluez::PeripheralId& id, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(quelt::bluez::debug_string(id), ctx);
    }
};
