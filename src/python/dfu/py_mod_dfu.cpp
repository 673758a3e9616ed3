/*
 * Exposes the firmware update to Python: two setters keep a Python callable in a shared slot and
 * install or clear the library's matching callback, and `tcp_start_dfu` and `ble_start_dfu`
 * convert their arguments and hand back an awaitable that runs the library's update body. While an
 * update runs, the library calls the state and progress forwarders here, which build an argument
 * tuple and call the stored callable with the interpreter lock, logging anything it raises. A
 * failed update body becomes an `AwaitableError` that the awaitable raises to the Python caller.
 */
#include "python/dfu/py_mod_dfu.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/no_destructor.h"
#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/callback_slot.h"
#include "capi/slot_call.h"
#include "capi/convert.h"
#include "capi/entry_row.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "dfu/ble_dfu.h"
#include "dfu/callback_slots.h"
#include "dfu/tcp_dfu.h"
#include "log/log.h"
#include "python/py_tcp_client.h"
#include "python/quelt/py_quelt_client.h"
#include "python/record_sources.h"

namespace quelt::python {

namespace {

using capi::PyRef;

// Log target under which `call_slot_logged` writes the errors of both DFU callbacks.
constexpr std::string_view kTarget = "quelt_sdk::python::dfu::py_mod_dfu";

// Holds the Python callable for state changes; the setter writes it and
// `invoke_dfu_state_py_callback` reads it, possibly on another thread.
capi::PyCallbackSlot& DFU_STATE_PY_CALLBACK() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}
// Holds the Python callable for transfer progress, shared the same way between its setter and
// `invoke_dfu_progress_py_callback`.
capi::PyCallbackSlot& DFU_PROGRESS_PY_CALLBACK() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}

// A raising callable is logged with `error_text` and the update goes on.
template <class MakeArgs>
void invoke_logged(capi::PyCallbackSlot& slot, MakeArgs&& make_args, std::string_view error_text) noexcept {
    // The same `error_text` fills both text fields, so a failure to build the arguments and a
    // raising callable are logged under one prefix.
    capi::call_slot_logged(slot, make_args, {kTarget, error_text, error_text});
}

// Turns the state into its text and passes it as the single `str` argument; `s#` takes pointer and
// length, so the text needs no terminating NUL.
void invoke_dfu_state_py_callback(dfu::DfuState state) {
    const std::string_view text = dfu::dfu_state_text(state);
    invoke_logged(
        DFU_STATE_PY_CALLBACK(),
        [&] { return Py_BuildValue("(s#)", text.data(), static_cast<Py_ssize_t>(text.size())); },
        "DFU state callback error: ");
}

// Forwards one progress report as three positional arguments.
void invoke_dfu_progress_py_callback(const dfu::DfuProgress& progress) {
    invoke_logged(
        DFU_PROGRESS_PY_CALLBACK(),
        [&] {
            // The `d` takes a double and each `K` an unsigned long long, so `pct` is widened to a
            // Python float and both byte counts become Python ints.
            return Py_BuildValue("(dKK)", static_cast<double>(progress.pct),
                                 static_cast<unsigned long long>(progress.uploaded),
                                 static_cast<unsigned long long>(progress.total));
        },
        "DFU progress callback error: ");
}

// One parameter, at most one positional; the docstring lists the state texts the callable
// receives.
constexpr auto kSetState = capi::module_function(
    "set_dfu_state_py_callback", {"func: Optional[Any]"}, 1,
    "Register a Python callback for DFU state changes.\n\n"
    "fn(state: str) with one of \"Idle\", \"Starting\", \"Transferring\", \"TransferFinished\",\n"
    "\"Rebooting\", \"Completed\", \"Error\". None clears it.")
    .described_in(kDfuRecords);
// One parameter; the callable receives three arguments: the percentage, then the uploaded and
// total counts.
constexpr auto kSetProgress = capi::module_function(
    "set_dfu_progress_py_callback", {"func: Optional[Any]"}, 1,
    "Register a Python callback for DFU transfer progress.\n\n"
    "fn(pct: float, uploaded: int, total: int). None clears it.")
    .described_in(kDfuRecords);
// Two parameters: an instance of the client type and the path of the firmware file.
constexpr auto kTcpStartDfu = capi::module_function(
    "tcp_start_dfu", {"client: QueltClient", "ota_path: str"}, 2,
    "Start a DFU update over TCP (Wi-Fi) on a connected QueltClient.\n\n"
    "ota_path is the \".ota\" firmware file. Resolves to () once the transfer is started;\n"
    "state and progress arrive through the two DFU callbacks.")
    .returns("Any")
    .described_in(kDfuRecords);
// Works on a connection already opened by `ble_connect` for the same `device_id`.
constexpr auto kBleStartDfu = capi::module_function(
    "ble_start_dfu", {"device_id: str", "ota_path: str"}, 2,
    "Start a DFU update over an existing BLE connection.\n\n"
    "device_id is the peripheral id from the scan results; the caller must already have\n"
    "awaited ble_connect(device_id), whose connection is reused. ota_path is the \".ota\"\n"
    "firmware file. Resolves to () once the update has completed; the device reboots\n"
    "afterwards.")
    .returns("Any")
    .described_in(kDfuRecords);

