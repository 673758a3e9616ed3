#include "ble/connection.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/expected.h"
#include "ble/callback_call.h"
#include "ble/lib_log_target.h"
#include "ble/link_reports.h"
#include "ble/notification_task.h"
#include "ble/peripheral_id.h"
#include "ble/records.h"
#include "ble/slots.h"
#include "ble/uuids.h"
#include "log/log.h"

namespace quelt::ble {
namespace {

using hv_ble_core::ConnectionState;

// A failed step of the setup: the text the error record prints, and whether
// BlueZ had connected the peripheral before it (then it is asked to disconnect).
struct SetupFailure {
    std::string text;
    bool connected = false;
};

// A setup whose steps all went through: the peripheral, and its notification
// stream (registered before the subscriptions) for the notification task.
struct SetupDone {
    bluez::Peripheral peripheral;
    bluez::NotificationStream notifications;
};
using SetupResult = base::Expected<SetupDone, SetupFailure>;

SetupFailure failure(std::string text, bool connected) { return SetupFailure{std::move(text), connected}; }

// The error in a readable debug form, for the records that print "{:?}".
std::string debug_string(const bluez::Error& error) {
    return fmt::format("Error {{ name: {}, message: {} }}", quoted(error.name), quoted(error.message));
}

bool in_data_service(const bluez::Characteristic& characteristic) {
    const auto& services = BLE_WRITE_SERVICE_UUIDS();
    return std::find(services.begin(), services.end(), characteristic.service_uuid) != services.end();
}

std::optional<bluez::Characteristic> first_where(const std::vector<bluez::Characteristic>& characteristics,
                                                 const std::function<bool(const bluez::Characteristic&)>& wanted) {
    auto it = std::find_if(characteristics.begin(), characteristics.end(), wanted);
    if (it == characteristics.end()) return std::nullopt;
    return *it;
}

// Whether the link the setup subscribed on is up now: BlueZ has the peripheral
// connected, as the central's cache says, and the setup's notification stream
// has not ended (it ends when that link dies, even if another one follows).
bool link_is_up(const bluez::Peripheral& peripheral, const bluez::NotificationStream& notifications) {
    std::optional<bluez::PeripheralProperties> props = peripheral.properties();
    return props && props->connected && !notifications.ended();
}

// The peripheral a caller's id text names, if BlueZ knows it. A text that is no
// valid object path names none: it never reaches a D-Bus message.
bluez::Result<bluez::Peripheral> find_peripheral(const bluez::Adapter& adapter, std::string_view peripheral_id) {
    std::optional<bluez::PeripheralId> id = peripheral_id_from_text(peripheral_id);
    if (!id) {
        return base::unexpected(bluez::Error{"quelt.bluez.Error.NotFound",
                                             fmt::format("Peripheral not found: {}", peripheral_id_debug(peripheral_id))});
    }
    return adapter.peripheral(*id);
}

asio::awaitable<void> read_battery(bluez::Peripheral& peripheral, const std::vector<bluez::Characteristic>& all) {
    std::optional<bluez::Characteristic> battery =
        first_where(all, [](const bluez::Characteristic& c) { return c.uuid == BATTERY_LEVEL_UUID(); });
    if (!battery) {
        QLOG_INFO(kBleLibLogTarget, "Battery characteristic not found.");
        co_return;
    }
    bluez::Result<void> subscribed = co_await peripheral.subscribe(*battery);
    if (!subscribed) QLOG_ERROR(kBleLibLogTarget, "Failed to subscribe to battery characteristic: {}",
                                debug_string(subscribed.error()));
    bluez::Result<bluez::Bytes> level = co_await peripheral.read(*battery);
    if (!level) {
        QLOG_ERROR(kBleLibLogTarget, "Failed to read battery level: {}", debug_string(level.error()));
    } else if (!level->empty()) {
        QLOG_INFO(kBleLibLogTarget, "Read battery level: {}", level->front());
    }
}

asio::awaitable<void> read_device_info(const std::string& peripheral_id, bluez::Peripheral& peripheral) {
    const DeviceInfoCharacteristics& uuids = DEVICE_INFO_UUIDS();
    BLEDeviceInfo info;
    info.manufacturer = co_await read_characteristic(peripheral, uuids.manufacturer);
    info.model = co_await read_characteristic(peripheral, uuids.model);
    info.serial = co_await read_characteristic(peripheral, uuids.serial);
    info.hardware = co_await read_characteristic(peripheral, uuids.hardware);
    info.firmware = co_await read_characteristic(peripheral, uuids.firmware);
    QLOG_INFO(kBleLibLogTarget, "Device info: {}", debug_string(info));
    // Taken again: the slot may have been emptied while the strings were read.
    std::shared_ptr<const DeviceInfoCallback> callback = DEVICE_INFO_CALLBACK().get();
    if (!callback) co_return;
    std::function<void()> call = [callback, peripheral_id, info = std::move(info)] { (*callback)(peripheral_id, info); };
    co_await call_on_blocking_pool(std::move(call));
}

asio::awaitable<SetupResult> connection_setup(const bluez::Adapter& adapter, const std::string& peripheral_id,
                                              std::optional<bluez::Peripheral>& connected) {
    bluez::Result<bluez::Peripheral> found = find_peripheral(adapter, peripheral_id);
    if (!found) co_return base::unexpected(failure(dbus::to_string(found.error()), false));
    bluez::Peripheral peripheral = std::move(*found);

    bluez::Result<void> link = co_await peripheral.connect();
    if (!link) co_return base::unexpected(failure(dbus::to_string(link.error()), false));
    connected = peripheral;
    bluez::Result<void> resolved = co_await peripheral.discover_services();
    if (!resolved) co_return base::unexpected(failure(dbus::to_string(resolved.error()), true));

    const std::vector<bluez::Characteristic> all = peripheral.characteristics();
    for (const bluez::Characteristic& characteristic : all) QLOG_DEBUG(kBleLibLogTarget, "Characteristic: {}",
                                                                       characteristic.uuid);
    std::optional<bluez::Characteristic> rx = first_where(all, [](const bluez::Characteristic& c) {
        return in_data_service(c) && c.has(bluez::PROPERTY_NOTIFY);
    });
    if (!rx) co_return base::unexpected(failure("Notify characteristic not found", true));
    std::optional<bluez::Characteristic> tx = first_where(all, [](const bluez::Characteristic& c) {
        return in_data_service(c) && (c.has(bluez::PROPERTY_WRITE) || c.has(bluez::PROPERTY_WRITE_WITHOUT_RESPONSE));
    });
    if (!tx) co_return base::unexpected(failure("Write characteristic not found", true));
    QLOG_DEBUG(kBleLibLogTarget, "RX Characteristic: {}", bluez::debug_string(*rx));
    QLOG_DEBUG(kBleLibLogTarget, "TX Characteristic: {}", bluez::debug_string(*tx));

    // Registered before the first StartNotify, so no early notification is lost.
    bluez::NotificationStream notifications = peripheral.notifications();
    bluez::Result<void> subscribed = co_await peripheral.subscribe(*rx);
    if (!subscribed) co_return base::unexpected(failure(dbus::to_string(subscribed.error()), true));
    QLOG_DEBUG(kBleLibLogTarget, "Subscribed to RX characteristic.");

    co_await read_battery(peripheral, all);
    if (DEVICE_INFO_CALLBACK().get()) co_await read_device_info(peripheral_id, peripheral);
    co_return SetupDone{std::move(peripheral), std::move(notifications)};
}

}  // namespace

std::string peripheral_id_debug(std::string_view peripheral_id) {
    return fmt::format("PeripheralId({})", quoted(fmt::format("/org/bluez/{}", peripheral_id)));
}

asio::awaitable<std::string> read_characteristic(bluez::Peripheral peripheral, bluez::Uuid uuid) {
    const std::vector<bluez::Characteristic> all = peripheral.characteristics();
    auto it = std::find_if(all.begin(), all.end(), [&](const bluez::Characteristic& c) { return c.uuid == uuid; });
    if (it == all.end()) co_return std::string();
    bluez::Result<bluez::Bytes> value = co_await peripheral.read(*it);
    if (!value) co_return std::string();
    co_return utf8_lossy(*value);
}

asio::awaitable<void> connect_ble(std::string peripheral_id) {
    std::optional<bluez::Adapter> adapter = central_adapter();
    if (!adapter) {
        QLOG_ERROR(kBleLibLogTarget, "No central adapter available.");
        co_return;
    }
    QLOG_INFO(kBleLibLogTarget, "connect_ble, peripheral_id: {}", peripheral_id_debug(peripheral_id));
    SetupStart start = begin_setup(peripheral_id);
    ConnectionSetup setup = std::move(start.setup);
    co_await deliver(std::move(start.connecting));

    std::optional<bluez::Peripheral> connected;
    SetupResult done = co_await connection_setup(*adapter, peripheral_id, connected);
    if (!done) {
        QLOG_ERROR(kBleLibLogTarget, "Failed to connect to peripheral: {}", done.error().text);
        if (done.error().connected && connected) {
            // A half-set-up link is of no use to anyone: leave no connection behind.
            (void)co_await connected->disconnect();
        }
        LinkReport failed = setup.failed();
        co_await deliver(std::move(failed));
        co_return;
    }
    // Decided against the link as it is now: a link that died during the setup
    // (its Disconnected may be reported already, or left to this setup) is never
    // reported Connected, even when the peripheral is connected again.
    const bluez::Peripheral& peripheral = done->peripheral;
    const bool bluez_present = co_await peripheral.bluez_present();
    LinkReport outcome =
        setup.succeeded([&] { return bluez_present && link_is_up(peripheral, done->notifications); });
    if (!outcome.empty() && outcome.state() == ConnectionState::Connected) {
        start_notification_task(peripheral_id, done->peripheral, std::move(done->notifications));
        QLOG_INFO(kBleLibLogTarget, "Successfully connected to peripheral: {}", quoted(peripheral_id));
        co_await deliver(std::move(outcome));
        co_return;
    }
    // Nothing reads the dead link on; the task of an earlier connection ended
    // with it (BlueZ ends every stream of a peripheral that disconnects).
    done->notifications.close();
    QLOG_ERROR(kBleLibLogTarget, "Failed to connect to peripheral: {}", LINK_LOST_DURING_SETUP);
    co_await deliver(std::move(outcome));
}

asio::awaitable<void> disconnect_ble(std::string peripheral_id) {
    std::optional<bluez::Adapter> adapter = central_adapter();
    if (!adapter) {
        QLOG_ERROR(kBleLibLogTarget, "No central adapter available.");
        co_return;
    }
    QLOG_INFO(kBleLibLogTarget, "disconnect_ble, peripheral_id: {}", peripheral_id_debug(peripheral_id));
    LinkReport disconnecting = disconnecting_report(peripheral_id);
    co_await deliver(std::move(disconnecting));
    bluez::Result<bluez::Peripheral> peripheral = find_peripheral(*adapter, peripheral_id);
    bluez::Result<void> done = base::unexpected(bluez::Error{});
    if (peripheral) {
        done = co_await peripheral->disconnect();
    } else {
        done = base::unexpected(peripheral.error());
    }
    if (done) {
        QLOG_INFO(kBleLibLogTarget, "Successfully disconnected from peripheral: {}",
                  peripheral_id_debug(peripheral_id));
    } else {
        QLOG_ERROR(kBleLibLogTarget, "Failed to disconnect from peripheral: {}", dbus::to_string(done.error()));
    }
}

}  // namespace quelt::ble
