#pragma once
// The LSL clock: host time stamps of EEG frames, in seconds.
//
// It counts seconds of the host's monotonic clock (std::chrono::steady_clock),
// which is the clock an LSL outlet stamps samples with on Linux, so stamps
// taken here and by an outlet are comparable. Any thread.

namespace quelt::lsl {

double local_clock() noexcept;

}  // namespace quelt::lsl
