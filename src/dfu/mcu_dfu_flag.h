#pragma once
// MCU_DFU_IN_PROGRESS: 1 while a firmware transfer to the headset's MCU (over
// TCP) runs, else 0. The transfer's state changes write it; the TCP read loop
// reads it whenever a read deadline passes, to keep a silent link open while
// the headset is busy with the image. A single byte with relaxed loads and
// stores: readers only decide whether to keep waiting, so no ordering with
// other memory is needed. Any thread.

#include <atomic>
#include <cstdint>

namespace quelt::dfu {

extern std::atomic<std::uint8_t> MCU_DFU_IN_PROGRESS;

}  // namespace quelt::dfu
