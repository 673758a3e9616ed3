/*
 * Tests the pooled read buffers behind TCP chunks. A buffer is taken from a pool, filled and
 * published as a chunk, and copies of that chunk share its bytes. The pool counts the buffers it
 * has lent and the published bytes still held (its backlog). It refuses to lend when the backlog
 * is over its limit or every buffer is out, and it takes a buffer back when the last copy of its
 * chunk goes. A shared two-worker runtime runs the coroutines that wait in `acquire` for room.
 */
#include "utils/tcp_chunk.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/broadcast.h"
#include "async/runtime.h"

namespace {

using namespace std::chrono_literals;
using quelt::async::Runtime;
using quelt::utils::TcpChunk;
using quelt::utils::TcpReadBuffer;
using quelt::utils::TcpReadBufferPool;
using Bytes = std::vector<std::uint8_t>;

Runtime& chunk_test_runtime() {
    // A function-local static reference, so every test in this file shares one runtime, created on
    // first use.
    static Runtime& runtime = Runtime::create({.name = "test-tcp-chunk", .worker_threads = 2});
    return runtime;
}

// One read of `bytes` into a buffer of `pool`.
TcpChunk read_into(const TcpReadBufferPool& pool, const Bytes& bytes) {
    // The bytes must fit in the buffer's size. `publish` consumes the buffer and turns its first
    // `bytes.size()` bytes into the chunk.
    std::optional<TcpReadBuffer> buffer = pool.try_acquire();
    EXPECT_TRUE(buffer.has_value());
    std::copy(bytes.begin(), bytes.end(), buffer->bytes().begin());
    return std::move(*buffer).publish(bytes.size());
}

Bytes bytes_of(const TcpChunk& chunk) { return Bytes(chunk.begin(), chunk.end()); }

TEST(TcpChunk, HoldsExactlyOneReadAndItsBufferReturnsWithTheLastCopy) {
    TcpReadBufferPool pool(64, 2, 1000);
    // The buffer from `try_acquire` is a temporary. It is dropped at the end of this statement
    // without being published, so nothing stays lent.
    EXPECT_EQ(pool.try_acquire()->bytes().size(), 64u);
    EXPECT_EQ(pool.lent(), 0u);  // an unused buffer goes back as it is dropped

    TcpChunk chunk = read_into(pool, {1, 2, 3});
    EXPECT_EQ(bytes_of(chunk), (Bytes{1, 2, 3}));
    // Only published bytes count toward the backlog: 3 here, not the buffer's 64.
    EXPECT_EQ(pool.backlog(), 3u);
    std::optional<TcpChunk> copy = chunk;
    TcpChunk moved = std::move(chunk);
    // A moved-from chunk is empty, and assigning an empty chunk to it below changes nothing in the
    // pool.
    EXPECT_TRUE(chunk.empty());
    chunk = TcpChunk();
    EXPECT_EQ(bytes_of(*copy), (Bytes{1, 2, 3}));
    EXPECT_EQ(copy->data(), moved.data());  // shared, not copied
    moved = TcpChunk();
    // `copy` still refers to the buffer, so it stays lent even though `chunk` and `moved` no
    // longer hold it.
    EXPECT_EQ(pool.lent(), 1u);
    copy.reset();
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.backlog(), 0u);

    // `copy_of` makes a chunk that holds its own bytes, taken from no pool.
    const TcpChunk own = TcpChunk::copy_of(Bytes{9, 8});
    EXPECT_EQ(bytes_of(own), (Bytes{9, 8}));
    EXPECT_TRUE(TcpChunk::copy_of({}).empty());
}

// Each case fills the pool until `try_acquire` refuses, then checks that a waiting `acquire` ends
// once the oldest chunk is dropped.
TEST(TcpReadBufferPool, LendsWhileTheBacklogIsWithinItsLimitAndABufferIsFree) {
    struct Case {
        const char* name;
        std::size_t buffers;
        std::size_t limit;
        std::vector<std::size_t> held;  // sizes of the chunks published and held
    };
    const Case cases[] = {
        {"over the byte limit", 8, 150, {100, 51}},
        {"every buffer lent", 2, 1000, {10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpReadBufferPool pool(100, c.buffers, c.limit);
        std::vector<TcpChunk> held;
        for (std::size_t size : c.held) held.push_back(read_into(pool, Bytes(size, 7)));
        EXPECT_FALSE(pool.try_acquire().has_value());

        // A read loop waiting for room goes on when the oldest chunk is released.
        auto waiting = chunk_test_runtime().spawn([pool]() -> asio::awaitable<std::size_t> {
            // The captured copy of `pool` waits on the same buffers: a chunk published from `pool`
            // and released below ends this wait.
            TcpReadBuffer buffer = co_await pool.acquire();
            co_return buffer.bytes().size();
        });
        // The 20 ms lets the task reach `acquire` and park there, so `is_finished` being false
        // shows it is really waiting.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(waiting.is_finished());
        held.erase(held.begin());
        auto joined = chunk_test_runtime().block_on(waiting.join());
        ASSERT_TRUE(joined.has_value());
        // The buffer the waiter gets has the pool's full buffer size, not the size of the released
        // chunk.
        EXPECT_EQ(joined.value(), 100u);
    }
}

// A chunk sent on a broadcast stays held until every receiver has taken it or gone. Four 4-byte
// chunks keep all four buffers lent and 16 bytes of backlog while `idle` has not read them.
TEST(TcpReadBufferPool, AReceiverThatGoesAwayReleasesWhatItHeld) {
    TcpReadBufferPool pool(16, 4, 1000);
    quelt::async::Broadcast<TcpChunk> tx(16);
    auto reader = tx.subscribe();
    std::optional<quelt::async::BroadcastReceiver<TcpChunk>> idle(tx.subscribe());
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(read_into(pool, Bytes(4, i))));
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(bytes_of(reader.try_recv().value()), Bytes(4, i));
    EXPECT_EQ(pool.lent(), 4u);  // all still held for `idle`
    EXPECT_EQ(pool.backlog(), 16u);
    idle.reset();
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.backlog(), 0u);
}

// The single buffer is held by `only`, so `acquire` waits. After the abort, the buffer that `only`
// releases goes back to the pool instead of to the cancelled waiter.
TEST(TcpReadBufferPool, AnAbortEndsTheWaitAndLendsNothing) {
    TcpReadBufferPool pool(8, 1, 100);
    std::optional<TcpReadBuffer> only = pool.try_acquire();
    auto waiting = chunk_test_runtime().spawn([pool]() -> asio::awaitable<void> { (void)co_await pool.acquire(); });
    std::this_thread::sleep_for(20ms);
    waiting.abort();
    auto joined = chunk_test_runtime().block_on(waiting.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
    only.reset();
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_TRUE(pool.try_acquire().has_value());
}

}  // namespace
