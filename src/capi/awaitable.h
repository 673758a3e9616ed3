#pragma once
// The bridge from C++ coroutines to Python awaitables.
//
// start_awaitable() runs on the calling Python thread (interpreter lock held):
// it finds the running asyncio loop ("no running event loop" otherwise), copies
// the caller's context variables, creates a future of that loop and starts the
// body at once on the awaitable runtime, whether or not the future is ever
// awaited. The body runs without the interpreter lock. Its outcome is converted
// under the lock, on the runtime thread where the body ended (other workers go
// on serving meanwhile; the thread keeps its Python thread state from one
// outcome to the next), and posted to the loop with its thread-safe call:
//   - a value: converted by `convert` (a nothing result becomes `()`);
//   - AwaitableError thrown by the body: RuntimeError with its text;
//   - any other exception: the bridge's panic exception (an Exception subclass).
// Cancelling the future aborts the body at its next suspension point; its
// outcome is then dropped. An outcome that cannot be posted (closed loop) is
// printed and dropped.

#include <Python.h>

#include <functional>
#include <system_error>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "async/awaitable_runtime.h"
#include "async/fault_boundary.h"
#include "base/expected.h"
#include "async/task.h"

namespace quelt::capi {

// Thrown by an awaitable body to fail with RuntimeError(text).
class AwaitableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// Python-side state of one awaitable; its references are released under the lock.
struct PendingFuture;

// Finds the loop, copies the context, creates the future. Raises on failure.
std::shared_ptr<PendingFuture> create_pending_future();
// Lets the future's cancellation abort the body task.
void set_abort(PendingFuture& pending, async::AbortHandle abort);
// A new reference to the future.
PyObject* future_of(PendingFuture& pending);

// How a body ended, ready to be turned into Python objects under the lock.
struct BodyOutcome {
    enum class Kind { Value, Error, Fault, Cancelled } kind;
    std::function<PyObject*()> make_value;  // Value: builds the result (lock held)
    std::string text;                       // Error: RuntimeError text; Fault: the fault's message
};

// Whether the future's cancellation has aborted the body.
bool abort_requested(PendingFuture& pending);

// Takes the interpreter lock and posts the outcome to the future's loop.
void deliver(const std::shared_ptr<PendingFuture>& pending, BodyOutcome outcome) noexcept;

}  // namespace detail

PyObject* unit_result();

// `make_body()` returns asio::awaitable<T>; `convert(T&&)` returns a new
// reference (called with the interpreter lock held). Returns the future.
template <class Body, class Convert>
PyObject* start_awaitable(Body make_body, Convert convert) {
    using Awaitable = std::invoke_result_t<Body&>;
    using T = typename async::detail::AwaitableValue<Awaitable>::type;

    std::shared_ptr<detail::PendingFuture> pending = detail::create_pending_future();
    async::Runtime& runtime = async::awaitable_runtime();

    // The body is wrapped so that whatever ends it (a value, an error, a fault,
    // an abort) is caught here, inside the task: no fault reaches the worker.
    auto task = [pending, make_body = std::move(make_body),
                 convert = std::move(convert)]() mutable -> asio::awaitable<void> {
        detail::BodyOutcome outcome{detail::BodyOutcome::Kind::Cancelled, {}, {}};
        try {
            if constexpr (std::is_void_v<T>) {
                co_await make_body();
                outcome.kind = detail::BodyOutcome::Kind::Value;
                outcome.make_value = [] { return unit_result(); };
            } else {
                auto value = std::make_shared<T>(co_await make_body());
                outcome.kind = detail::BodyOutcome::Kind::Value;
                outcome.make_value = [value, convert]() mutable -> PyObject* { return convert(std::move(*value)); };
            }
        } catch (const AwaitableError& error) {
            outcome.kind = detail::BodyOutcome::Kind::Error;
            outcome.text = error.what();
        } catch (const std::system_error& error) {
            if (!detail::abort_requested(*pending) || error.code() != asio::error::operation_aborted) {
                outcome.kind = detail::BodyOutcome::Kind::Fault;
                outcome.text = error.what();
            }
        } catch (...) {
            async::pass_forced_unwind();
            outcome.kind = detail::BodyOutcome::Kind::Fault;
            outcome.text = async::detail::current_exception_text();
        }
        if (outcome.kind == detail::BodyOutcome::Kind::Cancelled) co_return;
        detail::deliver(pending, std::move(outcome));
    };
    async::TaskHandle<void> handle = runtime.spawn(std::move(task));
    detail::set_abort(*pending, handle.abort_handle());
    handle.detach();
    return detail::future_of(*pending);
}

// For bodies with no result: resolves to `()`.
template <class Body>
PyObject* start_awaitable(Body make_body) {
    return start_awaitable(std::move(make_body), [](std::monostate) -> PyObject* { return unit_result(); });
}

}  // namespace quelt::capi
