/*
 * Keeps at most one installed tap in a process-wide slot guarded by a mutex, plus an atomic flag
 * that lets feed_notification_tap skip the lock when nothing is installed. Constructing a
 * NotificationTap swaps its Installed record into the slot; destroying it clears the slot only if
 * that record is still there.
 */
#include "ble/notification_tap.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/no_destructor.h"

namespace quelt::ble {
namespace {

struct TapSlot {
    std::mutex mutex;
    std::shared_ptr<const NotificationTap::Installed> installed;
};

TapSlot& TAP_SLOT() {
    static auto& slot = base::no_destructor<TapSlot>();
    return slot;
}

// Set while a tap is installed, so that notifications do not take the slot's
// lock when nothing listens (the usual case).
std::atomic<bool> g_tap_installed{false};

}  // namespace

NotificationTap::NotificationTap(std::string peripheral_id, NotificationFeed feed)
    : installed_(std::make_shared<const Installed>(Installed{std::move(peripheral_id), std::move(feed)})) {
    // Holds the previous tap until the constructor returns, so it is released after the lock is
    // dropped.
    std::shared_ptr<const Installed> replaced;
    {
        TapSlot& slot = TAP_SLOT();
        std::lock_guard lock(slot.mutex);
        replaced = std::exchange(slot.installed, installed_);
        g_tap_installed.store(true, std::memory_order_release);
    }
}

NotificationTap::~NotificationTap() {
    std::shared_ptr<const Installed> removed;
    {
        TapSlot& slot = TAP_SLOT();
        std::lock_guard lock(slot.mutex);
        // A newer tap replaced this one: the slot and the flag stay as they are.
        if (slot.installed != installed_) return;
        removed = std::move(slot.installed);
        g_tap_installed.store(false, std::memory_order_release);
    }
}

void feed_notification_tap(const std::string& peripheral_id, std::span<const std::uint8_t> value) {
    if (!g_tap_installed.load(std::memory_order_acquire)) return;
    std::shared_ptr<const NotificationTap::Installed> tap;
    {
        TapSlot& slot = TAP_SLOT();
        std::lock_guard lock(slot.mutex);
        // Copied under the lock and called after it, so the feed runs unlocked and its record
        // stays alive even if the tap is removed meanwhile.
        tap = slot.installed;
    }
    if (tap && tap->peripheral_id == peripheral_id && tap->feed) tap->feed(value);
}

}  // namespace quelt::ble
