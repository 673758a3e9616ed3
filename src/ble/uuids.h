#pragma once
// The GATT and advertisement UUIDs a headset is recognised and served by, and
// the size of one write.

#include <array>
#include <cstddef>
#include <cstdint>

#include "bluez/uuid.h"

namespace quelt::ble {

// The headset data services: a characteristic belongs to the data service
// when its service has one of these UUIDs.
const std::array<bluez::Uuid, 4>& BLE_WRITE_SERVICE_UUIDS();
// Notifications of these characteristics carry headset data.
const std::array<bluez::Uuid, 4>& BLE_DATA_NOTIFY_UUIDS();
// Battery Level characteristic of the Battery Service: its first byte is the level.
const bluez::Uuid& BATTERY_LEVEL_UUID();

// Advertised service UUIDs that tell the two headset families apart.
const bluez::Uuid& KRVN_FAMILY_MARK();
const bluez::Uuid& YELMO_FAMILY_MARK();

// Device Information Service strings, in the order they are read.
struct DeviceInfoCharacteristics {
    bluez::Uuid manufacturer;
    bluez::Uuid model;
    bluez::Uuid serial;
    bluez::Uuid hardware;
    bluez::Uuid firmware;
};
const DeviceInfoCharacteristics& DEVICE_INFO_UUIDS();

// The link's ATT MTU; a write carries at most MTU - 3 bytes of value.
inline constexpr std::size_t BLE_MTU = 23;
inline constexpr std::size_t ATT_WRITE_HEADER_SIZE = 3;
inline constexpr std::size_t WRITE_CHUNK_SIZE = BLE_MTU - ATT_WRITE_HEADER_SIZE;

// Bluetooth company identifiers under which the headsets advertise their
// status, looked up in this order (the same two bytes in either order).
inline constexpr std::uint16_t PRIMARY_COMPANY_ID = 0x4C48;
inline constexpr std::uint16_t SECONDARY_COMPANY_ID = 0x484C;

}  // namespace quelt::ble
