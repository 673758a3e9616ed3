#include "python/ble/py_mod_ble.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.h"
#include "ble/connection.h"
#include "ble/scan.h"
#include "bluez/uuid.h"
#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

constexpr auto kInitAdapter = capi::module_function("init_adapter")
    .returns("Any")
    .described_in(kBleRecords);
constexpr auto kStartScan = capi::module_function("ble_start_scan", {"with_uuids: Optional[Sequence[str]] = None"}, 0)
    .described_in(kBleRecords);
constexpr auto kStopScan = capi::module_function("ble_stop_scan")
    .described_in(kBleRecords);
constexpr auto kConnect = capi::module_function("ble_connect", {"id: str"}, 1)
    .returns("Any")
    .described_in(kBleRecords);
constexpr auto kDisconnect = capi::module_function("ble_disconnect", {"id: str"}, 1)
    .returns("Any")
    .described_in(kBleRecords);

// The interpreter lock is let go while the calling thread waits for BlueZ:
// the tasks that read BlueZ's replies forward log records and call Python
// callbacks, and both need the lock. It is taken back before the wait returns.
class ReleasedDuringWait {
public:
    async::BlockingHooks hooks() {
        return {[this] { saved_ = PyEval_SaveThread(); },
                [this] {
                    if (saved_ != nullptr) capi::restore_thread(std::exchange(saved_, nullptr));
                }};
    }

private:
    PyThreadState* saved_ = nullptr;
};

// The service filter: texts in any accepted UUID form. A text that is none
// fails the call before anything is logged or the scan flag is touched.
std::vector<bluez::Uuid> to_service_filter(PyObject* with_uuids) {
    std::vector<bluez::Uuid> uuids;
    if (capi::is_absent(with_uuids)) return uuids;
    const std::vector<std::string> texts = capi::arg("with_uuids", [&] { return capi::to_text_vec(with_uuids); });
    uuids.reserve(texts.size());
    for (const std::string& text : texts) {
        std::optional<bluez::Uuid> uuid = bluez::Uuid::parse(text);
        if (!uuid) capi::raise(PyExc_ValueError, fmt::format("argument 'with_uuids': invalid UUID: '{}'", text));
        uuids.push_back(*uuid);
    }
    return uuids;
}

PyObject* init_adapter(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        auto body = [] { return ble::init_adapter(); };
        return capi::start_awaitable(std::move(body));
    });
}

PyObject* ble_start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kStartScan>(args, nargs, kwnames);
        const std::vector<bluez::Uuid> uuids = to_service_filter(parsed[0]);
        ReleasedDuringWait released;
        // Refusals (a scan already running, no adapter, BlueZ's refusal) are the
        // domain's to log; the caller only ever gets None.
        (void)ble::start_scan_with_uuids(uuids, released.hooks());
        Py_RETURN_NONE;
    });
}

PyObject* ble_stop_scan(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        ReleasedDuringWait released;
        ble::stop_scan(released.hooks());
        Py_RETURN_NONE;
    });
}

template <asio::awaitable<void> (*Body)(std::string), const auto& Row>
PyObject* peripheral_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        std::string id = capi::arg("id", [&] { return capi::to_text(parsed[0]); });
        auto body = [id = std::move(id)] { return Body(id); };
        return capi::start_awaitable(std::move(body));
    });
}

}  // namespace

PyMethodDef init_adapter_def = capi::method_def<kInitAdapter>(init_adapter);
PyMethodDef ble_start_scan_def = capi::method_def<kStartScan>(ble_start_scan);
PyMethodDef ble_stop_scan_def = capi::method_def<kStopScan>(ble_stop_scan);
PyMethodDef ble_connect_def = capi::method_def<kConnect>(peripheral_call<ble::connect_ble, kConnect>);
PyMethodDef ble_disconnect_def = capi::method_def<kDisconnect>(peripheral_call<ble::disconnect_ble, kDisconnect>);

}  // namespace quelt::python
