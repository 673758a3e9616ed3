/*
 * Initialises the central adapter and starts or stops discovery. init_adapter connects to BlueZ
 * and logs the adapters. It then spawns a listener on the first adapter's event stream and hands
 * both to store_central_adapter under the generation it took at the start. Scan start and stop
 * share SCAN_STATE's flag: start claims it with an atomic exchange and releases it on any failure,
 * and stop releases it after asking BlueZ to stop discovery.
 */
#include "ble/scan.h"

#include "ble/central_listener.h"
#include "ble/lib_log_target.h"
#include "ble/records.h"
#include "ble/slots.h"
#include "bluez/central.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::ble {
namespace {

constexpr const char* SCAN_ALREADY_RUNNING = "Scan already running.";
constexpr const char* ADAPTER_NOT_INITIALIZED = "BLE adapter not initialized. Call ble_init_adapter() first.";

// Fetches a description for a record; nullopt fails the initialisation.
std::optional<std::string> describe(const bluez::Adapter& adapter) {
    bluez::Result<std::string> text = adapter.describe();
    if (!text) return std::nullopt;
    return quoted(*text);
}

}  // namespace

asio::awaitable<void> init_adapter() {
    // The generation is taken before any await, so an initialisation that begins later makes this
    // one's store fail even if this one finishes first.
    const std::uint64_t generation = begin_adapter_change();
    bluez::Result<bluez::Central> central = co_await bluez::Central::connect();
    if (!central) co_return;
    std::vector<bluez::Adapter> adapters = central->adapters();
    // "No Bluetooth adapters found.": the failure ends here, as every other one, without a record.
    if (adapters.empty()) co_return;
    const bluez::Adapter& first = adapters.front();
    if (log::enabled(log::Level::Info, kBleLibLogTarget)) {
        // A description failure ends the initialisation only when Info records are enabled; with
        // Info off the description is never fetched.
        std::optional<std::string> text = describe(first);
        if (!text) co_return;
        QLOG_INFO(kBleLibLogTarget, "Using adapter: {}", *text);
    }
    for (std::size_t i = 1; i < adapters.size(); ++i) {
        // The level is checked on each pass, so with Debug off the other adapters are neither
        // described nor able to fail the initialisation.
        if (!log::enabled(log::Level::Debug, kBleLibLogTarget)) break;
        std::optional<std::string> text = describe(adapters[i]);
        if (!text) co_return;
        QLOG_DEBUG(kBleLibLogTarget, "Other adapter: {}", *text);
    }

    QLOG_INFO(kBleLibLogTarget, "Central adapter initialized.");
    // The stream opens before the listener starts, so no event in between is lost.
    bluez::EventStream events = adapters.front().events();
    // The body captures the adapter and the stream by value, so the spawned listener still holds
    // them after this coroutine ends.
    auto body = [adapter = first, events]() mutable { return central_event_listener(adapter, events); };
    async::TaskHandle<void> listener = hv_ble_core::runtime::spawn_with_handle(std::move(body));
    // The returned flag is ignored: when a newer initialisation has begun, the store aborts this
    // listener itself.
    store_central_adapter(generation, first, std::move(listener));
}

base::Expected<void, std::string> start_scan_with_uuids(const std::vector<bluez::Uuid>& uuids,
                                                        const async::BlockingHooks& hooks) {
    QLOG_INFO(kBleLibLogTarget, "start_scan_with_uuids: {}", bluez::debug_string(uuids));
    ScanState& state = SCAN_STATE();
    // The exchange returns the earlier value. A second start while a scan runs therefore sees true
    // and fails, leaving the running scan's flag set.
    if (state.is_scanning.exchange(true)) return base::unexpected(std::string(SCAN_ALREADY_RUNNING));

    std::optional<bluez::Adapter> adapter = central_adapter();
    if (!adapter) {
        // A flag left set here would refuse every later start until a stop.
        state.is_scanning.store(false);
        QLOG_WARN(kBleLibLogTarget, "{}", ADAPTER_NOT_INITIALIZED);
        return base::unexpected(std::string(ADAPTER_NOT_INITIALIZED));
    }
    bluez::Result<void> started = hv_ble_core::runtime::block_on(adapter->start_discovery(uuids), hooks);
    // An in-progress error means discovery is already running, so the flag stays set and the start
    // reports success.
    if (!started && !bluez::is_in_progress(started.error())) {
        state.is_scanning.store(false);
        std::string text = dbus::to_string(started.error());
        QLOG_WARN(kBleLibLogTarget, "Failed to start scan: {}", text);
        return base::unexpected(std::move(text));
    }
    return {};
}

void stop_scan(const async::BlockingHooks& hooks) {
    QLOG_INFO(kBleLibLogTarget, "stop_scan");
    SCAN_RESULT_CALLBACK().clear();
    DEVICE_DISCOVERED_CALLBACK().clear();
    ScanState& state = SCAN_STATE();
    if (!state.is_scanning.load()) return;
    std::optional<bluez::Adapter> adapter = central_adapter();
    if (adapter) {
        // BlueZ's answer changes nothing here: the scan counts as stopped either way.
        (void)hv_ble_core::runtime::block_on(adapter->stop_discovery(), hooks);
    }
    state.is_scanning.store(false);
}

}  // namespace quelt::ble
