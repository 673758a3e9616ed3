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

bool interpreter_alive() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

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

GilGuard::GilGuard() noexcept : state_(ensure_gil()) { drain_pending_releases(); }

GilGuard::~GilGuard() { PyGILState_Release(state_); }

std::optional<GilGuard> try_acquire_gil() noexcept {
    if (!interpreter_alive()) return std::nullopt;
    return std::optional<GilGuard>(std::in_place);
}

}  // namespace quelt::capi
