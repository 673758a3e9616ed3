/*
 * Turns each central event into its log line and, where one applies, a callback. Discovered
 * devices and manufacturer-data advertisements become ScanResult records for the two scan
 * callbacks, power changes become adapter-state reports, and disconnections go to
 * link_down_report. central_event_listener pulls events one by one and awaits handle for each, so
 * the scan and adapter callbacks run on the blocking pool in arrival order. Scan events are
 * dropped while the scanning flag in SCAN_STATE is false, and BluezLost clears that flag. The two
 * result builders read the peripheral's cached properties and return nullopt when either the
 * peripheral or its properties are missing.
 */
#include "ble/central_listener.h"

#include "ble/advertisement.h"
#include "ble/callback_call.h"
#include "ble/lib_log_target.h"
#include "ble/link_reports.h"
#include "ble/peripheral_id.h"
#include "ble/slots.h"
#include "hv_ble_core/callbacks.h"
#include "log/log.h"

namespace quelt::ble {
namespace {

constexpr const char* NO_LOCAL_NAME = "N/A";

// Any value other than the two powered states, Unknown included, maps to Unknown.
hv_ble_core::CentralAdapterState to_adapter_state(bluez::AdapterState state) {
    switch (state) {
        case bluez::AdapterState::PoweredOn:
            return hv_ble_core::CentralAdapterState::PoweredOn;
        case bluez::AdapterState::PoweredOff:
            return hv_ble_core::CentralAdapterState::PoweredOff;
        case bluez::AdapterState::Unknown:
            break;
    }
    return hv_ble_core::CentralAdapterState::Unknown;
}

// Read for each scan event, so events that arrive after the flag clears are dropped before any
// property lookup.
bool scanning() { return SCAN_STATE().is_scanning.load(std::memory_order_relaxed); }

asio::awaitable<void> report(hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>& slot, ScanResult result) {
    // The shared_ptr keeps the callback alive for the whole call, so replacing the slot meanwhile
    // does not free it. An empty slot drops the result without touching the blocking pool.
    std::shared_ptr<const ScanResultCallback> callback = slot.get();
    if (!callback) co_return;
    // Named closures throughout: g++ 12 miscompiles closure temporaries inside co_await.
    std::function<void()> call = [callback, result = std::move(result)] { (*callback)(result); };
    co_await call_on_blocking_pool(std::move(call));
}

// Only the discovered-device, manufacturer-data and state-update branches await a callback. A
// disconnection is handed off, and every other event is only logged.
asio::awaitable<void> handle(const bluez::Adapter& adapter, const bluez::CentralEvent& event) {
    if (const auto* e = std::get_if<bluez::DeviceDiscovered>(&event)) {
        QLOG_TRACE(kBleLibLogTarget, "DeviceDiscovered: {}", e->id);
        if (!scanning()) co_return;
        // Nullopt, meaning the peripheral or its properties are gone, drops the event without a
        // callback.
        if (std::optional<ScanResult> result = discovered_device_result(adapter, e->id)) {
            co_await report(DEVICE_DISCOVERED_CALLBACK(), std::move(*result));
        }
    } else if (const auto* e = std::get_if<bluez::DeviceUpdated>(&event)) {
        QLOG_TRACE(kBleLibLogTarget, "DeviceUpdated: {}", e->id);
    } else if (const auto* e = std::get_if<bluez::DeviceConnected>(&event)) {
        QLOG_INFO(kBleLibLogTarget, "DeviceConnected: {}", e->id);
    } else if (const auto* e = std::get_if<bluez::DeviceDisconnected>(&event)) {
        QLOG_INFO(kBleLibLogTarget, "DeviceDisconnected: {}", e->id);
        // Reported unless a setup of the peripheral runs (its end reports the link's) or it was already;
        // handed off, so that a callback that takes its time holds up no other event.
        hand_off(link_down_report(peripheral_id_text(e->id)));
    } else if (const auto* e = std::get_if<bluez::ManufacturerDataAdvertisement>(&event)) {
        QLOG_DEBUG(kBleLibLogTarget, "ManufacturerDataAdvertisement: {}, {}", e->id,
                   bluez::debug_string(e->manufacturer_data));
        if (!scanning()) co_return;
        if (std::optional<ScanResult> result = advertisement_result(adapter, *e)) {
            co_await report(SCAN_RESULT_CALLBACK(), std::move(*result));
        }
    } else if (const auto* e = std::get_if<bluez::ServiceDataAdvertisement>(&event)) {
        QLOG_TRACE(kBleLibLogTarget, "ServiceDataAdvertisement: {}, {}", e->id, bluez::debug_string(e->service_data));
    } else if (const auto* e = std::get_if<bluez::ServicesAdvertisement>(&event)) {
        QLOG_TRACE(kBleLibLogTarget, "ServicesAdvertisement: {}, {}", e->id, bluez::debug_string(e->services));
    } else if (const auto* e = std::get_if<bluez::StateUpdate>(&event)) {
        const hv_ble_core::CentralAdapterState state = to_adapter_state(e->state);
        QLOG_INFO(kBleLibLogTarget, "Central StateUpdate: {}", state);
        // The state is captured by value, and run_adapter_state_callback runs on the blocking pool
        // like the scan callbacks.
        std::function<void()> call = [state] { hv_ble_core::callbacks::run_adapter_state_callback(state); };
        co_await call_on_blocking_pool(std::move(call));
    } else if (std::holds_alternative<bluez::BluezLost>(event)) {
        // Its discovery went with it: a scan must be startable again once BlueZ is back.
        SCAN_STATE().is_scanning.store(false, std::memory_order_relaxed);
        QLOG_WARN(kBleLibLogTarget, "BlueZ left the system bus: the scan and every connection have ended.");
    }
}

}  // namespace

std::optional<ScanResult> discovered_device_result(const bluez::Adapter& adapter, const bluez::PeripheralId& id) {
    bluez::Result<bluez::Peripheral> peripheral = adapter.peripheral(id);
    if (!peripheral) return std::nullopt;
    std::optional<bluez::PeripheralProperties> props = peripheral->properties();
    if (!props) return std::nullopt;
    std::string id_text = peripheral_id_text(id);
    std::string name = display_name(id_text, props->local_name);
    // No manufacturer data is read here, so pairing is always false and the level 0; a missing
    // RSSI also reports 0.
    return ScanResult{std::move(id_text), std::move(name), props->rssi.value_or(0), false, 0};
}

std::optional<ScanResult> advertisement_result(const bluez::Adapter& adapter,
                                               const bluez::ManufacturerDataAdvertisement& event) {
    QLOG_TRACE(kBleLibLogTarget, "ManufacturerDataAdvertisement: {}, {}", event.id,
               bluez::debug_string(event.manufacturer_data));
    bluez::Result<bluez::Peripheral> peripheral = adapter.peripheral(event.id);
    if (!peripheral) return std::nullopt;
    std::optional<bluez::PeripheralProperties> props = peripheral->properties();
    if (!props) return std::nullopt;
    std::string id_text = peripheral_id_text(event.id);
    const std::int16_t rssi = props->rssi.value_or(0);

    const FamilyMarks marks = family_marks(props->services);
    if (marks.any()) QLOG_WARN(kBleLibLogTarget, "is_krvn: {}, is_yelmo: {}", marks.is_krvn, marks.is_yelmo);
    // With no family mark the status keeps its defaults and the manufacturer data is not looked
    // up, so the warning below is not logged.
    const AdvertisedStatus status = advertised_status(marks, event.manufacturer_data);
    if (status.no_manufacturer_data) QLOG_WARN(kBleLibLogTarget, "No manufacturer data found.");

    QLOG_INFO(kBleLibLogTarget, "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}",
              quoted(id_text), debug_optional(props->local_name), rssi, status.is_in_pairing_mode,
              status.battery_level);
    // Unlike discovered_device_result, the name here is the raw local name or "N/A", without the
    // id-based display name.
    return ScanResult{std::move(id_text), props->local_name.value_or(NO_LOCAL_NAME), rssi, status.is_in_pairing_mode,
                      status.battery_level};
}

asio::awaitable<void> central_event_listener(bluez::Adapter adapter, bluez::EventStream events) {
    QLOG_INFO(kBleLibLogTarget, "Starting central event listener...");
    QLOG_INFO(kBleLibLogTarget, "Initializing central event listener...");
    QLOG_INFO(kBleLibLogTarget, "central.events listener started.");
    for (;;) {
        // next() yields nullopt when the stream ends, which stops the loop. Each event is awaited
        // to its end before the next is pulled, which keeps callbacks in arrival order.
        std::optional<bluez::CentralEvent> event = co_await events.next();
        if (!event) break;
        co_await handle(adapter, *event);
    }
    QLOG_INFO(kBleLibLogTarget, "central.events stopped.");
}

}  // namespace quelt::ble
