#include "utils/tcp_read_loop_state.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace {

using quelt::utils::TcpReadLoopState;

TEST(TcpReadLoopState, OnlyALoopEndedByItsTimeoutIsResumedAndOnlyOnce) {
    TcpReadLoopState state;
    // Data asked for during a read: the loop reads on instead of timing out.
    std::uint64_t seen = state.requests();
    EXPECT_FALSE(state.request_data());
    EXPECT_FALSE(state.end_by_timeout(seen));
    EXPECT_FALSE(state.ended());
    // A silent read with no request ends the loop; the next request resumes it, once.
    seen = state.requests();
    EXPECT_TRUE(state.end_by_timeout(seen));
    EXPECT_TRUE(state.ended());
    EXPECT_TRUE(state.request_data());
    EXPECT_FALSE(state.ended());
    EXPECT_FALSE(state.request_data());
    // The resumed loop times out again like the first.
    seen = state.requests();
    EXPECT_TRUE(state.end_by_timeout(seen));
    EXPECT_TRUE(state.request_data());

    // After a peer close or a read error nothing is resumed.
    TcpReadLoopState closed;
    closed.end();
    EXPECT_TRUE(closed.ended());
    EXPECT_FALSE(closed.request_data());
    EXPECT_TRUE(closed.ended());
}

// A loop timing out and a command asking for data at the same moment: either
// the loop reads on and the command needs nothing, or the loop ends and the
// command resumes it. Never both ended and not resumed (the data would go
// unread), never resumed while still reading (two loops on one socket).
TEST(TcpReadLoopState, ATimeoutAndARequestForDataNeverMissEachOther) {
    for (int round = 0; round < 2'000; ++round) {
        TcpReadLoopState state;
        const std::uint64_t seen = state.requests();
        std::atomic<int> ready{0};
        bool loop_ended = false;
        bool command_resumed = false;
        std::thread loop([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            loop_ended = state.end_by_timeout(seen);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        command_resumed = state.request_data();
        loop.join();
        ASSERT_EQ(loop_ended, command_resumed) << "round " << round;
        ASSERT_FALSE(state.ended()) << "round " << round;
    }
}

}  // namespace
