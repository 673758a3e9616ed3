/*
 * Tests where `Runtime` places work, how `block_on` behaves, and how `LazyRuntime` builds its
 * runtime. `here()` records the current runtime and the kind of thread code is running on.
 * `placements_from_here` runs spawn, spawn_with_handle, block_on and spawn_blocking from the
 * calling thread and collects a `Where` for each. `on_worker` and `on_pool_thread` run a function
 * on a worker thread or a blocking-pool thread of a chosen runtime. They return its result through
 * a promise and wait up to five seconds for it. The tests check that a plain thread uses the
 * shared runtime, and that a runtime's own threads keep placing work on that runtime.
 */
#include "async/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/awaitable_runtime.h"
#include "async/lazy_runtime.h"
#include "async/watch.h"
#include "hv_ble_core/runtime.h"

namespace {

using namespace std::chrono_literals;
using quelt::async::Runtime;
namespace placement = quelt::hv_ble_core::runtime;

// A small runtime of our own, separate from the two process-wide ones.
Runtime& two_worker_runtime() {
    // The function-local static creates the runtime on the first call only; later calls return the
    // same one.
    static Runtime& rt = Runtime::create({.name = "test-2w", .worker_threads = 2});
    return rt;
}

// Where a piece of code ran.
struct Where {
    Runtime* runtime = nullptr;
    bool worker = false;
    bool blocking = false;
    bool operator==(const Where&) const = default;
};

Where here() {
    Runtime* rt = Runtime::current();
    // On a thread with no current runtime this gives {nullptr, false, false}.
    return {rt, rt != nullptr && rt->is_worker_thread(), rt != nullptr && rt->is_blocking_thread()};
}

// Runs `fn` on a worker of `rt` (inside a task) and returns its result.
template <class F>
auto on_worker(Runtime& rt, F fn) {
    std::promise<decltype(fn())> promise;
    auto future = promise.get_future();
    // The task captures the promise by reference. The function waits on the future before it
    // returns, so the promise outlives the task's use of it.
    rt.spawn([&]() -> asio::awaitable<void> {
        promise.set_value(fn());
        co_return;
    }).detach();
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
}

// Runs `fn` on a blocking-pool thread of `rt` and returns its result.
template <class F>
auto on_pool_thread(Runtime& rt, F fn) {
    std::promise<decltype(fn())> promise;
    auto future = promise.get_future();
    // Same pattern as `on_worker`, but the function runs on a blocking-pool thread instead of
    // inside a task.
    rt.post_blocking([&] { promise.set_value(fn()); });
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
}

// Where `spawn`, `spawn_with_handle`, `block_on` and `spawn_blocking` run
// their work when called from the current thread.
struct Placements {
    Where spawned, spawned_with_handle, blocked_on, blocking_closure;
};

Placements placements_from_here() {
    Placements p;
    std::promise<Where> spawned;
    // A plain spawn returns nothing to wait on, so the task reports its placement through a
    // promise that is read later.
    placement::spawn([&]() -> asio::awaitable<void> {
        spawned.set_value(here());
        co_return;
    });
    auto handle = placement::spawn_with_handle([]() -> asio::awaitable<Where> { co_return here(); });
    p.blocked_on = placement::block_on([]() -> asio::awaitable<Where> { co_return here(); }());
    p.spawned = spawned.get_future().get();
    // The join result is dereferenced to get the task's `Where`.
    p.spawned_with_handle = *placement::block_on(handle.join());
    // spawn_blocking is awaited by a task; that task is placed like the others.
    p.blocking_closure = placement::block_on(placement::spawn_blocking([] { return here(); }));
    return p;
}

TEST(Placement, PlainThreadUsesTheSharedRuntime) {
    Placements p;
    // A fresh `std::thread` has no current runtime, so the placements show what the shared runtime
    // does by default.
    std::thread([&] { p = placements_from_here(); }).join();
    Runtime* shared = &placement::RUNTIME();
    // Tasks run on a worker of the shared runtime, and the spawn_blocking closure runs on its
    // blocking pool.
    EXPECT_EQ(p.spawned, (Where{shared, true, false}));
    EXPECT_EQ(p.spawned_with_handle, (Where{shared, true, false}));
    EXPECT_EQ(p.blocked_on, (Where{shared, true, false}));
    EXPECT_EQ(p.blocking_closure, (Where{shared, false, true}));
}

TEST(Placement, WorkersAndPoolThreadsKeepTheirOwnRuntime) {
    Runtime& aw = quelt::async::awaitable_runtime();
    ASSERT_NE(&aw, &placement::RUNTIME());
    struct Case {
        const char* origin;
        Placements placements;
    };
    // Each `Placements` is computed when the array is built, with `placements_from_here` running
    // on the named origin.
    const Case cases[] = {
        {"worker of the awaitable runtime", on_worker(aw, placements_from_here)},
        {"pool thread of the awaitable runtime", on_pool_thread(aw, placements_from_here)},
        {"worker of a third runtime", on_worker(two_worker_runtime(), placements_from_here)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        // The expected runtime is picked by looking for "third" in the case's name. Only the
        // third-runtime case contains it.
        Runtime* expected = std::string(c.origin).find("third") != std::string::npos ? &two_worker_runtime() : &aw;
        EXPECT_EQ(c.placements.spawned, (Where{expected, true, false}));
        EXPECT_EQ(c.placements.spawned_with_handle, (Where{expected, true, false}));
        EXPECT_EQ(c.placements.blocked_on, (Where{expected, true, false}));
        EXPECT_EQ(c.placements.blocking_closure, (Where{expected, false, true}));
    }
}

// Announces itself, then waits until `expected` bodies have announced.
asio::awaitable<void> meet_others(std::shared_ptr<quelt::async::WatchSender<int>> arrivals, std::shared_ptr<std::mutex> mutex,
                                  quelt::async::WatchReceiver<int> rx, int expected) {
    {
        std::lock_guard lock(*mutex);
        // The read and the send happen under one lock. Without it, two bodies could read the same
        // count and one arrival would be lost.
        arrivals->send(arrivals->borrow() + 1);
    }
    while (rx.borrow_and_update() < expected) {
        // If `changed()` yields false, the body returns without waiting for the count.
        if (!co_await rx.changed()) co_return;
    }
}

TEST(BlockOn, EveryWorkerOfATwoWorkerRuntimeBlockingAtOnceCompletes) {
    // A fresh runtime: no stand-in threads left over from other tests.
    static Runtime& rt = Runtime::create({.name = "test-allblk", .worker_threads = 2});
    ASSERT_EQ(rt.worker_count(), 2u);
    // Each body waits until both bodies run: they can only finish when both
    // blocked workers were replaced by stand-ins.
    auto [arrivals_tx, arrivals_rx] = quelt::async::watch_channel<int>(0);
    auto arrivals = std::make_shared<quelt::async::WatchSender<int>>(std::move(arrivals_tx));
    auto arrivals_mutex = std::make_shared<std::mutex>();
    auto holding = std::make_shared<std::atomic<int>>(0);
    auto on_worker_count = std::make_shared<std::atomic<int>>(0);
    auto both_done = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
        rt.spawn([=, rx = arrivals_rx]() -> asio::awaitable<void> {
            if (rt.is_worker_thread()) ++*on_worker_count;
            // Hold this thread until the other task holds the other worker, so
            // that both original workers enter block_on together.
            ++*holding;
            // The spin gives up after five seconds so a missing partner cannot hang the test.
            auto give_up = std::chrono::steady_clock::now() + 5s;
            while (holding->load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            // Blocks this worker thread on purpose.
            rt.block_on(meet_others(arrivals, arrivals_mutex, rx, 2));
            // Whichever body finishes second fulfils the promise.
            if (++*done == 2) both_done->set_value();
            co_return;
        }).detach();
    }
    ASSERT_EQ(both_done->get_future().wait_for(5s), std::future_status::ready);
    // Shows that both bodies started on the runtime's own worker threads, not elsewhere.
    EXPECT_EQ(on_worker_count->load(), 2);
    // The runtime still runs tasks afterwards.
    EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(BlockOn, HooksRunAroundTheWaitAndErrorsPropagate) {
    Runtime& rt = two_worker_runtime();
    std::vector<std::string> events;
    std::mutex mutex;
    auto note = [&](std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    };
    quelt::async::BlockingHooks hooks{.before_wait = [&] { note("before"); }, .after_wait = [&] { note("after"); }};
    EXPECT_THROW(rt.block_on([&]() -> asio::awaitable<void> {
        note("body");
        throw std::runtime_error("body failed");
        co_return;
    }(), hooks), std::runtime_error);
    // The "after" hook still runs when the body throws, and the exception reaches the caller of
    // `block_on`.
    EXPECT_EQ(events, (std::vector<std::string>{"before", "body", "after"}));
}

TEST(BlockOn, FromAPoolThreadCompletes) {
    Runtime& rt = two_worker_runtime();
    int value = on_pool_thread(rt, [&] {
        // `block_on` is called from a blocking-pool thread of the same runtime and still yields
        // 42.
        return rt.block_on([]() -> asio::awaitable<int> { co_return 41 + 1; }());
    });
    EXPECT_EQ(value, 42);
}

TEST(LazyRuntime, FailedBuildIsRememberedAndNotRetried) {
    int builds = 0;
    // The builder always throws, so each `get()` must report the failure.
    quelt::async::LazyRuntime lazy([&]() -> Runtime& {
        ++builds;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
    });
    std::string first, second;
    try { lazy.get(); } catch (const std::system_error& e) { first = e.what(); }
    try { lazy.get(); } catch (const std::system_error& e) { second = e.what(); }
    // The builder ran once: the second `get()` threw the remembered error, with the same message,
    // instead of building again.
    EXPECT_EQ(builds, 1);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST(LazyRuntime, ConcurrentFirstUsersGetOneRuntime) {
    std::atomic<int> builds{0};
    quelt::async::LazyRuntime lazy([&]() -> Runtime& {
        ++builds;
        return two_worker_runtime();
    });
    std::vector<std::thread> threads;
    std::vector<Runtime*> got(4);
    // Four threads race on the first `get()`. Exactly one build happens and every caller gets the
    // same runtime.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = &lazy.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    for (Runtime* r : got) EXPECT_EQ(r, &two_worker_runtime());
}

}  // namespace
