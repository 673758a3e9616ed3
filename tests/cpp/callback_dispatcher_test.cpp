#include "utils/callback_dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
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

const std::string kDispatcherTarget = "quelt_sdk::utils::callback_dispatcher";

// Polls `done` for up to 5 s.
template <class F>
bool dispatched_eventually(F done) {
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Handler state shared with the blocking-pool thread; outlives each test's frame.
struct CallRecorder {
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
    std::vector<int> items() {
        std::lock_guard lock(mutex);
        return seen;
    }
    void set_gate(bool open) {
        std::lock_guard lock(mutex);
        gate_open = open;
        cv.notify_all();
    }
};

TEST(CallbackDispatcher, FullQueueDropsWithTheWarningAndKeepsOrder) {
    auto recorder = std::make_shared<CallRecorder>();
    recorder->set_gate(false);
    auto dispatcher = std::make_unique<CallbackDispatcher<int>>("message", [recorder](int item) { recorder->handle(item); });
    quelt::test::LogCapture logs;

    dispatcher->send(0);  // taken by the worker, which then waits at the gate
    ASSERT_TRUE(dispatched_eventually([&] { return recorder->count() == 1; }));
    const int capacity = static_cast<int>(quelt::utils::CALLBACK_DISPATCHER_CAPACITY);
    for (int i = 1; i <= capacity + 2; ++i) dispatcher->send(i);

    const std::string full =
        "\u26a0\ufe0f  message callback dispatcher is full (lagging callback). Dropping sample to prevent memory "
        "overflow!";
    EXPECT_EQ(logs.messages(kDispatcherTarget), (std::vector<std::string>{full, full}));
    for (const auto& r : logs.records()) EXPECT_EQ(r.level, quelt::log::Level::Warn);

    recorder->set_gate(true);
    ASSERT_TRUE(dispatched_eventually([&] { return recorder->count() == static_cast<std::size_t>(capacity) + 1; }));
    std::vector<int> expected(capacity + 1);
    for (int i = 0; i <= capacity; ++i) expected[i] = i;
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->seen, expected);
        EXPECT_FALSE(recorder->overlapping);
    }
    dispatcher.reset();
    EXPECT_TRUE(dispatched_eventually([&] { return logs.count("message callback dispatcher stopped") == 1; }));
}

TEST(CallbackDispatcher, HandlerFaultRestartsWithTheNextItem) {
    auto recorder = std::make_shared<CallRecorder>();
    auto dispatcher = std::make_unique<CallbackDispatcher<int>>("IMU", [recorder](int item) {
        if (item < 0) throw std::runtime_error("handler fault");
        recorder->handle(item);
    });
    quelt::test::LogCapture logs;
    dispatcher->send(1);
    dispatcher->send(-1);
    ASSERT_TRUE(dispatched_eventually([&] { return logs.count("task failed: spawn_blocking failed: handler fault") == 1; }));
    dispatcher->send(2);
    ASSERT_TRUE(dispatched_eventually([&] { return recorder->count() == 2; }));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->seen, (std::vector<int>{1, 2}));
    }
    dispatcher.reset();
    EXPECT_TRUE(dispatched_eventually([&] { return logs.count("IMU callback dispatcher stopped") == 1; }));
    EXPECT_EQ(logs.messages(kDispatcherTarget),
              (std::vector<std::string>{"Restarting IMU callback dispatcher after send failure",
                                                                 "IMU callback dispatcher stopped"}));
}

// Holds the sending thread up at the first move of an item once `hold_when`
// is true, until open(): the test can then act between the dispatcher's choice
// of a queue and the item's arrival in it.
class MoveGate {
public:
    explicit MoveGate(std::function<bool()> hold_when) : hold_when_(std::move(hold_when)) {}
    ~MoveGate() { open(); }

    void on_move() {
        {
            std::lock_guard lock(mutex_);
            if (used_ || !hold_when_()) return;
            used_ = true;
        }
        reached_.set_value();
        released_.wait();
    }
    bool reached(std::chrono::milliseconds limit) {
        return reached_future_.wait_for(limit) == std::future_status::ready;
    }
    void open() {
        std::lock_guard lock(mutex_);
        if (!opened_) release_.set_value();
        opened_ = true;
    }

private:
    std::function<bool()> hold_when_;
    std::mutex mutex_;
    bool used_ = false;
    bool opened_ = false;
    std::promise<void> reached_;
    std::future<void> reached_future_ = reached_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// A dispatcher item whose moves a MoveGate can hold up; a negative value makes
// the handler fail, which ends the worker and closes its queue.
struct GatedItem {
    int value = 0;
    std::shared_ptr<MoveGate> gate;

    GatedItem(int v, std::shared_ptr<MoveGate> g = nullptr) : value(v), gate(std::move(g)) {}
    GatedItem(const GatedItem&) = default;
    GatedItem& operator=(const GatedItem&) = default;
    GatedItem& operator=(GatedItem&&) = default;
    GatedItem(GatedItem&& other) noexcept : value(other.value), gate(std::move(other.gate)) {
        if (gate) gate->on_move();
    }
};

TEST(CallbackDispatcher, AnItemWhoseRestartedQueueIsClosedAgainIsDroppedNotRetried) {
    auto recorder = std::make_shared<CallRecorder>();
    auto dispatcher = std::make_unique<CallbackDispatcher<GatedItem>>("IMU", [recorder](GatedItem item) {
        if (item.value < 0) throw std::runtime_error("handler fault");
        recorder->handle(item.value);
    });
    quelt::test::LogCapture logs;
    const std::string fault = "task failed: spawn_blocking failed: handler fault";
    const std::string restart = "Restarting IMU callback dispatcher after send failure";

    dispatcher->send(GatedItem(-1));  // the first worker ends
    ASSERT_TRUE(dispatched_eventually([&] { return logs.count(fault) == 1; }));

    // The probe finds that queue closed, the dispatcher restarts, and the probe
    // is held on its way into the new queue while that worker ends as well.
    auto gate = std::make_shared<MoveGate>([&logs, restart] { return logs.count(restart) == 1; });
    struct Prober {  // opens the gate and joins even when an assertion ends the test early
        std::shared_ptr<MoveGate> gate;
        std::thread thread;
        ~Prober() {
            gate->open();
            if (thread.joinable()) thread.join();
        }
    } prober{gate, std::thread([&dispatcher, gate] { dispatcher->send(GatedItem(7, gate)); })};
    ASSERT_TRUE(gate->reached(5000ms));
    dispatcher->send(GatedItem(-2));
    ASSERT_TRUE(dispatched_eventually([&] { return logs.count(fault) == 2; }));
    gate->open();
    prober.thread.join();

    // The probe was dropped with a warning, not retried; the next item starts a
    // new worker and is delivered.
    dispatcher->send(GatedItem(8));
    ASSERT_TRUE(dispatched_eventually([&] { return !recorder->items().empty() && recorder->items().back() == 8; }));
    EXPECT_EQ(recorder->items(), std::vector<int>{8});
    EXPECT_EQ(logs.messages(kDispatcherTarget),
              (std::vector<std::string>{restart, "IMU callback dispatcher closed again after restart. Dropping sample"}));
    dispatcher.reset();
    EXPECT_TRUE(dispatched_eventually([&] { return logs.count("IMU callback dispatcher stopped") == 1; }));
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
    EXPECT_TRUE(dispatched_eventually([&] { return logs.count("IMU callback dispatcher stopped") == 1; }));
}

}  // namespace
