#include "dfu_state/mcu_dfu_flag.h"

namespace quelt::dfu {

// Constant-initialised and trivially destructible: usable at any time until
// the process ends.
std::atomic<std::uint8_t> MCU_DFU_IN_PROGRESS{0};

}  // namespace quelt::dfu
