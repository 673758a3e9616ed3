/*
 * Holds the four process-wide callback slots, each built on first use and never destroyed, and the
 * two reporters that log a state change and then pass it to the installed callable.
 */
#include "hv_ble_core/callbacks.h"

#include "base/no_destructor.h"
#include "log/log.h"

namespace quelt::hv_ble_core::callbacks {
namespace {
constexpr std::string_view kTarget = "hv_ble_core::callbacks";
}

CallbackSlot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK() {
    static auto& slot = base::no_destructor<CallbackSlot<AdapterStateCallback>>();
    return slot;
}

CallbackSlot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK() {
    static auto& slot = base::no_destructor<CallbackSlot<ConnectionStateCallback>>();
    return slot;
}

CallbackSlot<ReceivedDataCallback>& RECEIVED_DATA_CALLBACK() {
    static auto& slot = base::no_destructor<CallbackSlot<ReceivedDataCallback>>();
    return slot;
}

CallbackSlot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK() {
    static auto& slot = base::no_destructor<CallbackSlot<BatteryLevelCallback>>();
    return slot;
}

void run_connection_state_callback(std::string_view peripheral_id, ConnectionState state) {
    QLOG_DEBUG(kTarget, "run_connection_state_callback: {}, {}", peripheral_id, state);
    // get() hands back a shared copy, so the callable outlives a set() that replaces it mid-call
    // and runs with no slot lock held; an empty slot skips the call silently.
    if (auto callback = CONNECTION_STATE_CALLBACK().get()) (*callback)(peripheral_id, state);
}

void run_adapter_state_callback(CentralAdapterState state) {
    QLOG_INFO(kTarget, "run_adapter_state_callback: {}", state);
    if (auto callback = ADAPTER_STATE_CALLBACK().get()) {
        (*callback)(state);
    } else {
        QLOG_ERROR(kTarget, "Adapter state callback is not set");
    }
}

}  // namespace quelt::hv_ble_core::callbacks
