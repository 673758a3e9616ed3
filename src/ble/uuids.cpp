/*
 * Builds the headset UUID tables, each a function-local static parsed on its first call. known
 * turns a fixed text into a bluez::Uuid and throws std::logic_error when parsing fails, so a
 * malformed entry surfaces as an exception at first use rather than as a missing UUID.
 */
#include "ble/uuids.h"

#include <optional>
#include <stdexcept>
#include <string_view>


namespace quelt::ble {
namespace {

bluez::Uuid known(std::string_view text) {
    std::optional<bluez::Uuid> uuid = bluez::Uuid::parse(text);
    if (!uuid) throw std::logic_error("malformed built-in UUID");
    return *uuid;
}

}  // namespace

const std::array<bluez::Uuid, 4>& BLE_WRITE_SERVICE_UUIDS() {
    // Static initialisation is thread-safe, and if known throws, the static stays uninitialised
    // and the next call tries again.
    static const std::array<bluez::Uuid, 4> uuids{
        known("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"),
        known("4de50001-a20c-ae01-bf63-0242ac130002"),
        known("4de50001-a20c-ae0c-bf63-0242ac130002"),
        known("4de5a20c-0001-ae0b-bf63-0242ac130002"),
    };
    return uuids;
}

const std::array<bluez::Uuid, 4>& BLE_DATA_NOTIFY_UUIDS() {
    static const std::array<bluez::Uuid, 4> uuids{
        known("4de50003-a20c-ae01-bf63-0242ac130002"),
        known("4de5a20c-0003-ae0b-bf63-0242ac130002"),
        known("4de50003-a20c-ae0c-bf63-0242ac130002"),
        known("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"),
    };
    return uuids;
}

const bluez::Uuid& BATTERY_LEVEL_UUID() {
    static const bluez::Uuid uuid = known("00002a19-0000-1000-8000-00805f9b34fb");
    return uuid;
}

const bluez::Uuid& KRVN_FAMILY_MARK() {
    // This is the same text as the first entry of BLE_WRITE_SERVICE_UUIDS; YELMO_FAMILY_MARK
    // matches its second entry.
    static const bluez::Uuid uuid = known("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
    return uuid;
}

const bluez::Uuid& YELMO_FAMILY_MARK() {
    static const bluez::Uuid uuid = known("4de50001-a20c-ae01-bf63-0242ac130002");
    return uuid;
}

const DeviceInfoCharacteristics& DEVICE_INFO_UUIDS() {
    // Aggregate initialisation fills manufacturer, model, serial, hardware and firmware in this
    // order.
    static const DeviceInfoCharacteristics uuids{
        known("00002a29-0000-1000-8000-00805f9b34fb"),
        known("00002a24-0000-1000-8000-00805f9b34fb"),
        known("00002a25-0000-1000-8000-00805f9b34fb"),
        known("00002a27-0000-1000-8000-00805f9b34fb"),
        known("00002a26-0000-1000-8000-00805f9b34fb"),
    };
    return uuids;
}

}  // namespace quelt::ble
