/*
 * Tests the async channel types and the async mutex through what callers can observe. For the
 * bounded queue it checks capacity and closing, for the one-shot channel a single delivery, for
 * the watch channel that only the latest value is kept, and for the mutex both first-come handoff
 * and exclusion. Most tests share one two-worker runtime: they spawn coroutines on it and block
 * the test thread on their join(). The first mutex test instead polls its own io_context from the
 * test thread, so the order in which waiters arrive is fixed.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_mutex.h"
#include "async/bounded_queue.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/watch.h"

namespace {

using namespace std::chrono_literals;
using quelt::async::Runtime;

// Bound on the first call and shared by every test here. With two workers, a spawned task keeps
// running while the test thread sleeps or blocks.
Runtime& channel_test_runtime() {
    static Runtime& rt = Runtime::create({.name = "test-chan", .worker_threads = 2});
    return rt;
}

TEST(BoundedQueue, TrySendTellsFullFromClosed) {
    // With capacity 2, two try_send calls fill the queue. The third reports a full error, and that
    // error hands the refused value back instead of dropping it.
    auto [tx, rx] = quelt::async::bounded_queue<std::string>(2);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    auto full = tx.try_send("c");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().to_string(), "no available capacity");
    EXPECT_EQ(full.error().value(), "c");
    EXPECT_EQ(*rx.try_recv(), "a");  // room again
    // One receive frees exactly one slot, so the queue now holds b and c.
    EXPECT_TRUE(tx.try_send("c"));

    // Closing from the receiving side makes later sends fail with a closed error, which the error
    // kind tells apart from full.
    rx.close();
    auto closed = tx.try_send("d");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().to_string(), "channel closed");
    // Items queued before close() are still delivered.
    EXPECT_EQ(*rx.try_recv(), "b");
    EXPECT_EQ(*rx.try_recv(), "c");
}

TEST(BoundedQueue, DroppedReceiverClosesForSenders) {
    auto [tx, rx] = quelt::async::bounded_queue<int>(4);
    { auto gone = std::move(rx); }
    // Moving the receiver into a scope-local that is destroyed at once drops the only receiver.
    // Senders then see the channel as closed, both through try_send and through is_closed.
    auto r = tx.try_send(1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_closed());
    EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, ReceiverDrainsThenSeesTheEndWhenAllSendersAreGone) {
    auto [tx, rx] = quelt::async::bounded_queue<int>(8);
    // The copy counts as a second sender. recv yields an empty optional, which ends the task's
    // while loop, only after both senders are destroyed.
    auto tx2 = tx;
    std::vector<int> got;
    // The task owns the receiver because it is moved in. got is captured by reference and read
    // only after join, when the task is done.
    auto task = channel_test_runtime().spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await rx.recv()) got.push_back(*item);
    });
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    { auto gone = std::move(tx); }
    // The sleep gives the task time to drain 1 and 2. It must still be waiting, because one sender
    // remains.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(task.is_finished());  // tx2 is still there
    ASSERT_TRUE(tx2.try_send(3));
    { auto gone = std::move(tx2); }
    // block_on waits on the test thread, and the join result converts to true when the task ended
    // normally.
    ASSERT_TRUE(channel_test_runtime().block_on(task.join()));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(OneShot, DeliversOnceOrReportsTheSenderGone) {
    Runtime& rt = channel_test_runtime();
    {
        auto [tx, rx] = quelt::async::oneshot_channel<std::string>();
        // The waiter is spawned before send, so recv may suspend and then be woken by the send.
        auto waiter = rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::optional<std::string>> {
            co_return co_await rx.recv();
        });
        ASSERT_TRUE(tx.send("value"));
        // Two dereferences: one for the join result, one for the optional the coroutine returned.
        EXPECT_EQ(**rt.block_on(waiter.join()), "value");
    }
    {
        auto [tx, rx] = quelt::async::oneshot_channel<int>();
        { auto gone = std::move(tx); }
        // A sender destroyed without sending makes recv complete with nullopt instead of waiting
        // forever.
        EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
    }
    {
        auto [tx, rx] = quelt::async::oneshot_channel<int>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        // With no receiver, send fails and gives the value back in its error, here 4.
        auto back = tx.send(4);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error(), 4);
    }
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd) {
    Runtime& rt = channel_test_runtime();
    // The initial value 0 counts as already seen, so has_changed stays false until the first send.
    auto [tx, rx] = quelt::async::watch_channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);  // only the latest is kept
    // changed() completes because a newer value is pending. After two sends, borrow gives only 2,
    // and seeing it clears has_changed.
    EXPECT_TRUE(rt.block_on(rx.changed()));
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());
    // The lambda copies rx, so the task has its own receiver that has already seen 2. Once the
    // sender is destroyed, changed() resolves to false.
    auto waiter = rt.spawn([rx = rx]() mutable -> asio::awaitable<bool> { co_return co_await rx.changed(); });
    { auto gone = std::move(tx); }
    auto ended = rt.block_on(waiter.join());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);  // closed without a newer value
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndAbortedOnesNever) {
    // The waiters run on one thread, the test's, which polls their context after each step: a step ends when
    // every waiter has done all it can (started and parked, aborted, woken), so the arrival order is the
    // order of spawning on any machine, not a guess of how long a start takes.
    asio::io_context io;
    quelt::async::AsyncMutex mutex;
    // The test holds the lock first, so every waiter spawned below has to park in lock().
    // Resetting held releases the lock.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    std::vector<std::string> order;  // the test's thread only
    auto waiter = [&](std::string name) {
        // A waiter records its name only once it owns the lock, and keeps the guard across a 1 ms
        // timer. The next waiter therefore gets the lock only when this coroutine ends and its
        // guard is destroyed.
        return quelt::async::spawn_task(io.get_executor(), [&, name]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(name);
            // Held across a suspension on purpose.
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);
        });
    };
    auto first = waiter("first");
    // poll runs ready handlers without blocking, so each waiter reaches lock() and parks before
    // the next one is spawned.
    io.poll();
    auto aborted = waiter("aborted");
    io.poll();
    auto last = waiter("last");
    io.poll();
    EXPECT_FALSE(first.is_finished() || aborted.is_finished() || last.is_finished());  // all parked
    // Aborting a parked waiter must remove it from the queue. It finishes with a cancelled error
    // and never gets the lock.
    aborted.abort();
    io.poll();
    ASSERT_TRUE(aborted.is_finished());
    Runtime& rt = channel_test_runtime();
    auto aborted_outcome = rt.block_on(aborted.join());
    ASSERT_FALSE(aborted_outcome);
    EXPECT_TRUE(aborted_outcome.error().is_cancelled());
    EXPECT_TRUE(order.empty());

    // Releasing hands the lock to first. The aborted waiter is skipped, and last gets the lock
    // after first's timer fires.
    held.reset();
    io.run();  // until both have had the lock and let it go
    EXPECT_TRUE(rt.block_on(first.join()));
    EXPECT_TRUE(rt.block_on(last.join()));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    // Both guards are gone, so the mutex is free again.
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesUnderContention) {
    Runtime& rt = channel_test_runtime();
    quelt::async::AsyncMutex mutex;
    int counter = 0;  // guarded by `mutex` only
    std::vector<quelt::async::TaskHandle<void>> tasks;
    for (int t = 0; t < 4; ++t) {
        // Four tasks each do 200 read, yield, write steps. The post suspends while the lock is
        // held, so without exclusion two tasks could read the same value and one increment would
        // be lost. 4 × 200 gives 800.
        tasks.push_back(rt.spawn([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                auto guard = co_await mutex.lock();
                int seen = counter;
                co_await asio::post(asio::use_awaitable);
                counter = seen + 1;
            }
        }));
    }
    // Every task is joined before counter is read, so no task can still be touching it.
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
    EXPECT_EQ(counter, 800);
}

}  // namespace
