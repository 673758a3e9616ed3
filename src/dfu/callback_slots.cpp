#include "dfu/callback_slots.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quelt::dfu {

namespace {

template <class Callback>
struct Slot {
    std::shared_mutex mutex;
    Callback callback;

    void replace(Callback next) {
        {
            std::unique_lock lock(mutex);
            std::swap(callback, next);
        }
        // `next` now holds the old callable; it dies here, outside the lock.
    }

    Callback copy() {
        std::shared_lock lock(mutex);
        return callback;
    }
};

// Created on first use and never destroyed: updates may still report while
// the process shuts down.
Slot<DfuStateCallback>& state_slot() {
    static auto* slot = new Slot<DfuStateCallback>();
    return *slot;
}

Slot<DfuProgressCallback>& progress_slot() {
    static auto* slot = new Slot<DfuProgressCallback>();
    return *slot;
}

}  // namespace

void set_dfu_state_callback(DfuStateCallback callback) { state_slot().replace(std::move(callback)); }
void set_dfu_progress_callback(DfuProgressCallback callback) { progress_slot().replace(std::move(callback)); }
DfuStateCallback dfu_state_callback() { return state_slot().copy(); }
DfuProgressCallback dfu_progress_callback() { return progress_slot().copy(); }

}  // namespace quelt::dfu
