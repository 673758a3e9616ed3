#pragma once
// Elastic pool of threads for closures that block.
//
// A job goes to an idle thread, or to a new one while fewer than the maximum
// exist; beyond that it waits in FIFO order. Idle threads end after the
// keep-alive. Threads are detached and the pool is never destroyed (it belongs
// to a runtime that lives until the process ends).
// Every job runs inside a catch-all that logs a fault at error level.
// post() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "async/detail/job.h"

namespace quelt::async {

class BlockingPool {
public:
    // `on_thread_start` runs first on every new pool thread (the runtime marks
    // the thread as its own there).
    BlockingPool(std::string name, std::size_t max_threads, std::chrono::milliseconds keep_alive,
                 std::function<void()> on_thread_start);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`. Throws std::system_error when no thread exists and none can
    // be started (the job is then dropped without running).
    void post(detail::Job job);

    std::size_t thread_count() const;

private:
    void thread_main();

    const std::string name_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const std::function<void()> on_thread_start_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<detail::Job> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace quelt::async
