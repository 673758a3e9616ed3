#pragma once
// Writing a frame to a headset's write characteristic in 20-byte chunks.
//
// Writes to one peripheral go through one ordered line: a write takes its
// place when it is requested (prepare_write, synchronous, on the caller's
// thread), and its chunks go out only after every earlier write of that
// peripheral has finished, so the chunks of two frames never interleave and
// frames leave in the order they were requested, whichever thread or task
// runs them. Failures are logged, never reported to the caller.
//
// A frame marked secret (a Wi-Fi configuration carrying a password) never
// appears in a log record, at any level.

#include <cstdint>
#include <string>
#include <vector>

#include <asio.hpp>

#include "async/ticket_mutex.h"

namespace quelt::ble {

enum class Secrecy { Plain, Secret };

// A write that holds its place in its peripheral's line.
struct PendingWrite {
    std::string peripheral_id;
    std::vector<std::uint8_t> data;
    bool without_response = true;
    Secrecy secrecy = Secrecy::Plain;
    async::TicketMutex::Ticket place;
};

// Takes the write's place in the line of `peripheral_id` now.
PendingWrite prepare_write(std::string peripheral_id, std::vector<std::uint8_t> data, bool without_response,
                           Secrecy secrecy = Secrecy::Plain);

// Runs a prepared write: waits for its turn, looks the peripheral and its write
// characteristic up and writes the chunks, each awaited before the next.
asio::awaitable<void> run_write(PendingWrite write);

// prepare_write and run_write in one, for callers whose order is their await order.
asio::awaitable<void> write_value(std::string peripheral_id, std::vector<std::uint8_t> data, bool without_response,
                                  Secrecy secrecy = Secrecy::Plain);

// One firmware-update frame as a detached task of its own (without response);
// its place in the line is taken before this returns.
void ble_dfu_write_task(std::string peripheral_id, std::vector<std::uint8_t> frame);

}  // namespace quelt::ble
