#pragma once
// The peripheral id text that callbacks and callers see: the peripheral's
// BlueZ object path without the leading "/org/bluez/".
//
// The text comes back from callers to name a peripheral, and an invalid object
// path makes libdbus abort the process, so a text is turned back into an
// identifier only through the object-path grammar: one that fails it names no
// peripheral. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "bluez/central_event.h"

namespace quelt::ble {

// "hci0/dev_12_34_56_78_9A_BC" for "/org/bluez/hci0/dev_12_34_56_78_9A_BC";
// a path outside "/org/bluez/" stays whole.
std::string peripheral_id_text(const bluez::PeripheralId& id);

// The identifier at "/org/bluez/{text}", or nullopt when that is no valid object path.
std::optional<bluez::PeripheralId> peripheral_id_from_text(std::string_view text);

}  // namespace quelt::ble
