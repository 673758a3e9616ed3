/*
 * Acquires the borrow flag: a shared borrow raises the positive count by compare-and-swap, an
 * exclusive borrow swaps 0 for -1, and the RAII borrow constructors raise RuntimeError when that
 * fails, leaving release to their destructors.
 */
#include "capi/borrow.h"

#include "base/frame_path.h"
#include "capi/errors.h"

namespace quelt::capi {

bool BorrowFlag::try_shared() noexcept {
    std::int64_t current = state_.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads current, so a lost race or spurious failure just
    // retries until the increment lands or -1 is seen.
    while (current != kExclusive) {
        if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return true;
    }
    return false;
}

QUELT_FRAME_PATH bool BorrowFlag::try_exclusive() noexcept {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_shared()) raise_runtime_error("Already mutably borrowed");
}

QUELT_FRAME_PATH ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (!flag_.try_exclusive()) raise_runtime_error("Already borrowed");
}

}  // namespace quelt::capi
