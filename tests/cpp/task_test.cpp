/*
 * Tests task abort, join and spawn_blocking on a two-worker runtime. The first test parks a task
 * on each async primitive in turn and aborts it. It checks that the join reports cancellation
 * within a second and that a `Sentinel` in the frame was destroyed. It then checks that each
 * primitive still works for a new user. The other tests cover an abort requested while the task is
 * busy, and outcomes that must survive a late abort or a timed-out join. They also check how a
 * fault in a blocking closure reaches the awaiting task and the log.
 */
#include "async/task.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/async_mutex.h"
#include "async/bounded_queue.h"
#include "async/broadcast.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/tcp_read.h"
#include "async/timeout.h"
#include "async/watch.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using quelt::async::JoinResult;
using quelt::async::Runtime;
using quelt::async::TaskHandle;

Runtime& task_test_runtime() {
    // Created once on first use and shared by every test here.
    static Runtime& rt = Runtime::create({.name = "test-task", .worker_threads = 2});
    return rt;
}

// Sets its flag when destroyed: shows that a frame unwound.
struct Sentinel {
    // The flag is shared so it can still be read after the coroutine frame holding the `Sentinel`
    // is gone.
    std::shared_ptr<std::atomic<bool>> destroyed;
    ~Sentinel() { destroyed->store(true); }
};

// A connected loopback TCP pair whose peer never writes.
struct LoopbackPair {
    explicit LoopbackPair(asio::io_context& io) : client(io), server(io) {
        // Port 0 lets the system pick a free loopback port. The blocking connect completes against
        // the listen queue before the accept. The acceptor closes when the constructor ends, but
        // the two connected sockets stay open.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket server;
};

// Each case parks a task on one primitive. `park` must not return on its own.
struct ParkCase {
    const char* primitive;
    std::function<asio::awaitable<void>()> park;
};

TEST(TaskAbort, TaskParkedOnEachPrimitiveEndsAndUnwinds) {
    Runtime& rt = task_test_runtime();
    quelt::async::Broadcast<int> broadcast(4);
    auto [queue_tx, queue_rx_owned] = quelt::async::bounded_queue<int>(4);
    // Receivers are moved into shared pointers so the park lambdas can refer to them through `->`.
    auto queue_rx = std::make_shared<decltype(queue_rx_owned)>(std::move(queue_rx_owned));
    auto [oneshot_tx, oneshot_rx_owned] = quelt::async::oneshot_channel<int>();
    auto oneshot_rx = std::make_shared<decltype(oneshot_rx_owned)>(std::move(oneshot_rx_owned));
    auto [watch_tx, watch_rx] = quelt::async::watch_channel<int>(0);
    quelt::async::AsyncMutex mutex;
    // The mutex is held for the whole loop, so the "mutex lock" case cannot get it and parks.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    // A task that waits an hour on a timer, for the "join" case to wait on.
    auto never_ending = rt.spawn([]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
    });
    LoopbackPair sockets(rt.context());
    // Shared: the pool thread outlives this test's frame by up to one poll.
    auto release_blocking = std::make_shared<std::atomic<bool>>(false);

