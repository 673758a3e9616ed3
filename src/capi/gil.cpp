#include "capi/gil.h"

#include <cxxabi.h>

#include <chrono>
#include <thread>

#include "capi/pyref.h"

namespace quelt::capi {
namespace {

// The thread was ended by the interpreter's finalisation: it stays here until
// the process exits. See gil.h for why it is not unwound further.
[[noreturn]] void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void park_ended_thread() noexcept { park_for_good(); }

// Py_IsFinalizing became public in 3.13, which dropped the private name.
#if PY_VERSION_HEX >= 0x030D0000
bool interpreter_alive() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }
#else
bool interpreter_alive() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }
#endif

// Not noexcept itself: the forced unwind must reach the handler below, and a
// noexcept boundary on the way would terminate first.
static PyGILState_STATE ensure_gil_or_unwind() { return PyGILState_Ensure(); }
static void restore_thread_or_unwind(PyThreadState* state) { PyEval_RestoreThread(state); }

PyGILState_STATE ensure_gil() noexcept {
    try {
        return ensure_gil_or_unwind();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

void restore_thread(PyThreadState* state) noexcept {
    try {
        restore_thread_or_unwind(state);
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

namespace {

// A thread keeps its Python thread state by holding one extra count of
// CPython's per-thread lock nesting: PyGILState_Release deletes the thread
// state only when that count drops to zero, and otherwise just gives the lock
// up. The extra count is given back when the thread exits.
struct KeptThreadState {
    PyThreadState* state = nullptr;

    ~KeptThreadState() {
        // During or after finalisation the interpreter deletes the thread state
        // itself, and it must not be touched any more.
        if (state == nullptr || !interpreter_alive()) return;
        if (PyGILState_GetThisThreadState() != state) return;
        PyGILState_STATE outer = ensure_gil();
        PyGILState_Release(PyGILState_LOCKED);  // the extra count
        PyGILState_Release(outer);              // the last one: deletes the thread state, gives the lock up
    }
};

thread_local KeptThreadState t_kept_thread_state;

// Takes the lock; with Keep, a thread state that taking it creates is kept.
PyGILState_STATE ensure_gil_for(PythonThreadState thread_state) noexcept {
    // Only a thread state that taking the lock creates is kept: a thread that
    // had one already (a Python thread) keeps it anyway, by its own means.
    const bool keep = thread_state == PythonThreadState::Keep && t_kept_thread_state.state == nullptr &&
                      PyGILState_GetThisThreadState() == nullptr;
    PyGILState_STATE state = ensure_gil();
    if (keep) {
        // The lock is held here, so this only counts one nesting level more.
        (void)PyGILState_Ensure();
        t_kept_thread_state.state = PyGILState_GetThisThreadState();
    }
    return state;
}

}  // namespace

GilGuard::GilGuard(PythonThreadState thread_state) noexcept : state_(ensure_gil_for(thread_state)) {
    drain_pending_releases();
}

GilGuard::~GilGuard() { PyGILState_Release(state_); }

std::optional<GilGuard> try_acquire_gil(PythonThreadState thread_state) noexcept {
    if (!interpreter_alive()) return std::nullopt;
    return std::optional<GilGuard>(std::in_place, thread_state);
}

}  // namespace quelt::capi
