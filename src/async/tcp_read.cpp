/*
 * Reads from a TCP socket under a deadline. It first tries a non-blocking recv, and only when no
 * data is there does it race a socket readiness wait against a timer set to the deadline. Then it
 * loops back to recv, so only recv ever consumes bytes.
 */
#include "async/tcp_read.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>

namespace quelt::async {

asio::awaitable<DeadlineRead> read_some_with_deadline(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                                      std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    // Fixed once, so repeated rounds after readiness without data never extend the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) co_return DeadlineRead{{}, static_cast<std::size_t>(n)};
        if (n == 0) {
            // recv returns 0 for an empty buffer without the peer closing, so this yields no error
            // and 0 bytes instead of eof.
            if (buffer.size() == 0) co_return DeadlineRead{};
            co_return DeadlineRead{asio::error::eof, 0};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            co_return DeadlineRead{std::error_code(err, asio::error::get_system_category()), 0};
        }
        // Checked after a failed receive, so a timeout of zero still gets one recv attempt before
        // timed_out.
        if (std::chrono::steady_clock::now() >= deadline) co_return DeadlineRead{asio::error::timed_out, 0};

        timer.expires_at(deadline);
        bool wait_failed = false;
        try {
            // Readiness only: whichever side loses is cancelled without
            // having consumed anything.
            co_await (socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable) ||
                      timer.async_wait(asio::use_awaitable));
        } catch (...) {
            // Both sides failing together surfaces as one combined exception.
            wait_failed = true;
        }
        if (wait_failed) {
            asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            // Only cancellation of this coroutine becomes operation_aborted, which tasks expect to
            // propagate. A timer win completes without an exception, so the loop repeats and ends
            // at the deadline check.
            if (state.cancelled() != asio::cancellation_type::none) {
                throw std::system_error(asio::error::operation_aborted, "read cancelled");
            }
            // Any other failure of the wait shows up in the next receive.
        }
    }
}

}  // namespace quelt::async
