/*
 * One mutex guards the job queue and two counters. threads_ counts threads that are running or
 * being started, and idle_ counts those waiting on wake_. post() decides under the lock whether to
 * wake an idle thread or reserve room for a new one. thread_main takes jobs until it has waited
 * keep_alive_ with no work.
 */
#include "async/blocking_pool.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "async/fault_boundary.h"
#include "log/log.h"

namespace quelt::async {
namespace {
constexpr std::string_view kBlockingPoolLogTarget = "quelt_sdk::async::blocking_pool";
// Linux limits thread names to 15 bytes.
constexpr std::size_t kPoolThreadNameMax = 15;
}  // namespace

// A maximum of 0 is raised to 1, so at least one thread may be started.
BlockingPool::BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : name_(std::move(name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::post(detail::Job job) {
    bool start_thread = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // Every queued job needs its own idle thread, or a new one.
        if (jobs_.size() > idle_ && threads_ < max_threads_) {
            // The count is raised before the thread exists, so concurrent posts do not start more
            // threads than the maximum allows.
            ++threads_;
            start_thread = true;
        } else {
            wake_.notify_one();
        }
    }
    if (!start_thread) return;
    try {
        std::thread(&BlockingPool::thread_main, this).detach();
    } catch (const std::system_error& e) {
        bool stranded = false;
        {
            std::lock_guard lock(mutex_);
            // This undoes the reservation. If other threads remain, the job stays queued for them
            // and the failure is only logged.
            --threads_;
            // With no thread at all, nothing would ever run the job.
            if (threads_ == 0) {
                stranded = true;
                job = std::move(jobs_.back());
                jobs_.pop_back();
            }
        }
        QLOG_ERROR(kBlockingPoolLogTarget, "failed to start a blocking thread: {}", e.what());
        if (stranded) throw;
    }
}

void BlockingPool::thread_main() {
    std::string thread_name = name_.substr(0, kPoolThreadNameMax);
    pthread_setname_np(pthread_self(), thread_name.c_str());
    if (on_thread_start_) on_thread_start_();
    std::unique_lock lock(mutex_);
    for (;;) {
        while (jobs_.empty()) {
            ++idle_;
            // The predicate absorbs spurious wake-ups. A false result means the timeout passed
            // with no job, so the thread retires and lowers threads_ under the lock, letting
            // post() start a replacement.
            bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty(); });
            --idle_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        detail::Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_at_fault_boundary([&job] { job(); }, [](const std::exception* error) {
            QLOG_ERROR(kBlockingPoolLogTarget, "blocking job failed: {}",
                       error != nullptr ? error->what() : "unknown error");
        });
        job = detail::Job();  // the job's state dies outside the pool's lock
        lock.lock();
    }
}

}  // namespace quelt::async
