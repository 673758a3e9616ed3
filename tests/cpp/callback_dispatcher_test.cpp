#include "utils/callback_dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "hv_ble_core/runtime.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using quelt::utils::CallbackDispatcher;

const std::string kTarget = "quelt_sdk::utils::callback_dispatcher";

// Polls `done` for up to 5 s.
template <class F>
bool eventually(F done) {
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Handler state shared with the blocking-pool thread; outlives each test's frame.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> seen;
    bool gate_open = true;
    bool overlapping = false;
    bool running = false;

    void handle(int item) {
        std::unique_lock lock(mutex);
        if (running) overlapping = true;
        running = true;
        seen.push_back(item);
        cv.notify_all();
        cv.wait(lock, [&] { return gate_open; });
        running = false;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    void set_gate(bool open) {
        std::lock_guard lock(mutex);
        gate_open = open;
        cv.notify_all();
    }
};

TEST(CallbackDispatcher, FullQueueDropsWithTheWarningAndKeepsOrder) {
    auto recorder = std::make_shared<Recorder>();
    recorder->set_gate(false);
    auto dispatcher = std::make_unique<CallbackDispatcher<int>>("message", [recorder](int item) { recorder->handle(item); });
    quelt::test::LogCapture logs;

    dispatcher->send(0);  // taken by the worker, which then waits at the gate
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    const int capacity = static_cast<int>(quelt::utils::CALLBACK_DISPATCHER_CAPACITY);
    for (int i = 1; i <= capacity + 2; ++i) dispatcher->send(i);

    const std::string full =
        "\u26a0\ufe0f  message callback dispatcher is full (lagging callback). Dropping sample to prevent memory "
        "overflow!";
    EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{full, full}));
    for (const auto& r : logs.records()) EXPECT_EQ(r.level, quelt::log::Level::Warn);

    recorder->set_gate(true);
    ASSERT_TRUE(eventually([&] { return recorder->count() == static_cast<std::size_t>(capacity) + 1; }));
    std::vector<int> expected(capacity + 1);
    for (int i = 0; i <= capacity; ++i) expected[i] = i;
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->seen, expected);
        EXPECT_FALSE(recorder->overlapping);
    }
    dispatcher.reset();
    EXPECT_TRUE(eventually([&] { return logs.count("message callback dispatcher stopped") == 1; }));
}

TEST(CallbackDispatcher, HandlerFaultRestartsWithTheNextItem) {
    auto recorder = std::make_shared<Recorder>();
    auto dispatcher = std::make_unique<CallbackDispatcher<int>>("IMU", [recorder](int item) {
        if (item < 0) throw std::runtime_error("handler fault");
        recorder->handle(item);
    });
    quelt::test::LogCapture logs;
    dispatcher->send(1);
    dispatcher->send(-1);
    ASSERT_TRUE(eventually([&] { return logs.count("task failed: spawn_blocking failed: handler fault") == 1; }));
    dispatcher->send(2);
    ASSERT_TRUE(eventually([&] { return recorder->count() == 2; }));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->seen, (std::vector<int>{1, 2}));
    }
    dispatcher.reset();
    EXPECT_TRUE(eventually([&] { return logs.count("IMU callback dispatcher stopped") == 1; }));
    EXPECT_EQ(logs.messages(kTarget), (std::vector<std::string>{"Restarting IMU callback dispatcher after send failure",
                                                                 "IMU callback dispatcher stopped"}));
}

TEST(CallbackDispatcher, WorkerRunsOnTheFirstSendersRuntimeAndHandlerOnItsPool) {
    struct Seen {
        quelt::async::Runtime* runtime;
        bool blocking;
    };
    auto seen = std::make_shared<std::promise<Seen>>();
    auto dispatcher = std::make_unique<CallbackDispatcher<int>>("IMU", [seen](int) {
        auto* rt = quelt::async::Runtime::current();
        seen->set_value({rt, rt != nullptr && rt->is_blocking_thread()});
    });
    std::thread([&] { dispatcher->send(1); }).join();  // a thread of no runtime
    Seen where = seen->get_future().get();
    EXPECT_EQ(where.runtime, &quelt::hv_ble_core::runtime::RUNTIME());
    EXPECT_TRUE(where.blocking);

    // Dropping the dispatcher closes its queue: the worker says so and ends.
    quelt::test::LogCapture logs;
    dispatcher.reset();
    EXPECT_TRUE(eventually([&] { return logs.count("IMU callback dispatcher stopped") == 1; }));
}

}  // namespace
