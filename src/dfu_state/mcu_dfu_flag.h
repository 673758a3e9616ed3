#pragma once
// MCU_DFU_IN_PROGRESS: 1 while a firmware transfer to the headset's MCU (over
// TCP) runs, else 0. The transfer's state changes write it; the TCP read loop
// reads it whenever a read deadline passes, to keep a silent link open while
// the headset is busy with the image. A single byte with relaxed loads and
// stores: readers only decide whether to keep waiting, so no ordering with
// other memory is needed. Any thread. It has a folder of its own, below the
// TCP client that reads it, so that the firmware-update code that writes it can
// sit above the TCP client and use it.

#include <atomic>
#include <cstdint>

namespace quelt::dfu {

extern std::atomic<std::uint8_t> MCU_DFU_IN_PROGRESS;

}  // namespace quelt::dfu
