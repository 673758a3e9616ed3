#pragma once
// Waiting for the first of an operation and a deadline.
//
// When the deadline comes first the operation is cancelled (per-operation
// cancellation) and its result, if it still arrives, is discarded. The waits
// of this module (join, recv, lock, changed) give up nothing when cancelled
// this way, so a later retry still finds what they were waiting for.

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace quelt::async {

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}
}  // namespace detail

// The operation's value, or nullopt when `timeout` passed first.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto first = co_await (detail::as_optional(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

// True when the operation ended before `timeout` passed.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

}  // namespace quelt::async
