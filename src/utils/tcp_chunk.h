#pragma once
// The chunks of the TCP read loop and the bounded pool of read buffers they
// live in.
//
// The read loop borrows a buffer from its pool, reads into it, and publishes
// the bytes of that one read as a TcpChunk. Copies of a chunk (one per
// receiver of the chunk broadcast) share the buffer; when the last copy is
// gone the buffer goes back to the pool for the next read. So a flood costs no
// allocation per read, and no buffer is allocated on one thread and freed on
// another: the buffers are taken from the operating system once per pool and
// given back to it when the pool ends, whatever the allocator would keep.
//
// The pool also keeps the receive path's back-pressure rule: it lends a buffer
// only while the bytes published and not yet released by every receiver (the
// backlog) are within its limit, and only while it has a free buffer. A read
// loop that waits for a buffer reads nothing, and TCP flow control then slows
// the peer. A receiver that goes away releases what it still held.
//
// Threading: chunks and pool handles may be copied, read and dropped on any
// thread. One TcpReadBuffer is written by one task at a time. acquire() is an
// Asio awaitable that honours per-operation cancellation (task abort).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio.hpp>

namespace quelt::utils {

namespace detail {
struct TcpReadBufferPoolState;
}

// The bytes of exactly one socket read. Copies share them; they are never
// written again while any copy exists.
class TcpChunk {
public:
    TcpChunk() noexcept = default;
    TcpChunk(const TcpChunk& other) noexcept;
    TcpChunk& operator=(const TcpChunk& other) noexcept;
    TcpChunk(TcpChunk&& other) noexcept;
    TcpChunk& operator=(TcpChunk&& other) noexcept;
    ~TcpChunk();

    // A chunk holding a copy of `bytes`, in a pool of its own (for tests and
    // for feeds that do not come from a socket).
    static TcpChunk copy_of(std::span<const std::uint8_t> bytes);

    const std::uint8_t* data() const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data(), size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return bytes(); }

private:
    friend class TcpReadBuffer;
    TcpChunk(std::shared_ptr<detail::TcpReadBufferPoolState> pool, std::uint32_t index, std::size_t size) noexcept
        : pool_(std::move(pool)), index_(index), size_(size) {}
    void release() noexcept;

    std::shared_ptr<detail::TcpReadBufferPoolState> pool_;  // empty: no bytes
    std::uint32_t index_ = 0;
    std::size_t size_ = 0;
};

// A buffer lent to the read loop. Dropped unused, it goes back to the pool;
// publish() turns it into the chunk of one read.
class TcpReadBuffer {
public:
    TcpReadBuffer(TcpReadBuffer&& other) noexcept;
    TcpReadBuffer& operator=(TcpReadBuffer&& other) noexcept;
    TcpReadBuffer(const TcpReadBuffer&) = delete;
    TcpReadBuffer& operator=(const TcpReadBuffer&) = delete;
    ~TcpReadBuffer();

    // The whole buffer, to read into.
    std::span<std::uint8_t> bytes() const noexcept;

    // The first `size` bytes (at least 1, at most bytes().size()) as a chunk;
    // they count against the backlog until the chunk's last copy is gone.
    TcpChunk publish(std::size_t size) &&;

private:
    friend class TcpReadBufferPool;
    TcpReadBuffer(std::shared_ptr<detail::TcpReadBufferPoolState> pool, std::uint32_t index) noexcept
        : pool_(std::move(pool)), index_(index) {}
    void give_back() noexcept;

    std::shared_ptr<detail::TcpReadBufferPoolState> pool_;  // empty once published or moved from
    std::uint32_t index_ = 0;
};

// Up to `buffer_count` read buffers of `buffer_size` bytes, lent while the
// backlog is at most `backlog_limit` bytes. Copies are handles of the same
// pool; the buffers' memory goes back to the operating system when the last
// handle, buffer and chunk of the pool are gone.
class TcpReadBufferPool {
public:
    // Reserves the address space at once; pages become resident as buffers are
    // first written. Throws std::system_error when the reservation fails.
    TcpReadBufferPool(std::size_t buffer_size, std::size_t buffer_count, std::size_t backlog_limit);

    // A buffer now, or none while the backlog is over the limit or every
    // buffer is lent.
    std::optional<TcpReadBuffer> try_acquire() const;

    // Waits, without spinning, until try_acquire() would succeed. Cancellation
    // ends the wait with asio::error::operation_aborted.
    asio::awaitable<TcpReadBuffer> acquire() const;

    // Bytes published and not yet released by every receiver.
    std::size_t backlog() const;
    // Buffers lent out, whether being read into or held by chunks.
    std::size_t lent() const;

private:
    std::shared_ptr<detail::TcpReadBufferPoolState> state_;
};

}  // namespace quelt::utils
