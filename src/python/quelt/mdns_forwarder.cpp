#include "python/quelt/mdns_forwarder.h"

#include <cxxabi.h>

#include <memory>
#include <string>
#include <string_view>

#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/pyref.h"
#include "log/log.h"
#include "python/quelt/mdns_scan_result.h"

namespace quelt::python {
namespace {

constexpr std::string_view kTarget = "quelt_sdk::python::quelt::py_mod_quelt";

// The strong reference to the user's callable. Never released without the
// interpreter lock: a scan task or a stop on a runtime thread may drop the
// last copy.
class HeldCallable {
public:
    explicit HeldCallable(PyObject* callable) : callable_(Py_NewRef(callable)) {}
    HeldCallable(const HeldCallable&) = delete;
    HeldCallable& operator=(const HeldCallable&) = delete;
    ~HeldCallable() {
        if (auto gil = capi::try_acquire_gil()) {
            try {
                release();  // may run a finaliser: no lock of the system is held here
            } catch (abi::__forced_unwind&) {
                capi::park_ended_thread();  // ended by finalisation inside that Python code
            }
        } else {
            capi::release_later(callable_);
        }
    }

    void call(const utils::MdnsScanResult& result) const noexcept {
        auto gil = capi::try_acquire_gil();
        if (!gil) return;
        try {
            capi::PyRef argument = capi::PyRef::steal(new_mdns_scan_result(result));
            capi::PyRef returned =
                capi::PyRef::steal(capi::call_python([&] { return PyObject_CallOneArg(callable_, argument.get()); }));
            if (!returned) capi::throw_pending();
        } catch (abi::__forced_unwind&) {
            capi::park_ended_thread();  // the user's code ran while the interpreter began to finalise
        } catch (const capi::PyErrAlreadySet&) {
            const std::string rendered = capi::take_exception_text();
            QLOG_ERROR(kTarget, "Error in Python mdns callback: {}", rendered);
        } catch (const std::exception& error) {
            PyErr_Clear();
            QLOG_ERROR(kTarget, "Error in Python mdns callback: {}", error.what());
        }
    }

private:
    // Not noexcept: the forced unwind must reach the destructor's handler.
    void release() { Py_DECREF(callable_); }

    PyObject* callable_;
};

}  // namespace

utils::MdnsScanCallbackRef make_mdns_forwarder(PyObject* callable) {
    auto held = std::make_shared<const HeldCallable>(callable);
    return std::make_shared<const utils::MdnsScanCallback>(
        [held = std::move(held)](const utils::MdnsScanResult& result) { held->call(result); });
}

}  // namespace quelt::python
