#pragma once
// The two process-wide places where the state and progress of every update
// are reported: DFU_STATE_CALLBACK and DFU_PROGRESS_CALLBACK. The Python
// setters fill them; the update's state changes read them. A slot is read
// under its shared lock and the callable is copied out, so the lock is never
// held while the callable runs (a Python forwarder takes the interpreter lock,
// and a setter holds that lock while it writes the slot). Any thread.

#include <functional>

#include "dfu/model.h"

namespace quelt::dfu {

using DfuStateCallback = std::function<void(DfuState)>;
using DfuProgressCallback = std::function<void(const DfuProgress&)>;

// Replace the callable (an empty function clears the slot). The one replaced
// is destroyed after the slot's lock is released.
void set_dfu_state_callback(DfuStateCallback callback);
void set_dfu_progress_callback(DfuProgressCallback callback);

// A copy of the callable now stored, or an empty function.
DfuStateCallback dfu_state_callback();
DfuProgressCallback dfu_progress_callback();

}  // namespace quelt::dfu
