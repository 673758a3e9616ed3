#pragma once
// A firmware update over an existing BLE connection (BLE mode).
//
// ble_start_dfu_body runs the whole update and ends with it. The headset's
// answers arrive as data notifications of the peripheral being updated: while
// the update runs, those (and only those) are fed, in the order received, to
// the process-wide BLE parser, which only publishes, and the update reads them
// from its channel. The received-data callback still gets every notification.
// Frames leave through the peripheral's ordered write line, one task each.
//
// A peripheral that is no longer connected ends the update in Error (not
// while the headset reboots, when the link may drop on its own).
//
// Cancelling the body (the awaitable's cancellation) ends the update where it
// stands: no further frame is sent, the tap is removed and the one-update
// guard is released.

#include <string>

#include <asio.hpp>

#include "base/expected.h"

namespace quelt::dfu {

struct BleDfuError {
    enum class Kind {
        Load,  // the image could not be loaded: load_dfu_file's text
        Run,   // refused, or the update did not end in Success
    };
    Kind kind;
    std::string message;
};

asio::awaitable<base::Expected<void, BleDfuError>> ble_start_dfu_body(std::string device_id, std::string ota_path);

}  // namespace quelt::dfu
