/*
 * Reads steady_clock and returns its time since epoch as fractional seconds in a double.
 */
#include "lsl/clock.h"

#include <chrono>

#include "base/frame_path.h"

namespace quelt::lsl {

QUELT_FRAME_PATH double local_clock() noexcept {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace quelt::lsl
