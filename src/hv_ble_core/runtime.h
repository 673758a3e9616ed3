#pragma once
// The process's shared runtime, used by the TCP link as well as by BLE (the
// folder is hv_ble_core, the name this module has in the package's layout and
// in the log target hv_ble_core::callbacks): `RUNTIME` and the placement helpers.
//
// Each helper uses the runtime the calling thread already belongs to (one of
// its workers, one of its blocking-pool threads, or a thread waiting in its
// block_on) and falls back to `RUNTIME`, building it, only on a thread that
// belongs to none. Callers never name a runtime.
// All helpers may be called from any thread.

#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "async/runtime.h"
#include "async/task.h"

namespace quelt::hv_ble_core::runtime {

// The shared runtime, built on first use (one worker per CPU, at least two;
// a blocking pool of up to 512 threads); never shut down. A failed build is
// rethrown by this and every later call.
async::Runtime& RUNTIME();

// The calling thread's runtime, else RUNTIME().
async::Runtime& current_or_shared();

// Runs `body` to completion and blocks the calling thread until it ends.
template <class T>
T block_on(asio::awaitable<T> body, const async::BlockingHooks& hooks = {}) {
    return current_or_shared().block_on(std::move(body), hooks);
}

// Starts a detached task: nothing can await or abort it. `body` is a callable
// returning asio::awaitable<T> (kept alive for the task's life) or an awaitable.
template <class Body>
void spawn(Body&& body) {
    current_or_shared().spawn(std::forward<Body>(body)).detach();
}

// Starts a task and returns its handle (join, abort; dropping it detaches).
template <class Body>
auto spawn_with_handle(Body&& body) {
    return current_or_shared().spawn(std::forward<Body>(body));
}

// Hands `fn` to the blocking pool of the calling thread's runtime (RUNTIME
// outside any) and returns an awaitable of its result. A fault of `fn` fails
// the awaiting task with std::runtime_error "spawn_blocking failed: <cause>".
// With g++ 12, pass a named closure: a closure temporary with non-trivial
// captures created inside a co_await expression is miscompiled.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    return current_or_shared().spawn_blocking(std::move(fn));
}

}  // namespace quelt::hv_ble_core::runtime
