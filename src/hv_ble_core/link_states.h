#pragma once
// BLE link states reported to the connection-state and adapter-state callbacks.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quelt::hv_ble_core {

// Link state of one peripheral.
enum class ConnectionState : std::uint8_t {
    Connecting = 0,
    Connected = 1,
    Disconnecting = 2,
    Disconnected = 3,
};

// Power state of the host's Bluetooth adapter.
enum class CentralAdapterState : std::uint8_t {
    Unknown = 0,
    PoweredOn = 1,
    PoweredOff = 2,
};

// Debug names: the member names ("Connected", "PoweredOff").
std::string_view debug_name(ConnectionState state) noexcept;
std::string_view debug_name(CentralAdapterState state) noexcept;

}  // namespace quelt::hv_ble_core

// "{}" prints the debug name.
template <>
struct fmt::formatter<quelt::hv_ble_core::ConnectionState> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(quelt::hv_ble_core::ConnectionState state, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(quelt::hv_ble_core::debug_name(state), ctx);
    }
};

template <>
struct fmt::formatter<quelt::hv_ble_core::CentralAdapterState> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(quelt::hv_ble_core::CentralAdapterState state, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(quelt::hv_ble_core::debug_name(state), ctx);
    }
};