    const ParkCase cases[] = {
        {"broadcast recv", [&]() -> asio::awaitable<void> {
             auto rx = broadcast.subscribe();
             (void)co_await rx.recv();
         }},
        {"queue recv", [&]() -> asio::awaitable<void> { (void)co_await queue_rx->recv(); }},
        {"oneshot recv", [&]() -> asio::awaitable<void> { (void)co_await oneshot_rx->recv(); }},
        {"watch changed", [&, rx = watch_rx]() mutable -> asio::awaitable<void> { (void)co_await rx.changed(); }},
        {"mutex lock", [&]() -> asio::awaitable<void> { (void)co_await mutex.lock(); }},
        {"join", [&]() -> asio::awaitable<void> { (void)co_await never_ending.join(); }},
        {"spawn_blocking", [&]() -> asio::awaitable<void> {
             // The closure captures the flag by value, so it still works if the pool thread keeps
             // running after the test's frame is gone.
             auto wait_for_release = [release_blocking] {
                 while (!release_blocking->load()) std::this_thread::sleep_for(1ms);
             };
             co_await rt.spawn_blocking(wait_for_release);
         }},
        {"timer", []() -> asio::awaitable<void> {
             asio::steady_timer t(co_await asio::this_coro::executor, 1h);
             co_await t.async_wait(asio::use_awaitable);
         }},
        {"read with deadline", [&]() -> asio::awaitable<void> {
             char buf[16];
             (void)co_await quelt::async::read_some_with_deadline(sockets.client, asio::buffer(buf), 1h);
         }},
    };
    for (const ParkCase& c : cases) {
        SCOPED_TRACE(c.primitive);
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto parked = std::make_shared<std::atomic<bool>>(false);
        // The `std::function` is copied into the spawned lambda, so the task keeps its own copy.
        auto park = c.park;
        TaskHandle<void> task = rt.spawn([destroyed, parked, park]() -> asio::awaitable<void> {
            Sentinel sentinel{destroyed};
            parked->store(true);
            co_await park();
            // Reaching this line means `park` returned without an abort.
            ADD_FAILURE() << "the wait ended without abort";
        });
        while (!parked->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);  // let it reach the wait
        EXPECT_FALSE(task.is_finished());
        task.abort();
        auto started = std::chrono::steady_clock::now();
        // The join must end within a second with a cancelled error. The destroyed sentinel shows
        // that the frame unwound.
        JoinResult<void> outcome = rt.block_on(task.join());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_TRUE(outcome.error().is_cancelled());
        EXPECT_EQ(outcome.error().to_string(), "task was cancelled");
        EXPECT_TRUE(destroyed->load());
        EXPECT_TRUE(task.is_finished());
    }
    // Lets the parked pool thread exit its loop, and ends the timer task that the "join" case
    // waited on.
    release_blocking->store(true);
    never_ending.abort();

    // The primitives still work for the next user after the aborted waits.
    auto rx = broadcast.subscribe();
    ASSERT_TRUE(broadcast.send(1));
    EXPECT_EQ(*rx.try_recv(), 1);
    ASSERT_TRUE(queue_tx.try_send(2));
    EXPECT_EQ(*queue_rx->try_recv(), 2);
    held.reset();
    EXPECT_TRUE(mutex.try_lock());
}

TEST(TaskAbort, RequestedWhileBusyEndsTheNextWait) {
    Runtime& rt = task_test_runtime();
    std::atomic<bool> aborted{false};
    std::atomic<bool> reached_wait{false};
    auto task = rt.spawn([&]() -> asio::awaitable<void> {
        // Busy, not suspended: the abort cannot interrupt this part.
        while (!aborted.load()) std::this_thread::sleep_for(1ms);
        reached_wait.store(true);
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
        ADD_FAILURE() << "ran past the wait";
    });
    task.abort();
    aborted.store(true);
    auto started = std::chrono::steady_clock::now();
    auto outcome = rt.block_on(task.join());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Shows that the body ran up to the wait before the abort stopped it.
    EXPECT_TRUE(reached_wait.load());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled());
}

TEST(TaskJoin, ValueFaultAndLoggedFault) {
    Runtime& rt = task_test_runtime();
    quelt::test::LogCapture logs;
    auto ok = rt.spawn([]() -> asio::awaitable<std::string> { co_return "done"; });
    auto faulty = rt.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    });
    EXPECT_EQ(*rt.block_on(ok.join()), "done");
    auto failed = rt.block_on(faulty.join());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_panic());
    // A thrown exception becomes a panic error that carries its message. It is also logged exactly
    // once at Error level.
    EXPECT_EQ(failed.error().to_string(), "task panicked: boom");
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quelt::log::Level::Error);
    EXPECT_EQ(records[0].message, "task failed: boom");
}

