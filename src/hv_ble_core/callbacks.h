#pragma once
// The library-side callback registry: process-wide slots through which the BLE
// code reaches the callables installed for Python, and the two state reports.
//
// Each slot is created on first use, guarded by its own read-write lock and
// never destroyed. Readers copy a shared reference under the read lock and call
// after releasing it, so no slot lock is held while a callable runs (callables
// take the Python interpreter lock). Installing replaces the callable; the old
// one is released after the write lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>

#include "hv_ble_core/link_states.h"

namespace quelt::hv_ble_core::callbacks {

// One slot holding at most one callable of type Fn.
template <class Fn>
class CallbackSlot {
public:
    // Installs `fn`; an empty std::function empties the slot.
    void set(Fn fn) {
        std::shared_ptr<const Fn> next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
        {
            std::unique_lock lock(mutex_);
            current_.swap(next);
        }
        // `next` now holds the replaced callable, released here, unlocked.
    }

    void clear() { set(Fn()); }

    // A shared reference to the stored callable, or null.
    std::shared_ptr<const Fn> get() const {
        std::shared_lock lock(mutex_);
        return current_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Fn> current_;
};

using AdapterStateCallback = std::function<void(CentralAdapterState)>;
using ConnectionStateCallback = std::function<void(std::string_view peripheral_id, ConnectionState)>;
using ReceivedDataCallback = std::function<void(std::string_view peripheral_id, std::span<const std::uint8_t> data)>;
using BatteryLevelCallback = std::function<void(std::string_view peripheral_id, std::uint8_t level)>;

CallbackSlot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK();
CallbackSlot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK();
CallbackSlot<ReceivedDataCallback>& RECEIVED_DATA_CALLBACK();
CallbackSlot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK();

// Debug record, then the connection-state callable if one is installed.
void run_connection_state_callback(std::string_view peripheral_id, ConnectionState state);

// Info record, then the adapter-state callable, or an error record when none
// is installed.
void run_adapter_state_callback(CentralAdapterState state);

}  // namespace quelt::hv_ble_core::callbacks
