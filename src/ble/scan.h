#pragma once
// The adapter initialisation and the scan start and stop.
//
// init_adapter is an awaitable body (the Python layer runs it on the awaitable
// runtime). start_scan_with_uuids and stop_scan block the calling thread until
// BlueZ has answered; `hooks` run around that wait, so a caller that holds the
// Python interpreter lock releases it there (the callback slots are emptied
// before, with the caller's locks as they were).

#include <string>
#include <vector>

#include <asio.hpp>

#include "async/runtime.h"
#include "base/expected.h"
#include "bluez/uuid.h"

namespace quelt::ble {

// Connects to BlueZ, takes the first adapter, stores it and starts its central
// event listener (replacing the one of an earlier initialisation). Every
// failure ends it without a record and without a change.
asio::awaitable<void> init_adapter();

// Sets the scanning flag and starts discovery with `uuids` as service filter
// (empty: no filter). The error texts: "Scan already running.", "BLE adapter
// not initialized. Call ble_init_adapter() first." (the flag is reset), or
// BlueZ's refusal of the start (the flag is reset; a discovery already in
// progress counts as success).
base::Expected<void, std::string> start_scan_with_uuids(const std::vector<bluez::Uuid>& uuids,
                                                        const async::BlockingHooks& hooks = {});

// Empties the scan-result and device-discovered slots, stops discovery if a
// scan runs and resets the flag. Never fails.
void stop_scan(const async::BlockingHooks& hooks = {});

}  // namespace quelt::ble
