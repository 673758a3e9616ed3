/*
 * Tests TicketMutex, where the order in which tickets are taken, not the order in which acquire is
 * awaited, decides who gets the lock next. Each test takes tickets on the calling thread and
 * spawns take_turn tasks on a three-worker runtime. Every task records its index in a shared Order
 * once it holds the lock. join_all waits at most 5 s per task, so a task stuck in line fails the
 * test instead of hanging it. Further tests cover tickets dropped or given up, tasks aborted while
 * waiting or while holding the lock, ready(), and acquire on an emptied ticket.
 */
#include "async/ticket_mutex.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"

namespace {

using namespace std::chrono_literals;
using quelt::async::Runtime;
using quelt::async::TaskHandle;
using quelt::async::TicketMutex;

Runtime& ticket_test_runtime() {
    static Runtime& rt = Runtime::create({.name = "test-ticket", .worker_threads = 3});
    return rt;
}

// Tasks on different worker threads append to seen, so each add takes the mutex. Tests read seen
// only after the tasks are joined or while none can run.
struct Order {
    std::mutex mutex;
    std::vector<int> seen;
    void add(int i) {
        std::lock_guard lock(mutex);
        seen.push_back(i);
    }
};

// The guard lives until the coroutine ends, after the timer, so the lock is released only when the
// task finishes.
asio::awaitable<void> take_turn(TicketMutex::Ticket ticket, int index, std::shared_ptr<Order> order) {
    TicketMutex::Guard guard = co_await ticket.acquire();
    order->add(index);
    // Yield while holding the lock: a later place must still wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
}

void join_all(std::vector<TaskHandle<void>>& tasks) {
    ticket_test_runtime().block_on([&]() -> asio::awaitable<void> {
        for (auto& t : tasks) {
            // with_timeout gives no value if the join takes longer than 5 s. The loop still goes
            // on to join the remaining tasks.
            auto joined = co_await quelt::async::with_timeout(t.join(), 5s);
            EXPECT_TRUE(joined.has_value()) << "a task never got its turn";
        }
    }());
}

TEST(TicketMutex, TurnsFollowTicketOrderNotTheOrderTheWaitsStart) {
    TicketMutex mutex;
    auto order = std::make_shared<Order>();
    std::vector<std::optional<TicketMutex::Ticket>> tickets;
    // Tickets are taken for indexes 0 to 39 in that order before any task starts, which fixes
    // their places in line.
    for (int i = 0; i < 40; ++i) tickets.emplace_back(mutex.take_ticket());

    std::vector<int> start_order(40);
    for (int i = 0; i < 40; ++i) start_order[i] = i;
    // The fixed seed makes the shuffled start order the same on every run.
    std::shuffle(start_order.begin(), start_order.end(), std::mt19937(7));
    std::vector<TaskHandle<void>> tasks;
    for (int i : start_order) {
        // The lambda is mutable so that its captured ticket can be moved on into take_turn.
        auto body = [ticket = std::move(*tickets[i]), i, order]() mutable { return take_turn(std::move(ticket), i, order); };
        tasks.push_back(ticket_test_runtime().spawn(std::move(body)));
    }
    join_all(tasks);

    std::vector<int> expected(40);
    for (int i = 0; i < 40; ++i) expected[i] = i;
    // Since each holder keeps the lock across a 1 ms wait, a task that started later but holds an
    // earlier ticket still records first.
    EXPECT_EQ(order->seen, expected);
}

TEST(TicketMutex, PlacesGivenUpByDroppingOrCancellingDoNotBlockTheLine) {
    TicketMutex mutex;
    auto order = std::make_shared<Order>();
    std::optional<TicketMutex::Ticket> first = mutex.take_ticket();
    std::optional<TicketMutex::Ticket> dropped = mutex.take_ticket();
    std::optional<TicketMutex::Ticket> cancelled = mutex.take_ticket();
    std::optional<TicketMutex::Ticket> last = mutex.take_ticket();

    // The holder of the first place keeps the lock until told to go.
    auto release = std::make_shared<std::optional<TicketMutex::Guard>>();
    // block_on returns once the first place holds its guard. release keeps that guard on the heap,
    // so the lock stays held until release->reset().
    ticket_test_runtime().block_on([&]() -> asio::awaitable<void> { release->emplace(co_await first->acquire()); }());

    auto waiting = ticket_test_runtime().spawn(
        [ticket = std::move(*cancelled), order]() mutable { return take_turn(std::move(ticket), 2, order); });
    auto after = ticket_test_runtime().spawn(
        [ticket = std::move(*last), order]() mutable { return take_turn(std::move(ticket), 3, order); });
    dropped.reset();
    std::this_thread::sleep_for(20ms);  // both are parked behind the first place
    // Cancelling the task parked on place 2 must give up that place; its join then reports
    // cancellation.
    waiting.abort();
    ticket_test_runtime().block_on([&]() -> asio::awaitable<void> {
        auto joined = co_await waiting.join();
        EXPECT_TRUE(!joined.has_value() && joined.error().is_cancelled());
    }());
    // Nothing has recorded yet, because the first place still holds the lock.
    EXPECT_TRUE(order->seen.empty());

    // Releasing the lock must skip the dropped place 1 and the cancelled place 2, so only index 3
    // records.
    release->reset();
    std::vector<TaskHandle<void>> rest;
    rest.push_back(std::move(after));
    join_all(rest);
    EXPECT_EQ(order->seen, std::vector<int>{3});

    // The line is empty again: a new ticket gets the lock at once.
    ticket_test_runtime().block_on([&]() -> asio::awaitable<void> {
        // Getting the lock within 1 s shows that no given-up place was left blocking the line.
        auto guard = co_await quelt::async::with_timeout(mutex.lock(), 1s);
        EXPECT_TRUE(guard.has_value());
    }());
}

TEST(TicketMutex, AbortWhileHoldingTheLockPassesItOn) {
    TicketMutex mutex;
    auto order = std::make_shared<Order>();
    auto holder = ticket_test_runtime().spawn([&mutex]() -> asio::awaitable<void> {
        TicketMutex::Guard guard = co_await mutex.lock();
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        co_await timer.async_wait(asio::use_awaitable);
    });
    // The pause lets holder take the lock before next's ticket is taken, so next queues behind it.
    std::this_thread::sleep_for(20ms);
    auto next = ticket_test_runtime().spawn(
        [ticket = mutex.take_ticket(), order]() mutable { return take_turn(std::move(ticket), 1, order); });
    // Aborting the holder destroys its guard, which must pass the lock to next; otherwise join_all
    // times out after 5 s.
    holder.abort();
    std::vector<TaskHandle<void>> rest;
    rest.push_back(std::move(next));
    join_all(rest);
    EXPECT_EQ(order->seen, std::vector<int>{1});
}

TEST(TicketMutex, ReadyTellsWhetherAcquireWouldWait) {
    TicketMutex mutex;
    TicketMutex::Ticket first = mutex.take_ticket();
    TicketMutex::Ticket second = mutex.take_ticket();
    TicketMutex::Ticket third = mutex.take_ticket();
    EXPECT_TRUE(first.ready());
    EXPECT_FALSE(second.ready());
    std::optional<TicketMutex::Guard> held = ticket_test_runtime().block_on(first.acquire());
    EXPECT_FALSE(first.ready());  // the place moved into the guard
    EXPECT_FALSE(second.ready());
    held.reset();
    // Once the guard is released, second is at the front of the line.
    EXPECT_TRUE(second.ready());
    second.give_up();
    // give_up empties second and moves the front of the line on to third.
    EXPECT_FALSE(second.ready());
    EXPECT_TRUE(third.ready());
}

TEST(TicketMutex, AcquireOnAnEmptyTicketIsRefused) {
    TicketMutex mutex;
    TicketMutex::Ticket ticket = mutex.take_ticket();
    ticket.give_up();
    EXPECT_FALSE(ticket.valid());
    // A ticket with no place cannot be acquired; the logic_error thrown inside the coroutine
    // propagates out of block_on.
    EXPECT_THROW(ticket_test_runtime().block_on(ticket.acquire()), std::logic_error);
}

}  // namespace
