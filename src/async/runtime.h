#pragma once
// A multi-thread asynchronous runtime: Asio I/O workers plus an elastic
// blocking pool, created once and never destroyed.
//
// Threads know which runtime they belong to (thread-local): the I/O workers,
// the blocking-pool threads, and any thread while it waits in block_on().
// Runtime::current() answers that, so placement code can put work where the
// caller already runs.
//
// A worker that enters block_on() hands its role to another thread for the
// duration of the wait, so a runtime keeps running its tasks even when every
// worker waits in block_on() at once. Extra threads started for that retire
// after the wait, once the runtime has its normal number again.
//
// All methods are thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <fmt/format.h>

#include "async/blocking_pool.h"
#include "async/detail/parked.h"
#include "async/fault_boundary.h"
#include "async/task.h"

namespace quelt::async {

struct RuntimeOptions {
    // Short name used for thread names and log records.
    std::string name = "runtime";
    // I/O worker threads; 0 means one per CPU, never fewer than kMinWorkers.
    std::size_t worker_threads = 0;
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

// Hooks around the thread-blocking part of block_on(): `before_wait` runs on
// the calling thread before the body starts, `after_wait` after it ended
// (also when it failed). The Python layer releases and retakes the
// interpreter lock there.
struct BlockingHooks {
    std::function<void()> before_wait;
    std::function<void()> after_wait;
};

class Runtime {
public:
    static constexpr std::size_t kMinWorkers = 2;

    // Builds a runtime and starts its workers. The object is never destroyed.
    // Throws std::system_error when the workers cannot be started.
    static Runtime& create(RuntimeOptions options);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime the calling thread belongs to, or null.
    static Runtime* current() noexcept;
    // True when the calling thread is one of this runtime's I/O workers.
    bool is_worker_thread() const noexcept;
    // True when the calling thread is one of this runtime's blocking-pool threads.
    bool is_blocking_thread() const noexcept;

    const std::string& name() const noexcept { return options_.name; }
    std::size_t worker_count() const noexcept { return target_workers_; }
    asio::io_context& context() noexcept { return io_; }
    TaskExecutor executor() noexcept { return io_.get_executor(); }

    // Starts a task on this runtime. `make_body` is a callable returning
    // asio::awaitable<T>; it is kept alive until the task ends (so a lambda's
    // captures are safe to use in its body).
    template <class Body>
    auto spawn(Body make_body) {
        return spawn_task(executor(), std::move(make_body));
    }
    template <class T>
    TaskHandle<T> spawn(asio::awaitable<T> body) {
        return spawn_task(executor(), std::move(body));
    }

    // Runs `job` on the blocking pool, detached. A fault is logged at error level.
    // Throws std::system_error when no pool thread can run it.
    void post_blocking(detail::Job job);

    // Hands `fn` to the blocking pool at once and returns an awaitable of its
    // result. A fault of `fn`, or a pool that cannot run it, fails the awaiting
    // task with std::runtime_error "spawn_blocking failed: <cause>". Cancelling
    // the wait does not stop `fn`; its result is then dropped.
    // (With g++ 12, build a closure with non-trivial captures into a local
    // before `co_await rt.spawn_blocking(local)`: a closure temporary created
    // inside a co_await expression is miscompiled.)
    template <class F>
    auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>>;

    // Runs `body` to completion on this runtime and blocks the calling thread
    // until it ends; returns its value or rethrows its exception. Usable from
    // any thread, including this runtime's workers and pool threads.
    template <class T>
    T block_on(asio::awaitable<T> body, const BlockingHooks& hooks = {});

private:
    explicit Runtime(RuntimeOptions options);
    void start_worker();
    void worker_main();
    void begin_blocking_wait() noexcept;
    void end_blocking_wait() noexcept;
    void wait_blocking(const std::function<bool()>& done, std::mutex& mutex, std::condition_variable& cv);

