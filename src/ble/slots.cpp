/*
 * Holds the process-wide BLE statics, each a function-local object that is never destroyed, and
 * the adapter slot. The slot's generation counter orders concurrent initialisations:
 * begin_adapter_change hands out increasing numbers, and store_central_adapter accepts only the
 * newest one.
 */
#include "ble/slots.h"

#include <mutex>
#include <utility>

#include "base/no_destructor.h"

namespace quelt::ble {
namespace {

// CENTRAL_ADAPTER: the adapter in use and its listener task.
struct CentralAdapterSlot {
    std::mutex mutex;
    std::optional<bluez::Adapter> adapter;
    async::TaskHandle<void> listener;
    // Example: initialisation A takes 1 and B takes 2. A's store with 1 then fails even if it runs
    // before B's, so only B's adapter and listener are kept.
    std::uint64_t generation = 0;  // of the last initialisation that began
};

CentralAdapterSlot& CENTRAL_ADAPTER() {
    static auto& slot = base::no_destructor<CentralAdapterSlot>();
    return slot;
}

}  // namespace

hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>& DEVICE_DISCOVERED_CALLBACK() {
    static auto& slot = base::no_destructor<hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>>();
    return slot;
}

hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>& SCAN_RESULT_CALLBACK() {
    static auto& slot = base::no_destructor<hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>>();
    return slot;
}

hv_ble_core::callbacks::CallbackSlot<DeviceInfoCallback>& DEVICE_INFO_CALLBACK() {
    static auto& slot = base::no_destructor<hv_ble_core::callbacks::CallbackSlot<DeviceInfoCallback>>();
    return slot;
}

ScanState& SCAN_STATE() {
    static auto& state = base::no_destructor<ScanState>();
    return state;
}

std::optional<bluez::Adapter> central_adapter() {
    CentralAdapterSlot& slot = CENTRAL_ADAPTER();
    std::lock_guard lock(slot.mutex);
    // The adapter is copied under the lock, so the caller uses it without holding the lock.
    return slot.adapter;
}

std::uint64_t begin_adapter_change() {
    CentralAdapterSlot& slot = CENTRAL_ADAPTER();
    std::lock_guard lock(slot.mutex);
    return ++slot.generation;
}

bool store_central_adapter(std::uint64_t generation, bluez::Adapter adapter, async::TaskHandle<void> listener) {
    CentralAdapterSlot& slot = CENTRAL_ADAPTER();
    // These are declared outside the locked scope so that the displaced adapter and listener
    // handle are destroyed only at return, with the mutex already released.
    std::optional<bluez::Adapter> replaced;
    async::TaskHandle<void> old_listener;
    bool stored = false;
    {
        std::lock_guard lock(slot.mutex);
        if (generation == slot.generation) {
            replaced = std::exchange(slot.adapter, std::move(adapter));
            old_listener = std::exchange(slot.listener, std::move(listener));
            stored = true;
        }
    }
    // Effects after unlocking: the aborted task and the old handles unwind elsewhere.
    if (stored) {
        if (old_listener.valid()) old_listener.abort();
    } else if (listener.valid()) {
        listener.abort();
    }
    return stored;
}

}  // namespace quelt::ble
