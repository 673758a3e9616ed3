#pragma once
// The process-wide state of the BLE link: the adapter in use with its event
// listener, the scanning flag, and the three callback slots the scan and the
// connection setup report through.
//
// Each static is created on first use and never destroyed. The callback slots
// hold domain callables (the Python layer installs forwarders); readers take a
// shared reference under the slot's lock and call after releasing it, because
// the callables take the interpreter lock and the setters take the slot locks
// while holding it. The adapter slot's lock only guards a copy or a swap.

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "async/task.h"
#include "ble/records.h"
#include "bluez/central.h"
#include "hv_ble_core/callbacks.h"

namespace quelt::ble {

using ScanResultCallback = std::function<void(const ScanResult&)>;
using DeviceInfoCallback = std::function<void(std::string_view peripheral_id, const BLEDeviceInfo&)>;

hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>& DEVICE_DISCOVERED_CALLBACK();
hv_ble_core::callbacks::CallbackSlot<ScanResultCallback>& SCAN_RESULT_CALLBACK();
hv_ble_core::callbacks::CallbackSlot<DeviceInfoCallback>& DEVICE_INFO_CALLBACK();

// Whether a scan was started and not stopped. The start's test-and-set and the
// stop's reset need atomicity only; the listener merely reads it.
struct ScanState {
    std::atomic<bool> is_scanning{false};
};
ScanState& SCAN_STATE();

// A copy of the adapter in use, or nullopt before the first successful initialisation.
std::optional<bluez::Adapter> central_adapter();

// Makes `adapter` the one in use and `listener` its only event listener. The
// adapter and listener stored before are replaced; the old listener is aborted
// (so no event reaches a callback twice). Returns false, and aborts
// `listener`, when another initialisation stored its adapter after `generation`
// was taken.
std::uint64_t begin_adapter_change();
bool store_central_adapter(std::uint64_t generation, bluez::Adapter adapter, async::TaskHandle<void> listener);

}  // namespace quelt::ble
