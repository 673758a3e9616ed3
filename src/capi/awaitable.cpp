#include "capi/awaitable.h"

#include <cxxabi.h>

#include <atomic>
#include <mutex>

#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "log/log.h"

namespace quelt::capi {
namespace detail {

struct PendingFuture {
    PyObject* loop = nullptr;     // strong references, released with the lock held
    PyObject* future = nullptr;
    PyObject* context = nullptr;  // the caller's copied context variables
    std::mutex abort_mutex;
    async::AbortHandle abort;
    std::atomic<bool> abort_requested{false};

    void release_references() noexcept {
        for (PyObject** slot : {&loop, &future, &context}) {
            release_later(*slot);
            *slot = nullptr;
        }
    }
    ~PendingFuture() { release_references(); }
};

namespace {

constexpr std::string_view kTarget = "quelt_sdk::capi::awaitable";

// Looked up once per process, under the interpreter lock; kept for the process.
struct AsyncioFunctions {
    PyObject* get_running_loop;
    PyObject* copy_context;
};

AsyncioFunctions& asyncio_functions() {
    static AsyncioFunctions* functions = nullptr;
    if (functions == nullptr) {
        PyRef asyncio = PyRef::steal(check(PyImport_ImportModule("asyncio")));
        PyRef contextvars = PyRef::steal(check(PyImport_ImportModule("contextvars")));
        PyObject* get_running_loop = check(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
        PyObject* copy_context = check(PyObject_GetAttrString(contextvars.get(), "copy_context"));
        functions = new AsyncioFunctions{get_running_loop, copy_context};
    }
    return *functions;
}

void destroy_pending_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<PendingFuture>*>(PyCapsule_GetPointer(capsule, "quelt.pending_future"));
}

// Done-callback of every future: a cancelled future aborts its body.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    auto* pending = static_cast<std::shared_ptr<PendingFuture>*>(PyCapsule_GetPointer(capsule, "quelt.pending_future"));
    if (pending == nullptr) return nullptr;
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) {
        (*pending)->abort_requested.store(true, std::memory_order_release);
        async::AbortHandle abort;
        {
            std::lock_guard lock((*pending)->abort_mutex);
            abort = (*pending)->abort;
        }
        abort.abort();
    }
    Py_RETURN_NONE;
}

PyMethodDef g_on_future_done = {"_quelt_future_done", on_future_done, METH_O, nullptr};

// Posted to the loop: completes the future unless it was cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_quelt_complete_future takes 3 arguments");
        return nullptr;
    }
    PyObject* future = args[0];
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) Py_RETURN_NONE;
    const bool is_error = args[1] == Py_True;
    PyRef method = PyRef::steal(PyUnicode_FromString(is_error ? "set_exception" : "set_result"));
    if (!method) return nullptr;
    return PyObject_CallMethodOneArg(future, method.get(), args[2]);
}

PyMethodDef g_complete_future = {"_quelt_complete_future", fastcall(complete_future), METH_FASTCALL, nullptr};

PyObject* complete_function() {
    static PyObject* function = nullptr;
    if (function == nullptr) function = check(PyCFunction_New(&g_complete_future, nullptr));
    return function;
}

bool loop_closed(PyObject* loop) {
    PyRef closed = PyRef::steal(check(PyObject_CallMethod(loop, "is_closed", nullptr)));
    return closed.get() == Py_True;
}

// Asks with the caller's exception set aside, and puts it back.
bool closed_meanwhile(PyObject* loop) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool closed = false;
    try {
        closed = loop_closed(loop);
    } catch (const PyErrAlreadySet&) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    return closed;
}

bool future_cancelled(PyObject* future) {
    PyRef cancelled = PyRef::steal(check(PyObject_CallMethod(future, "cancelled", nullptr)));
    return cancelled.get() == Py_True;
}

// Builds (is_error, payload) for an outcome; throws PyErrAlreadySet or a C++
// exception for a conversion that failed (treated as a fault by the caller).
std::pair<bool, PyRef> payload_of(BodyOutcome& outcome) {
    switch (outcome.kind) {
        case BodyOutcome::Kind::Value:
            return {false, PyRef::steal(check(outcome.make_value()))};
        case BodyOutcome::Kind::Error:
            return {true, PyRef::steal(check(PyObject_CallFunction(PyExc_RuntimeError, "s#", outcome.text.data(),
                                                                   static_cast<Py_ssize_t>(outcome.text.size()))))};
        case BodyOutcome::Kind::Fault:
        case BodyOutcome::Kind::Cancelled:
            break;
    }
    const std::string text = async_panic_text(outcome.text);
    PyObject* type = async_panic_exception_type();
    if (type == nullptr) throw_pending();
    return {true, PyRef::steal(check(PyObject_CallFunction(type, "s#", text.data(), static_cast<Py_ssize_t>(text.size()))))};
}

}  // namespace

