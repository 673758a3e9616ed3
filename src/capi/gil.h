#pragma once
// The interpreter lock, as seen from threads the system owns.
//
// Background threads never take the lock while the interpreter is finalising:
// CPython ends such threads in a way C++ cannot survive, so the record or call
// is dropped instead (try_acquire_gil returns nothing).

#include <Python.h>

#include <optional>
#include <utility>

namespace quelt::capi {

// True while the interpreter can still run Python code for a new thread.
bool interpreter_alive() noexcept;

// Holds the interpreter lock for its lifetime (re-entrant on a thread that
// already holds it). Releases queued references after acquiring.
class GilGuard {
public:
    GilGuard() noexcept;
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// Acquires the lock unless the interpreter is finalising (or gone).
std::optional<GilGuard> try_acquire_gil() noexcept;

// Runs `wait` with the interpreter lock released, and takes it back before
// returning or rethrowing. The calling thread must hold the lock.
template <class Wait>
decltype(auto) without_gil(Wait&& wait) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { PyEval_RestoreThread(state); }
    } reacquire{PyEval_SaveThread()};
    return std::forward<Wait>(wait)();
}

}  // namespace quelt::capi