TEST(TaskJoin, AbortAfterEndKeepsTheOutcome) {
    Runtime& rt = task_test_runtime();
    auto task = rt.spawn([]() -> asio::awaitable<int> { co_return 5; });
    while (!task.is_finished()) std::this_thread::sleep_for(1ms);
    // The task has already finished, so the abort does not replace its value of 5.
    task.abort();
    EXPECT_EQ(*rt.block_on(task.join()), 5);
}

// A join that loses a race against its deadline must leave the outcome for
// the next join, even when the task ended at the same moment.
TEST(TaskJoin, JoinWithTimeoutNeverLosesTheOutcome) {
    Runtime& rt = task_test_runtime();
    for (int round = 0; round < 50; ++round) {
        auto task = rt.spawn([]() -> asio::awaitable<int> {
            // The task's 1 ms timer and the 1 ms join timeout finish close together. Over 50
            // rounds either one can win.
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return 9;
        });
        auto joined = rt.block_on(quelt::async::with_timeout(task.join(), 1ms));
        // If the timeout won, `joined` is empty and a second join must still yield 9. Otherwise
        // the outer layer holds the join result and the inner one holds the value.
        int value = joined ? **joined : *rt.block_on(task.join());
        EXPECT_EQ(value, 9) << "round " << round;
    }
}

TEST(TaskJoin, TimedOutJoinThenAbortThenJoin) {
    Runtime& rt = task_test_runtime();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto task = rt.spawn([destroyed]() -> asio::awaitable<void> {
        Sentinel sentinel{destroyed};
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
    });
    // A timed-out join neither consumes the outcome nor ends the task. The later abort and join
    // still report cancellation and unwind the frame.
    EXPECT_FALSE(rt.block_on(quelt::async::with_timeout(task.join(), 10ms)));
    task.abort();
    auto outcome = rt.block_on(task.join());
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_TRUE(destroyed->load());
}

TEST(SpawnBlocking, FaultFailsTheAwaitingTaskWithItsCause) {
    Runtime& rt = task_test_runtime();
    quelt::test::LogCapture logs;
    auto task = rt.spawn([&]() -> asio::awaitable<int> {
        // The exception in the blocking closure is rethrown into this task, so the task fails.
        co_return co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("handler broke"); });
    });
    auto outcome = rt.block_on(task.join());
    ASSERT_FALSE(outcome);
    // The error message wraps the closure's message, and the task's failure is logged once with
    // it.
    EXPECT_EQ(outcome.error().message(), "spawn_blocking failed: handler broke");
    EXPECT_EQ(logs.count("task failed: spawn_blocking failed: handler broke"), 1u);
    // The runtime carries on.
    EXPECT_EQ(rt.block_on(rt.spawn_blocking([] { return 3; })), 3);
}

TEST(SpawnBlocking, ClosuresRunOnPoolThreadsInParallel) {
    Runtime& rt = task_test_runtime();
    // Two closures that each wait for the other: needs two pool threads at once.
    std::atomic<int> arrived{0};
    // Each closure waits up to five seconds for the other. It returns true only if both arrived
    // while it was running on a blocking thread of this runtime, which needs two pool threads at
    // the same time.
    auto meet = [&] {
        ++arrived;
        auto give_up = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        return arrived.load() == 2 && Runtime::current() == &task_test_runtime() && task_test_runtime().is_blocking_thread();
    };
    auto a = rt.spawn([&]() -> asio::awaitable<bool> { co_return co_await rt.spawn_blocking(meet); });
    auto b = rt.spawn([&]() -> asio::awaitable<bool> { co_return co_await rt.spawn_blocking(meet); });
    EXPECT_TRUE(*rt.block_on(a.join()));
    EXPECT_TRUE(*rt.block_on(b.join()));
}

}  // namespace
