/*
 * Tracks, per thread, which runtime it serves and in what role. worker_main sets the binding for
 * I/O workers, the pool's start hook sets it for blocking threads, and wait_blocking sets it for
 * the length of a wait. create() starts target_workers_ workers, each looping on io_.run_one(),
 * which the tracked executor keeps from returning while idle. active_workers_ counts the threads
 * serving the runtime: a worker that blocks lowers it and starts a replacement when the count
 * falls below target, and any worker that sees the count above target retires.
 */
#include "async/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "async/fault_boundary.h"
#include "log/log.h"

namespace quelt::async {
namespace {

constexpr std::string_view kRuntimeLogTarget = "quelt_sdk::async::runtime";
// Linux limits thread names to 15 bytes.
constexpr std::size_t kRuntimeThreadNameMax = 15;

enum class Role { None, Worker, Blocking };

struct ThreadBinding {
    Runtime* runtime = nullptr;
    Role role = Role::None;
};

thread_local ThreadBinding t_binding;

void name_thread(const std::string& name) {
    std::string truncated = name.substr(0, kRuntimeThreadNameMax);
    // Truncating first keeps the name within the platform's 15-byte limit, so a long runtime name
    // is cut rather than left unset.
    pthread_setname_np(pthread_self(), truncated.c_str());
}

std::size_t default_workers(std::size_t requested) {
    std::size_t n = requested != 0 ? requested : std::thread::hardware_concurrency();
    // Example: requested 0 on a single-CPU machine gives 1, raised to kMinWorkers 2; if
    // hardware_concurrency reports 0, max also lifts it to 2.
    return std::max(n, Runtime::kMinWorkers);
}

}  // namespace

Runtime& Runtime::create(RuntimeOptions options) {
    // Deliberately leaked: workers and pool threads refer to it until the process ends.
    Runtime* runtime = new Runtime(std::move(options));
    // Workers start only after construction, so keep_running_ already holds tracked work when they
    // first call run_one; a failed thread start throws out of create.
    for (std::size_t i = 0; i < runtime->target_workers_; ++i) runtime->start_worker();
    return *runtime;
}

// options_ is declared first, so target_workers_ and pool_ read the moved-in member rather than
// the moved-from parameter.
Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      target_workers_(default_workers(options_.worker_threads)),
      keep_running_(asio::require(io_.get_executor(), asio::execution::outstanding_work.tracked)),
      pool_(options_.name + "-blk", options_.max_blocking_threads, options_.blocking_keep_alive,
            [this] { t_binding = ThreadBinding{this, Role::Blocking}; }) {}

Runtime* Runtime::current() noexcept { return t_binding.runtime; }

bool Runtime::is_worker_thread() const noexcept {
    return t_binding.runtime == this && t_binding.role == Role::Worker;
}

bool Runtime::is_blocking_thread() const noexcept {
    return t_binding.runtime == this && t_binding.role == Role::Blocking;
}

void Runtime::post_blocking(detail::Job job) { pool_.post(std::move(job)); }

void Runtime::start_worker() {
    // The count is raised before the thread exists, so the new worker's retire check already
    // counts it; the catch undoes this when no thread could be created.
    active_workers_.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread(&Runtime::worker_main, this).detach();
    } catch (...) {
        active_workers_.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
}

void Runtime::worker_main() {
    name_thread(fmt::format("{}-w{}", options_.name, worker_serial_.fetch_add(1, std::memory_order_relaxed)));
    t_binding = ThreadBinding{this, Role::Worker};
    for (;;) {
        // A stand-in started for a worker blocked in block_on() leaves once
        // that worker is back: the runtime returns to its normal size.
        std::size_t active = active_workers_.load(std::memory_order_acquire);
        while (active > target_workers_) {
            // Example: target 4 and active 5 after a blocked worker returns; the first worker to
            // get here swaps 5 to 4 and exits, and a failed exchange reloads active, so concurrent
            // retirements stop at target.
            if (active_workers_.compare_exchange_weak(active, active - 1, std::memory_order_acq_rel)) return;
        }
        // One handler runs per call, so the retire check above runs between handlers.
        run_at_fault_boundary([this] { io_.run_one(); },
                              [this](const std::exception* error) {
                                  QLOG_ERROR(kRuntimeLogTarget, "{} worker: handler failed: {}", options_.name,
                                             error != nullptr ? error->what() : "unknown error");
                              });
    }
}

void Runtime::begin_blocking_wait() noexcept {
    // This worker stops serving the runtime; start a stand-in when that leaves
    // fewer than the normal number serving.
    std::size_t remaining = active_workers_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Example: target 2 with two serving; the first to block leaves 1, below 2, so a replacement
    // starts. A failed start is only logged.
    if (remaining >= target_workers_) return;
    try {
        start_worker();
    } catch (const std::exception& e) {
        QLOG_ERROR(kRuntimeLogTarget, "{}: failed to start a stand-in worker: {}", options_.name, e.what());
    }
}

// This can push the count above target; the extra worker then leaves at its next loop check.
void Runtime::end_blocking_wait() noexcept { active_workers_.fetch_add(1, std::memory_order_acq_rel); }

void Runtime::wait_blocking(const std::function<bool()>& done, std::mutex& mutex, std::condition_variable& cv) {
    ThreadBinding saved = t_binding;
    // Only a worker hands over its role; pool threads and outside threads block without a
    // replacement.
    Runtime* blocked_worker_of = saved.role == Role::Worker ? saved.runtime : nullptr;
    if (blocked_worker_of != nullptr) blocked_worker_of->begin_blocking_wait();
    // While it waits, the thread belongs to the runtime it waits on.
    if (saved.runtime == nullptr) t_binding = ThreadBinding{this, Role::None};
    {
        std::unique_lock lock(mutex);
        // done is rechecked under the same mutex that run_block_on holds while it sets done and
        // notifies, so the wakeup cannot slip between check and wait.
        cv.wait(lock, done);
    }
    // The binding is restored before the count is raised again, so the thread is bound as a worker
    // once it counts as one.
    t_binding = saved;
    if (blocked_worker_of != nullptr) blocked_worker_of->end_blocking_wait();
}

}  // namespace quelt::async