std::shared_ptr<PendingFuture> create_pending_future() {
    AsyncioFunctions& functions = asyncio_functions();
    PyRef loop = PyRef::steal(check(PyObject_CallNoArgs(functions.get_running_loop)));
    PyRef context = PyRef::steal(check(PyObject_CallNoArgs(functions.copy_context)));
    PyRef future = PyRef::steal(check(PyObject_CallMethod(loop.get(), "create_future", nullptr)));

    auto pending = std::make_shared<PendingFuture>();
    auto* holder = new std::shared_ptr<PendingFuture>(pending);
    PyRef capsule = PyRef::steal(PyCapsule_New(holder, "quelt.pending_future", destroy_pending_capsule));
    if (!capsule) {
        delete holder;
        throw_pending();
    }
    PyRef callback = PyRef::steal(check(PyCFunction_New(&g_on_future_done, capsule.get())));
    PyRef method = PyRef::steal(check(PyUnicode_FromString("add_done_callback")));
    PyRef added = PyRef::steal(check(PyObject_CallMethodOneArg(future.get(), method.get(), callback.get())));
    pending->loop = loop.release();
    pending->future = future.release();
    pending->context = context.release();
    return pending;
}

void set_abort(PendingFuture& pending, async::AbortHandle abort) {
    std::lock_guard lock(pending.abort_mutex);
    pending.abort = std::move(abort);
}

bool abort_requested(PendingFuture& pending) { return pending.abort_requested.load(std::memory_order_acquire); }

PyObject* future_of(PendingFuture& pending) { return Py_NewRef(pending.future); }

void deliver(const std::shared_ptr<PendingFuture>& pending, BodyOutcome outcome) noexcept {
    // The runtime's workers deliver outcome after outcome: each keeps its Python
    // thread state, instead of building and deleting one per awaitable.
    auto gil = try_acquire_gil(PythonThreadState::Keep);
    if (!gil) return;  // the interpreter is going away: nothing can be delivered
    PyObject* saved_type;
    PyObject* saved_value;
    PyObject* saved_traceback;
    PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
    try {
        if (outcome.kind != BodyOutcome::Kind::Cancelled && !future_cancelled(pending->future)) {
            std::pair<bool, PyRef> payload;
            try {
                payload = payload_of(outcome);
            } catch (const PyErrAlreadySet&) {
                BodyOutcome fault{BodyOutcome::Kind::Fault, {}, take_exception_text()};
                payload = payload_of(fault);
            } catch (const std::exception& error) {
                BodyOutcome fault{BodyOutcome::Kind::Fault, {}, error.what()};
                payload = payload_of(fault);
            }
            if (loop_closed(pending->loop)) {
                // The program ended its loop without awaiting this result: nobody can receive it.
                QLOG_DEBUG(kTarget, "awaitable outcome dropped: its event loop is closed");
            } else {
                // The loop's thread-safe call gives the lock up and takes it back.
                PyRef posted = PyRef::steal(call_python([&] {
                    return PyObject_CallMethod(pending->loop, "call_soon_threadsafe", "OOOO", complete_function(),
                                               pending->future, payload.first ? Py_True : Py_False,
                                               payload.second.get());
                }));
                if (!posted) throw_pending();
            }
        }
    } catch (abi::__forced_unwind&) {
        // Ended by finalisation inside a Python call (the loop's thread-safe call gives the lock
        // up and takes it back): nobody waits for the outcome any more.
        park_ended_thread();
    } catch (const PyErrAlreadySet&) {
        // The outcome is dropped. A loop that closed meanwhile is the program's choice, not a fault.
        if (closed_meanwhile(pending->loop)) {
            const std::string text = take_exception_text();
            QLOG_DEBUG(kTarget, "awaitable outcome dropped: {}", text);
        } else {
            PyErr_Print();
        }
    } catch (...) {
        PyErr_Clear();
    }
    pending->release_references();
    drain_pending_releases();
    PyErr_Restore(saved_type, saved_value, saved_traceback);
}

}  // namespace detail

PyObject* unit_result() { return check(PyTuple_New(0)); }

}  // namespace quelt::capi
