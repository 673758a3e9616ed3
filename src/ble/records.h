#pragma once
// The records the BLE link hands to its callbacks, and the text forms its
// log records print. Plain value types; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelt::ble {

// One device seen by a scan.
struct ScanResult {
    std::string id;  // peripheral id text
    std::string name;
    std::int16_t rssi = 0;
    bool is_in_pairing_mode = false;
    std::uint8_t battery_level = 0;

    friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// The Device Information Service strings of a headset ("" when missing or unreadable).
struct BLEDeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string hardware;
    std::string firmware;

    friend bool operator==(const BLEDeviceInfo&, const BLEDeviceInfo&) = default;
};

// `text` in double quotes, with '"', '\\' and control characters escaped
// ("\n", "\t", "\r", others as "\u{1b}").
std::string quoted(std::string_view text);
// Some("name") or None.
std::string debug_optional(const std::optional<std::string>& text);
// BLEDeviceInfo { manufacturer: "..", model: "..", serial: "..", hardware: "..", firmware: ".." }
std::string debug_string(const BLEDeviceInfo& info);
// Bytes as a list of decimal numbers: [1, 2, 255].
std::string decimal_list(std::span<const std::uint8_t> bytes);
// Bytes as a list of two-digit lower-case hexadecimal numbers: [01, 02, ff].
std::string hex_list(std::span<const std::uint8_t> bytes);
// The bytes decoded as UTF-8, each ill-formed sequence (its longest valid
// beginning, or one byte) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace quelt::ble
