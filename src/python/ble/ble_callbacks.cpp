#include "python/ble/ble_callbacks.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/no_destructor.h"
#include "ble/records.h"
#include "ble/slots.h"
#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/callback_slot.h"
#include "capi/slot_call.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "hv_ble_core/callbacks.h"
#include "log/log.h"
#include "python/ble/ble_records.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

using capi::PyRef;
namespace registry = hv_ble_core::callbacks;

constexpr std::string_view kTarget = "quelt_sdk::python::ble::py_mod_ble";

// The Python slots, one per setter, kept until the process ends.
enum class Kind { ScanResult, DeviceDiscovered, AdapterState, ConnectionState, BatteryLevel, ReceivedData, DeviceInfo };

template <Kind K>
capi::PyCallbackSlot& py_slot() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}

// Calls the callable of `slot` with the tuple `make_args()` builds. An empty
// slot drops the event without a record; a failed build or a raising call is
// logged and dropped.
template <class MakeArgs>
void forward(capi::PyCallbackSlot& slot, MakeArgs&& make_args) noexcept {
    capi::call_slot_logged(slot, make_args, {kTarget, "Error calling callback: ", "Error calling callback: "});
}

PyObject* id_text(std::string_view id) {
    return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
}

// (id, object): the id first, then `second`, whose reference the tuple takes.
PyObject* id_and(std::string_view id, PyObject* second) {
    PyRef owned = PyRef::steal(capi::check(second));
    PyRef text = PyRef::steal(capi::check(id_text(id)));
    return PyTuple_Pack(2, text.get(), owned.get());
}

// The forwarders: stateless, so any number may be installed in turn.
void forward_scan_result(const ble::ScanResult& result) {
    forward(py_slot<Kind::ScanResult>(), [&] { return id_and(result.id, new_scan_result(result)); });
}
void forward_device_discovered(const ble::ScanResult& result) {
    forward(py_slot<Kind::DeviceDiscovered>(), [&] { return id_and(result.id, new_scan_result(result)); });
}
void forward_device_info(std::string_view id, const ble::BLEDeviceInfo& info) {
    forward(py_slot<Kind::DeviceInfo>(), [&] { return id_and(id, new_ble_device_info(info)); });
}
void forward_adapter_state(hv_ble_core::CentralAdapterState state) {
    forward(py_slot<Kind::AdapterState>(), [&] { return Py_BuildValue("(i)", static_cast<int>(state)); });
}
void forward_connection_state(std::string_view id, hv_ble_core::ConnectionState state) {
    forward(py_slot<Kind::ConnectionState>(),
            [&] { return id_and(id, PyLong_FromLong(static_cast<long>(state))); });
}
void forward_battery_level(std::string_view id, std::uint8_t level) {
    forward(py_slot<Kind::BatteryLevel>(), [&] { return id_and(id, PyLong_FromUnsignedLong(level)); });
}
void forward_received_data(std::string_view id, std::span<const std::uint8_t> data) {
    forward(py_slot<Kind::ReceivedData>(), [&] {
        return id_and(id, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<Py_ssize_t>(data.size())));
    });
}

// What a setter called with None leaves in a registry slot: a forwarder that
// drops its arguments. The registry's slots are thus never empty again once
// their setter has run, so its "not set" record stops.
template <class Fn>
struct Ignoring;
template <class R, class... Args>
struct Ignoring<std::function<R(Args...)>> {
    static std::function<R(Args...)> make() {
        return [](Args...) {};
    }
};

// Stores the callable, then updates the library slot. The interpreter lock,
// held by every setter, orders concurrent setters, and the callable replaced
// is released by the Python slot with that lock held.
template <Kind K, auto& LibrarySlot, auto Forwarder, bool EmptyOnNone, const auto& Row>
PyObject* set_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        PyObject* func = parsed[0];
        py_slot<K>().store(func);
        auto& library = LibrarySlot();
        using Fn = std::remove_cvref_t<decltype(*library.get())>;
        if (func != Py_None) {
            library.set(Fn(Forwarder));
        } else if constexpr (EmptyOnNone) {
            library.clear();
        } else {
            library.set(Ignoring<Fn>::make());
        }
        Py_RETURN_NONE;
    });
}

constexpr auto kSetAdapterState = capi::module_function("set_adapter_state_callback", {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);
constexpr auto kSetDeviceDiscovered = capi::module_function("set_device_discovered_callback",
    {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);
constexpr auto kSetScanResult = capi::module_function("set_scan_result_callback", {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);
constexpr auto kSetConnectionState = capi::module_function("set_connection_state_callback", {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);
constexpr auto kSetReceivedData = capi::module_function("set_received_data_callback", {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);
constexpr auto kSetBatteryLevel = capi::module_function("set_battery_level_callback", {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);
constexpr auto kSetDeviceInfo = capi::module_function("set_device_info_callback", {"func: Optional[Any]"}, 1)
    .described_in(kBleRecords);

}  // namespace

PyMethodDef set_adapter_state_callback_def = capi::method_def<kSetAdapterState>(
    set_callback<Kind::AdapterState, registry::ADAPTER_STATE_CALLBACK, forward_adapter_state, false, kSetAdapterState>);
PyMethodDef set_device_discovered_callback_def = capi::method_def<kSetDeviceDiscovered>(
    set_callback<Kind::DeviceDiscovered, ble::DEVICE_DISCOVERED_CALLBACK, forward_device_discovered, true,
                 kSetDeviceDiscovered>);
PyMethodDef set_scan_result_callback_def = capi::method_def<kSetScanResult>(
    set_callback<Kind::ScanResult, ble::SCAN_RESULT_CALLBACK, forward_scan_result, true, kSetScanResult>);
PyMethodDef set_connection_state_callback_def = capi::method_def<kSetConnectionState>(
    set_callback<Kind::ConnectionState, registry::CONNECTION_STATE_CALLBACK, forward_connection_state, false,
                 kSetConnectionState>);
PyMethodDef set_received_data_callback_def = capi::method_def<kSetReceivedData>(
    set_callback<Kind::ReceivedData, registry::RECEIVED_DATA_CALLBACK, forward_received_data, false, kSetReceivedData>);
PyMethodDef set_battery_level_callback_def = capi::method_def<kSetBatteryLevel>(
    set_callback<Kind::BatteryLevel, registry::BATTERY_LEVEL_CALLBACK, forward_battery_level, false, kSetBatteryLevel>);
PyMethodDef set_device_info_callback_def = capi::method_def<kSetDeviceInfo>(
    set_callback<Kind::DeviceInfo, ble::DEVICE_INFO_CALLBACK, forward_device_info, true, kSetDeviceInfo>);

}  // namespace quelt::python
