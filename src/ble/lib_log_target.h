#pragma once
// The log target "quelt_sdk::ble::lib": the one name under which the BLE
// library's connection, scan, notification, write and callback code reports,
// shared by those files so that each does not spell the literal out again.

#include <string_view>

namespace quelt::ble {

inline constexpr std::string_view kBleLibLogTarget = "quelt_sdk::ble::lib";

}  // namespace quelt::ble
