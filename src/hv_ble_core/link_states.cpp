/*
 * Maps each link-state enum value to its member name, which the fmt formatters print.
 */
#include "hv_ble_core/link_states.h"

namespace quelt::hv_ble_core {

std::string_view debug_name(ConnectionState state) noexcept {
    switch (state) {
        case ConnectionState::Connecting: return "Connecting";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Disconnecting: return "Disconnecting";
        case ConnectionState::Disconnected: return "Disconnected";
    }
    // Reached only for a value outside the enumerators, e.g. a ConnectionState cast from 7, which
    // prints as "Unknown".
    return "Unknown";
}

std::string_view debug_name(CentralAdapterState state) noexcept {
    switch (state) {
        case CentralAdapterState::Unknown: return "Unknown";
        case CentralAdapterState::PoweredOn: return "PoweredOn";
        case CentralAdapterState::PoweredOff: return "PoweredOff";
    }
    return "Unknown";
}

}  // namespace quelt::hv_ble_core
