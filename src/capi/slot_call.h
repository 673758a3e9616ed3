#pragma once
// Calling the callable of a PyCallbackSlot from a thread of the system, with
// every failure turned into a log record: the interpreter lock is taken only
// when a callable is stored, the arguments are built under it, a raising
// callable is logged and its exception discarded. A thread that the
// interpreter's finalisation ends inside the call is parked there (gil.h).

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>

#include "capi/callback_slot.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/pyref.h"
#include "log/log.h"

namespace quelt::capi {

// The records of a failed call, written under the caller's log target: each
// prefix is followed by the error's text.
struct SlotCallRecords {
    std::string_view target;
    std::string_view raised;        // the callable raised
    std::string_view build_failed;  // the arguments could not be built
};

// Calls the slot's callable with `make_args()`, a new tuple built with the
// interpreter lock held (null with a Python error set when it fails), then
// `after_call()`, still under the lock, once the arguments and the result
// have been released.
// `thread_state` says whether a thread of the system that has no Python thread
// state keeps the one this call gives it (see gil.h): a thread that calls over
// and over, many times a second, keeps it.
struct NothingAfterCall {
    void operator()() const noexcept {}
};

template <class MakeArgs, class AfterCall = NothingAfterCall>
void call_slot_logged(PyCallbackSlot& slot, MakeArgs&& make_args, const SlotCallRecords& records,
                      PythonThreadState thread_state = PythonThreadState::Release,
                      AfterCall&& after_call = AfterCall{}) noexcept {
    if (!slot.is_set()) return;  // nothing to call: the interpreter lock is not needed
    auto gil = try_acquire_gil(thread_state);
    if (!gil) return;
    try {
        PyRef callable = slot.load();
        if (!callable) return;
        {
            PyRef arguments = PyRef::steal(check(make_args()));
            PyRef result =
                PyRef::steal(call_python([&] { return PyObject_Call(callable.get(), arguments.get(), nullptr); }));
            if (!result) {
                const std::string rendered = take_exception_text();
                QLOG_ERROR(records.target, "{}{}", records.raised, rendered);
            }
        }
        after_call();
    } catch (abi::__forced_unwind&) {
        // The callable gave the interpreter lock up (I/O, a sleep) and the interpreter began to
        // finalise meanwhile: CPython ends this thread, which must not unwind through noexcept.
        park_ended_thread();
    } catch (const PyErrAlreadySet&) {
        const std::string rendered = take_exception_text();
        QLOG_ERROR(records.target, "{}{}", records.build_failed, rendered);
    } catch (const std::exception& error) {
        PyErr_Clear();
        QLOG_ERROR(records.target, "{}{}", records.build_failed, error.what());
    }
}

}  // namespace quelt::capi
