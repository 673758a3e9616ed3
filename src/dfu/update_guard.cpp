/*
 * Keeps the one-update rule with a single atomic flag: try_acquire claims it only if it is clear,
 * and release clears it once per held handle.
 */
#include "dfu/update_guard.h"

#include <atomic>

namespace quelt::dfu {

namespace {
// Constant-initialised and trivially destructible: usable until the process ends.
std::atomic<bool> g_update_running{false};
}  // namespace

DfuUpdateGuard DfuUpdateGuard::try_acquire() noexcept {
    bool expected = false;
    return DfuUpdateGuard(g_update_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel));
}

DfuUpdateGuard& DfuUpdateGuard::operator=(DfuUpdateGuard&& other) noexcept {
    if (this != &other) {
        // Drops this handle's own hold first, so assigning over a held guard does not leave the
        // flag set.
        release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void DfuUpdateGuard::release() noexcept {
    if (!held_) return;
    held_ = false;
    g_update_running.store(false, std::memory_order_release);
}

}  // namespace quelt::dfu
