/*
 * Tests read_some_with_deadline on a loopback TCP connection. A read with no data returns
 * timed_out and zero bytes after at least its timeout, a read with data returns it, and a read
 * after the peer shuts down sending returns eof. A second test has a writer thread send numbered
 * chunks with pauses near a 1 ms deadline while a coroutine reads in small pieces, checking that
 * reads which time out lose no bytes. Loopback builds the connected socket pair on a shared
 * two-worker runtime, and read_once runs one deadline read to completion with block_on.
 */
#include "async/tcp_read.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"

namespace {

using namespace std::chrono_literals;
using quelt::async::DeadlineRead;
using quelt::async::Runtime;

// The runtime is created on the first call and shared by every test in this file; a function-local
// static is initialised only once, even when several threads call at the same moment.
Runtime& tcp_read_test_runtime() {
    static Runtime& rt = Runtime::create({.name = "test-tcp", .worker_threads = 2});
    return rt;
}

// A loopback connection: `reader` on the runtime, `peer` driven synchronously.
struct Loopback {
    Loopback() : reader(tcp_read_test_runtime().context()), peer(tcp_read_test_runtime().context()) {
        // Port 0 lets the system pick a free port. The synchronous connect completes against the
        // listen backlog before accept runs, so the one thread does both ends without blocking
        // itself.
        asio::ip::tcp::acceptor acceptor(tcp_read_test_runtime().context(), {asio::ip::address_v4::loopback(), 0});
        reader.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
    }
    asio::ip::tcp::socket reader;
    asio::ip::tcp::socket peer;
};

// out is overwritten with the first r.bytes bytes, so it ends up empty when a read returns no
// bytes, as on a timeout or at eof.
DeadlineRead read_once(Loopback& link, std::string& out, std::chrono::milliseconds timeout) {
    return tcp_read_test_runtime().block_on([&]() -> asio::awaitable<DeadlineRead> {
        char buffer[64];
        DeadlineRead r = co_await quelt::async::read_some_with_deadline(link.reader, asio::buffer(buffer), timeout);
        out.assign(buffer, r.bytes);
        co_return r;
    }());
}

TEST(ReadWithDeadline, DataTimeoutAndEndOfStream) {
    Loopback link;
    std::string got;

    auto started = std::chrono::steady_clock::now();
    DeadlineRead idle = read_once(link, got, 20ms);
    EXPECT_EQ(idle.error, asio::error::timed_out);
    EXPECT_EQ(idle.bytes, 0u);
    // Only a lower bound is checked, so a slow machine that overshoots the timeout does not fail
    // the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);

    asio::write(link.peer, asio::buffer(std::string("hello")));
    DeadlineRead data = read_once(link, got, 1s);
    EXPECT_FALSE(data.error);
    EXPECT_EQ(got, "hello");

    link.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    DeadlineRead end = read_once(link, got, 1s);
    EXPECT_EQ(end.error, asio::error::eof);
}

TEST(ReadWithDeadline, BytesArrivingAroundTheDeadlineAreNeverLost) {
    Loopback link;
    constexpr int kChunks = 300;
    std::string sent;
    std::thread writer([&] {
        for (int i = 0; i < kChunks; ++i) {
            std::string chunk = std::to_string(i) + ",";
            sent += chunk;
            asio::write(link.peer, asio::buffer(chunk));
            // Pauses around the reader's 1 ms deadline, so many reads time out
            // just as data arrives; now and then a long one, so that even a
            // slow (sanitised, loaded) reader sees some time-outs.
            const int pause_us = i % 50 == 49 ? 20'000 : 200 * (i % 9);
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
        link.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    });
    int timeouts = 0;
    std::string received = tcp_read_test_runtime().block_on([&]() -> asio::awaitable<std::string> {
        std::string all;
        // Seven bytes is shorter than most chunks such as "123,", so reads often split one chunk
        // or span two, and any byte lost or doubled shows up in the final compare.
        char buffer[7];
        // The guard stops a reader that never sees an error, so the test cannot spin forever. Any
        // error other than timed_out, eof included, ends the loop.
        for (int guard = 0; guard < 1'000'000; ++guard) {
            DeadlineRead r = co_await quelt::async::read_some_with_deadline(link.reader, asio::buffer(buffer), 1ms);
            if (r.error == asio::error::timed_out) {
                ++timeouts;
                continue;
            }
            if (r.error) break;
            all.append(buffer, r.bytes);
        }
        co_return all;
    }());
    writer.join();
    EXPECT_EQ(received, sent);
    // With no time-outs at all, the deadline path would not have been exercised.
    EXPECT_GT(timeouts, 0);
}

}  // namespace
