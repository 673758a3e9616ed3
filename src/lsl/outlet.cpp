/*
 * Keeps one process-wide LSL state slot guarded by its mutex and swaps its contents. A replaced
 * state is released only after the lock is let go.
 */
#include "lsl/outlet.h"

#include <string_view>
#include <utility>

#include "base/no_destructor.h"
#include "log/log.h"

namespace quelt::lsl {
namespace {

constexpr std::string_view kTarget = "quelt_sdk::lsl";

void release(LslState& state) {
    // A state that was not streaming is dropped silently, with no log line.
    if (!state.streaming) return;
    state.outlet.reset();
    state.streaming = false;
    QLOG_INFO(kTarget, "LSL outlet stopped");
}

}  // namespace

LslStateSlot& LSL_STATE() {
    static auto& slot = base::no_destructor<LslStateSlot>();
    return slot;
}

bool lsl_state_present() {
    LslStateSlot& slot = LSL_STATE();
    std::lock_guard lock(slot.mutex);
    return slot.state.has_value();
}

void replace_lsl_state(std::optional<LslState> state) {
    std::optional<LslState> previous;
    {
        LslStateSlot& slot = LSL_STATE();
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.state, std::move(state));
    }
    // Runs outside the lock, so dropping the outlet handle and logging never hold the slot's
    // mutex.
    if (previous) release(*previous);
}

}  // namespace quelt::lsl
