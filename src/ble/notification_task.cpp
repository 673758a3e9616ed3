/*
 * Runs one task per peripheral that drains its notification stream. Data notifications go to the
 * tap and then to the received-data callback; battery notifications go to the battery callback. A
 * process-wide map keyed by peripheral id holds each running task with its stream.
 * start_notification_task closes and aborts any entry it finds, both before and after spawning the
 * new task, so the last start to store its task wins.
 */
#include "ble/notification_task.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "async/task.h"
#include "base/no_destructor.h"
#include "ble/callback_call.h"
#include "ble/lib_log_target.h"
#include "ble/notification_tap.h"
#include "ble/records.h"
#include "ble/uuids.h"
#include "hv_ble_core/callbacks.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::ble {
namespace {

// The stream is kept beside the handle so a replacing start can close it as well as abort the
// task.
struct RunningTask {
    bluez::NotificationStream stream;
    async::TaskHandle<void> task;
};

struct NotificationTasks {
    std::mutex mutex;
    std::map<std::string, RunningTask> by_peripheral;
};

NotificationTasks& NOTIFICATION_TASKS() {
    static auto& tasks = base::no_destructor<NotificationTasks>();
    return tasks;
}

bool is_data_uuid(const bluez::Uuid& uuid) {
    const auto& uuids = BLE_DATA_NOTIFY_UUIDS();
    return std::find(uuids.begin(), uuids.end(), uuid) != uuids.end();
}

asio::awaitable<void> notification_task(std::string peripheral_id, bluez::Peripheral peripheral,
                                        bluez::NotificationStream notifications) {
    std::optional<bluez::PeripheralProperties> props = peripheral.properties();
    // Read once when the task starts; a peripheral with no cached local name is logged as N/A.
    const std::string label = props && props->local_name ? *props->local_name : std::string("N/A");
    for (;;) {
        std::optional<bluez::Notification> notification = co_await notifications.next();
        // An empty result means the stream ended, which ends the task.
        if (!notification) break;
        const bluez::Bytes& value = notification->value;
        QLOG_TRACE(kBleLibLogTarget, "Received uuid: {}, value: {}", notification->uuid, decimal_list(value));
        if (is_data_uuid(notification->uuid)) {
            QLOG_TRACE(kBleLibLogTarget, "{}, Received data: {}", label, decimal_list(value));
            // The tap sees the bytes before they are moved into the callback's closure below.
            feed_notification_tap(peripheral_id, value);
            // Fetched for each notification, so a callback set or cleared while the task runs
            // takes effect from the next one.
            auto callback = hv_ble_core::callbacks::RECEIVED_DATA_CALLBACK().get();
            if (!callback) continue;
            std::function<void()> call = [callback, peripheral_id, bytes = std::move(notification->value)] {
                (*callback)(peripheral_id, bytes);
            };
            // Awaited before the next notification is read, so one peripheral's callbacks run one
            // at a time, in arrival order.
            co_await call_on_blocking_pool(std::move(call));
        } else if (notification->uuid == BATTERY_LEVEL_UUID()) {
            // An empty battery value carries no level and is skipped.
            if (value.empty()) continue;
            const std::uint8_t level = value.front();
            QLOG_DEBUG(kBleLibLogTarget, "{}, battery level: {}", label, level);
            auto callback = hv_ble_core::callbacks::BATTERY_LEVEL_CALLBACK().get();
            if (!callback) continue;
            std::function<void()> call = [callback, peripheral_id, level] { (*callback)(peripheral_id, level); };
            co_await call_on_blocking_pool(std::move(call));
        }
    }
}

}  // namespace

void start_notification_task(const std::string& peripheral_id, bluez::Peripheral peripheral,
                             bluez::NotificationStream notifications) {
    NotificationTasks& tasks = NOTIFICATION_TASKS();
    // The earlier entry is moved out under the lock and stopped only after the lock is released.
    std::optional<RunningTask> replaced;
    auto body = [peripheral_id, peripheral, notifications]() mutable {
        return notification_task(peripheral_id, peripheral, notifications);
    };
    {
        std::lock_guard lock(tasks.mutex);
        auto it = tasks.by_peripheral.find(peripheral_id);
        if (it != tasks.by_peripheral.end()) {
            replaced.emplace(std::move(it->second));
            tasks.by_peripheral.erase(it);
        }
    }
    if (replaced) {
        replaced->stream.close();
        replaced->task.abort();
    }
    // Spawned outside the lock, so another start for the same id may store its task in between.
    RunningTask running{notifications, hv_ble_core::runtime::spawn_with_handle(std::move(body))};
    std::optional<RunningTask> displaced;
    {
        std::lock_guard lock(tasks.mutex);
        auto it = tasks.by_peripheral.find(peripheral_id);
        if (it == tasks.by_peripheral.end()) {
            tasks.by_peripheral.emplace(peripheral_id, std::move(running));
        } else {
            // Another setup of the same peripheral finished in between: the newest one wins.
            displaced.emplace(std::exchange(it->second, std::move(running)));
        }
    }
    // The displaced task is likewise stopped outside the lock.
    if (displaced) {
        displaced->stream.close();
        displaced->task.abort();
    }
}

}  // namespace quelt::ble
