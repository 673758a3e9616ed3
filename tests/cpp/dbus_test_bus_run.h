/*
 * Drives an awaitable to its end on a private io_context run by the calling thread, with a timer
 * that stops the context if the coroutine has not ended by the limit. The completion handler
 * stores the value or exception, drops the work guard and cancels the timer, so run() returns; if
 * the timer fires first, the test gets a failure and nullopt.
 */
#pragma once
// run_here() of dbus_test_bus.h (a template, so in a header).

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <gtest/gtest.h>

namespace quelt::test {

namespace detail {
// Gives co_spawn's handler an optional result, which has a value to pass even when the body ends
// with an exception.
template <class T>
asio::awaitable<std::optional<T>> as_optional_result(asio::awaitable<T> body) {
    co_return co_await std::move(body);
}
}  // namespace detail

template <class T>
std::optional<T> run_here(asio::awaitable<T> body, std::chrono::milliseconds limit) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::steady_timer deadline(io, limit);
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, detail::as_optional_result(std::move(body)),
                   [&](std::exception_ptr e, std::optional<T> value) {
                       error = e;
                       result = std::move(value);
                       done = true;
                       work.reset();
                       deadline.cancel();
                   });
    deadline.async_wait([&](const asio::error_code& ec) {
        // A cancelled wait reports an error code, so only a real expiry before completion stops
        // the loop.
        if (!ec && !done) io.stop();
    });
    io.run();
    if (!done) {
        ADD_FAILURE() << "coroutine did not end within " << limit.count() << " ms";
        return std::nullopt;
    }
    if (error) std::rethrow_exception(error);
    return result;
}

}  // namespace quelt::test
