#pragma once
// One socket read bounded by a deadline, that never loses received bytes.
//
// The wait for data and the deadline race on readiness only; the bytes are
// taken by a non-blocking receive afterwards. So when the deadline wins,
// nothing has been consumed from the socket, and bytes that arrived just as
// it passed are returned rather than dropped.
//
// Must run on the executor (strand) of the task that owns the read side; a
// write side may be used concurrently by another task. Honours per-operation
// cancellation (task abort): the pending wait ends at once.

#include <chrono>
#include <cstddef>
#include <system_error>

#include <asio.hpp>

namespace quelt::async {

struct DeadlineRead {
    // Empty with bytes > 0; asio::error::eof when the peer closed the
    // connection; asio::error::timed_out when the deadline passed first;
    // otherwise the socket error.
    std::error_code error;
    std::size_t bytes = 0;
};

// Reads at most buffer.size() bytes, returning as soon as at least one byte
// is available or `timeout` (measured from the call) has passed.
asio::awaitable<DeadlineRead> read_some_with_deadline(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                                                      std::chrono::steady_clock::duration timeout);

}  // namespace quelt::async
