#pragma once
// Connecting to a headset, its notification task, and disconnecting.
//
// connect_ble and disconnect_ble are awaitable bodies (the Python layer runs
// them on the awaitable runtime); they report to the connection-state callback
// and never fail: every failure is logged. A peripheral has at most one
// notification task: a new connection setup replaces the old task, so no
// notification reaches a callback twice.

#include <string>

#include <asio.hpp>

#include "bluez/central.h"

namespace quelt::ble {

// Connecting, then the setup (connect, services, the data service's notify and
// write characteristics, notifications, battery, device information), then the
// notification task and Connected. A failed setup logs "Failed to connect to
// peripheral: {}", asks BlueZ to disconnect when it had connected (best
// effort) and reports Disconnected. A setup whose link died meanwhile (the
// device dropped it, BlueZ left the bus) logs "Failed to connect to
// peripheral: Link lost during setup", starts no notification task and ends
// reported Disconnected, also when its task is cancelled; the states follow
// the rules of ble/link_reports.h. A report behind a callback that still runs
// is left to follow it: the setup goes on at once.
asio::awaitable<void> connect_ble(std::string peripheral_id);

// Disconnecting, then Device1.Disconnect (without waiting for a callback that
// still runs). Disconnected comes from the central event listener when BlueZ
// reports it.
asio::awaitable<void> disconnect_ble(std::string peripheral_id);

// The characteristic's value as UTF-8 text (ill-formed bytes replaced by
// U+FFFD); "" when the peripheral has no such characteristic or the read fails.
asio::awaitable<std::string> read_characteristic(bluez::Peripheral peripheral, bluez::Uuid uuid);

// The debug form of the identifier a peripheral id text names, also for a text
// that is no valid object path (quoted, so nothing odd reaches a record).
std::string peripheral_id_debug(std::string_view peripheral_id);

}  // namespace quelt::ble