// Stores the callable, then fills or empties the library slot: with no Python
// callable the library slot is empty, so an update runs no forwarder at all.
PyObject* set_dfu_state_py_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSetState>(args, nargs, kwnames);
        // The slot is stored first because the next line reads `is_set()`: passing None empties
        // the slot, and the library callback is then replaced by an empty one.
        DFU_STATE_PY_CALLBACK().store(parsed[0]);
        dfu::set_dfu_state_callback(DFU_STATE_PY_CALLBACK().is_set() ? dfu::DfuStateCallback(invoke_dfu_state_py_callback)
                                                                     : dfu::DfuStateCallback());
        Py_RETURN_NONE;
    });
}

PyObject* set_dfu_progress_py_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSetProgress>(args, nargs, kwnames);
        DFU_PROGRESS_PY_CALLBACK().store(parsed[0]);
        // As for state: with an empty slot the library gets an empty callback, so a progress
        // report calls no forwarder.
        dfu::set_dfu_progress_callback(DFU_PROGRESS_PY_CALLBACK().is_set()
                                           ? dfu::DfuProgressCallback(invoke_dfu_progress_py_callback)
                                           : dfu::DfuProgressCallback());
        Py_RETURN_NONE;
    });
}

// Awaits the library's TCP update and turns its error text into an `AwaitableError` prefixed "DFU
// failed: "; the ticket is moved along so it stays held for the whole body.
asio::awaitable<void> tcp_start_dfu_or_raise(utils::TcpClientHandle client, async::TicketMutex::Ticket place,
                                             std::string ota_path) {
    auto started = co_await dfu::tcp_start_dfu_body(std::move(client), std::move(place), std::move(ota_path));
    if (!started) throw capi::AwaitableError("DFU failed: " + started.error());
}

PyObject* tcp_start_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kTcpStartDfu>(args, nargs, kwnames);
        // `capi::arg` ties a conversion failure to the named parameter; `to_instance` accepts only
        // an instance of the client type.
        PyObject* object = capi::arg("client", [&] { return capi::to_instance(parsed[0], quelt_client_type(), "QueltClient"); });
        std::string ota_path = capi::arg("ota_path", [&] { return capi::to_text(parsed[1]); });
        utils::TcpClientHandle client = client_handle_of(object);
        // The ticket is taken here, during the Python call and before the awaitable starts, so its
        // place in the client's lock order is fixed when `tcp_start_dfu` is called.
        auto place = client->lock.take_ticket();
        // A mutable lambda lets the captures be moved into the coroutine when the body runs.
        auto body = [client = std::move(client), place = std::move(place), ota_path = std::move(ota_path)]() mutable {
            return tcp_start_dfu_or_raise(std::move(client), std::move(place), std::move(ota_path));
        };
        return capi::start_awaitable(std::move(body));
    });
}

// A `Load` error means the firmware file could not be read and gets its own message; every other
// kind is reported as a failed BLE update.
asio::awaitable<void> ble_start_dfu_or_raise(std::string device_id, std::string ota_path) {
    auto ended = co_await dfu::ble_start_dfu_body(std::move(device_id), std::move(ota_path));
    if (ended) co_return;
    const dfu::BleDfuError& error = ended.error();
    if (error.kind == dfu::BleDfuError::Kind::Load) throw capi::AwaitableError("Failed to load OTA file: " + error.message);
    throw capi::AwaitableError("BLE DFU failed: " + error.message);
}

PyObject* ble_start_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kBleStartDfu>(args, nargs, kwnames);
        std::string device_id = capi::arg("device_id", [&] { return capi::to_text(parsed[0]); });
        std::string ota_path = capi::arg("ota_path", [&] { return capi::to_text(parsed[1]); });
        // Unlike the TCP path, no client lock or ticket is taken; the connection is found through
        // `device_id` alone.
        auto body = [device_id = std::move(device_id), ota_path = std::move(ota_path)]() mutable {
            return ble_start_dfu_or_raise(std::move(device_id), std::move(ota_path));
        };
        return capi::start_awaitable(std::move(body));
    });
}

}  // namespace

// Method tables for the module, declared in the header and filled from the descriptions above.
PyMethodDef set_dfu_state_py_callback_def = capi::method_def<kSetState>(set_dfu_state_py_callback);
PyMethodDef set_dfu_progress_py_callback_def = capi::method_def<kSetProgress>(set_dfu_progress_py_callback);
PyMethodDef tcp_start_dfu_def = capi::method_def<kTcpStartDfu>(tcp_start_dfu);
PyMethodDef ble_start_dfu_def = capi::method_def<kBleStartDfu>(ble_start_dfu);

}  // namespace quelt::python
