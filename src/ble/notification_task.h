#pragma once
// The task that hands one connected peripheral's notifications to the
// received-data and battery-level callbacks, and the registry that keeps one
// such task per peripheral.

#include <string>

#include "bluez/central.h"

namespace quelt::ble {

// Starts the notification task of `peripheral_id` on `notifications` (a stream
// registered before the subscriptions). The task and stream of an earlier
// connection of that peripheral end first: the old stream is closed at once,
// so the two never both deliver a notification.
void start_notification_task(const std::string& peripheral_id, bluez::Peripheral peripheral,
                             bluez::NotificationStream notifications);

}  // namespace quelt::ble
