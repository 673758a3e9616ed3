#pragma once
// The fault boundary at the top of a thread, a task or a callback loop: every
// C++ exception stops there, except the forced unwind (abi::__forced_unwind)
// with which the C library ends a thread that is cancelled or exits. That one
// must pass: a handler that swallows it makes the runtime abort the process.
//
// Two spellings of the one rule, for the two kinds of boundary:
// - a plain body runs inside run_at_fault_boundary(), which hands any other
//   exception to the caller's handler (to log it or to record it);
// - a coroutine body cannot be moved into a callable without becoming another
//   coroutine, so its own `catch (...)` starts with pass_forced_unwind().
// Both may be used on any thread.

#include <cxxabi.h>

#include <exception>
#include <utility>

namespace quelt::async {

// Rethrows the exception being handled if it is the forced unwind; otherwise
// returns and the exception stays the one being handled (std::current_exception()
// still gives it). Call it only inside a catch handler.
// The forced unwind carries no object, so its handler binds a reference to
// null by design; the undefined-behaviour sanitizer's null check is off here.
__attribute__((no_sanitize("null"))) inline void pass_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

// Runs `body()`. Any exception but the forced unwind ends there: `on_fault` is
// called with the std::exception caught, or with nullptr for an exception of any
// other type, while that exception is being handled (std::current_exception()
// gives it); it must not throw itself.
template <class Body, class OnFault>
void run_at_fault_boundary(Body&& body, OnFault&& on_fault) {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        on_fault(&error);
    } catch (...) {
        pass_forced_unwind();
        on_fault(static_cast<const std::exception*>(nullptr));
    }
}

}  // namespace quelt::async
