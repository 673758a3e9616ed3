#pragma once
// The interpreter lock, as seen from threads the system owns.
//
// Background threads never start waiting for the lock while the interpreter is
// finalising (try_acquire_gil returns nothing; the record or call is dropped).
//
// That check cannot close the window: a thread that passed it may still be
// waiting when finalisation begins, and CPython then ends it by unwinding it
// (pthread_exit). Such an unwind cannot cross the frames that stand above many
// of our lock calls: a coroutine frame (the promise keeps the exception and the
// process aborts with "exception not rethrown"), a noexcept frame (terminate),
// or a catch-all. So every call here that takes the lock catches that unwind at
// the lock call itself and parks the thread for the rest of the process: the
// process is exiting, nothing waits for the thread, and it holds no lock of the
// system (none may be held while the interpreter lock is taken). Code that takes
// the interpreter lock does so only through this header, and gets the rule for free.

#include <Python.h>

#include <cxxabi.h>

#include <optional>
#include <utility>

namespace quelt::capi {

// True while the interpreter can still run Python code for a new thread.
bool interpreter_alive() noexcept;

// PyGILState_Ensure, or a thread parked for good when CPython ends it.
PyGILState_STATE ensure_gil() noexcept;
// PyEval_RestoreThread, or a thread parked for good when CPython ends it.
void restore_thread(PyThreadState* state) noexcept;

// What becomes of the Python thread state that taking the lock gives a thread
// of the system which has none.
//   Release: it is deleted when the lock is given back, as CPython does it.
//   Keep: the thread keeps it until the thread exits (then it is deleted, unless
//     the interpreter is finalising or gone: finalisation deletes it itself).
//     Building and deleting one costs far more than the lock itself (CPython
//     maps a fresh frame stack for it and unmaps it again, and the unmapping
//     interrupts every CPU that runs a thread of the process), so threads that
//     take the lock over and over keep theirs. Python code run on such a thread
//     sees the same thread state each time (its context variables and
//     threading.local data persist), as on a thread that Python started.
enum class PythonThreadState { Release, Keep };

// Holds the interpreter lock for its lifetime (re-entrant on a thread that
// already holds it). Releases queued references after acquiring.
class GilGuard {
public:
    explicit GilGuard(PythonThreadState thread_state = PythonThreadState::Release) noexcept;
    ~GilGuard();
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// Parks the calling thread for the rest of the process. For frames that run
// Python code on a thread of the system and cannot let CPython's unwind pass
// (a noexcept function, a catch-all): Python code gives the lock up now and
// then and takes it back inside the interpreter, where finalisation ends the
// thread just as at the lock calls above. Catch abi::__forced_unwind there
// and call this.
[[noreturn]] void park_ended_thread() noexcept;

// Runs `call`, a CPython call that runs Python code (a user callback, a logging
// handler, the loop's thread-safe call), on a thread of the system that holds
// the lock. Such code may give the lock up and take it back; when finalisation
// ends the thread there, the thread is parked at once, inside this frame:
// unwinding further would run our destructors, which release Python objects,
// without the lock. `call` itself must own no Python reference.
template <class Call>
decltype(auto) call_python(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
        park_ended_thread();
    }
}

// Acquires the lock unless the interpreter is finalising (or gone).
std::optional<GilGuard> try_acquire_gil(PythonThreadState thread_state = PythonThreadState::Release) noexcept;

// Runs `wait` with the interpreter lock released, and takes it back before
// returning or rethrowing. The calling thread must hold the lock.
template <class Wait>
decltype(auto) without_gil(Wait&& wait) {
    struct Reacquire {
        PyThreadState* state;
        ~Reacquire() { restore_thread(state); }
    } reacquire{PyEval_SaveThread()};
    return std::forward<Wait>(wait)();
}

}  // namespace quelt::capi