    const RuntimeOptions options_;
    const std::size_t target_workers_;
    asio::io_context io_;
    // Tracked work: the workers' run_one() waits instead of returning when idle.
    using TrackedExecutor = std::decay_t<decltype(asio::require(std::declval<TaskExecutor>(),
                                                                asio::execution::outstanding_work.tracked))>;
    TrackedExecutor keep_running_;
    std::atomic<std::size_t> active_workers_{0};
    std::atomic<std::size_t> worker_serial_{0};
    BlockingPool pool_;

};

namespace detail {

template <class R>
struct BlockingCell {
    std::mutex mutex;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<R>, Unit, R>> value;
    std::optional<std::string> error;
    WaitList<Unit> waiters;

    template <class V>
    void finish_value(V&& v) {
        finish([&] { value.emplace(std::forward<V>(v)); });
    }
    void finish_error(std::string cause) {
        finish([&] { error = std::move(cause); });
    }

private:
    template <class Store>
    void finish(Store store) {
        std::list<ParkedPtr<Unit>> woken;
        {
            std::lock_guard lock(mutex);
            store();
            done = true;
            woken = waiters.take_all();
        }
        complete_all(woken, Unit{});
    }
};

template <class T>
struct BlockOnCell {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> value;
    std::exception_ptr error;
};

template <class T>
asio::awaitable<void> run_block_on(std::shared_ptr<BlockOnCell<T>> cell, asio::awaitable<T> body) {
    std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            value.emplace();
        } else {
            value.emplace(co_await std::move(body));
        }
    } catch (...) {
        pass_forced_unwind();
        error = std::current_exception();
    }
    {
        std::lock_guard lock(cell->mutex);
        cell->value = std::move(value);
        cell->error = error;
        cell->done = true;
        cell->cv.notify_all();
    }
}

template <class R>
asio::awaitable<R> await_blocking(std::shared_ptr<BlockingCell<R>> cell) {
    co_await park<Unit>(cell, &BlockingCell<R>::waiters, [&]() -> std::optional<Unit> {
        if (cell->done) return Unit{};
        return std::nullopt;
    });
    std::lock_guard lock(cell->mutex);
    if (cell->error) throw std::runtime_error(fmt::format("spawn_blocking failed: {}", *cell->error));
    if constexpr (!std::is_void_v<R>) co_return std::move(*cell->value);
}

}  // namespace detail

// Not a coroutine: the closure is handed to the pool right away, and is
// never touched by a coroutine frame.
template <class F>
auto Runtime::spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto cell = std::make_shared<detail::BlockingCell<R>>();
    auto job = [cell, fn = std::move(fn)]() mutable {
        run_at_fault_boundary(
            [&] {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    cell->finish_value(detail::Unit{});
                } else {
                    cell->finish_value(fn());
                }
            },
            [&](const std::exception*) { cell->finish_error(detail::current_exception_text()); });
    };
    try {
        post_blocking(std::move(job));
    } catch (const std::exception& e) {
        cell->finish_error(e.what());
    }
    return detail::await_blocking<R>(std::move(cell));
}

template <class T>
T Runtime::block_on(asio::awaitable<T> body, const BlockingHooks& hooks) {
    auto cell = std::make_shared<detail::BlockOnCell<T>>();
    if (hooks.before_wait) hooks.before_wait();
    struct AfterWait {
        const BlockingHooks& hooks;
        ~AfterWait() {
            if (hooks.after_wait) hooks.after_wait();
        }
    } after_wait{hooks};
    auto strand = asio::make_strand(io_);
    asio::post(strand, [strand, cell, body = std::move(body)]() mutable {
        asio::co_spawn(strand, detail::run_block_on<T>(cell, std::move(body)), asio::detached);
    });
    wait_blocking([&cell] { return cell->done; }, cell->mutex, cell->cv);
    if (cell->error) std::rethrow_exception(cell->error);
    if constexpr (!std::is_void_v<T>) return std::move(*cell->value);
}

}  // namespace quelt::async
