#include "quelt/eeg_workers.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/fault_boundary.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/expected.h"
#include "base/no_destructor.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"
#include "lsl/outlet.h"
#include "quelt/data_callbacks.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_path.h"

namespace quelt::quelt {
namespace {

void run_eeg_callback(AfeEegBatch batch) {
    if (auto call = data_callback_hooks().call_eeg) call(std::move(batch));
}

// Hands the batches of the callback worker's receiver, in order and one at a
// time, to the blocking pool. The pump is itself what waits on the channel:
// a send completes it on the sending thread by posting the next drain
// straight to the pool, so a batch wakes one thread (the pool thread) rather
// than three (a runtime worker for the batch, the pool thread for the call, a
// worker again when the call returns). The worker task owns the pump and
// waits for its end: a fault of a call or the channel closed. Stopping the
// worker stops the pump at once (see RunningWorker), and the task's end, an
// abort included, stops it too.
class CallbackPump final : public async::detail::Parked<async::detail::Unit>,
                           public std::enable_shared_from_this<CallbackPump> {
public:
    // How the pump ended: the fault's text, or nullopt for a closed channel.
    using End = std::optional<std::string>;

    CallbackPump(async::BroadcastReceiver<AfeEegBatch> receiver, async::Runtime& runtime,
                 async::OneShotSender<End> ended)
        : receiver_(std::move(receiver)), runtime_(runtime), ended_(std::move(ended)) {}

    // The first drain: batches may be waiting already (a worker started by a
    // cut receives that cut's batch).
    void start() noexcept { post_drain(); }

    // No call starts once this returned; a call that runs ends normally.
    void stop() noexcept {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        (void)receiver_.unpark(this);  // the caller owns the pump: never its last reference
    }

    // A send or the close took the pump off the channel's wait list; runs on
    // that thread, after the channel's lock was released.
    void complete(std::error_code, std::optional<async::detail::Unit>) override { post_drain(); }

private:
    using Got = base::Expected<AfeEegBatch, async::BroadcastTryRecvError>;

    void post_drain() noexcept {
        try {
            runtime_.post_blocking([self = shared_from_this()] { self->drain(); });
        } catch (const std::exception& e) {
            end(std::string(e.what()));
        }
    }

    // On a pool thread; only one at a time, since a drain is posted only
    // when the pump was parked, which a drain does last.
    void drain() {
        for (;;) {
            std::optional<Got> got;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                got.emplace(receiver_.try_recv_or_park(shared_from_this()));
            }
            if (*got) {
                if (!call(std::move(*got).value())) return;
            } else if (got->error().is_lagged()) {
                QLOG_WARN(kDataLogTarget, "AFE/EEG user callback worker lagged by {} batches", got->error().missed());
            } else if (got->error().is_closed()) {
                QLOG_WARN(kDataLogTarget, "AFE/EEG user callback broadcast channel closed");
                end(std::nullopt);
                return;
            } else {
                return;  // parked: the next send posts the next drain
            }
        }
    }

    // False when the call faulted: the pump has then ended.
    bool call(AfeEegBatch batch) {
        bool ok = true;
        async::run_at_fault_boundary([&] { run_eeg_callback(std::move(batch)); },
                                     [&](const std::exception*) {
                                         ok = false;
                                         end(async::detail::current_exception_text());
                                     });
        return ok;
    }

    void end(End why) noexcept {
        std::optional<async::OneShotSender<End>> sender;
        {
            std::lock_guard lock(mutex_);
            sender = std::exchange(ended_, std::nullopt);
        }
        if (sender) (void)sender->send(std::move(why));
    }

    std::mutex mutex_;  // before the channel's lock, never the other way round
    bool stopped_ = false;
    async::BroadcastReceiver<AfeEegBatch> receiver_;
    async::Runtime& runtime_;
    std::optional<async::OneShotSender<End>> ended_;
};

// A running worker: its task and, for the callback worker, the pump the task
// owns. Stopping the worker stops the pump at once: the task's abort reaches
// the task only at its next step, on its own strand, and the pump, which runs
// on the blocking pool, must not take another batch meanwhile (the worker
// that replaces it may already be listening for that batch).
struct RunningWorker {
    async::TaskHandle<void> task;
    std::weak_ptr<CallbackPump> pump;  // empty for the LSL worker
};

struct WorkerSlot {
    std::mutex mutex;
    std::optional<RunningWorker> worker;
};

WorkerSlot& EEG_CALLBACK_WORKER() {
    static auto& slot = base::no_destructor<WorkerSlot>();
    return slot;
}

WorkerSlot& EEG_LSL_WORKER() {
    static auto& slot = base::no_destructor<WorkerSlot>();
    return slot;
}

struct WorkerTexts {
    std::string_view started;
    std::string_view stopped;
};

constexpr WorkerTexts kCallbackTexts{"AFE/EEG user callback worker started", "AFE/EEG user callback worker stopped"};
constexpr WorkerTexts kLslTexts{"AFE/EEG LSL worker started", "AFE/EEG LSL worker stopped"};

// Starts a worker on the calling thread's runtime (the shared one outside
// any); it only posts, so the worker never runs under the slot's lock.
using WorkerStart = RunningWorker (*)(async::BroadcastReceiver<AfeEegBatch>);

RunningWorker start_lsl_worker(async::BroadcastReceiver<AfeEegBatch> receiver) {
    return {hv_ble_core::runtime::spawn_with_handle(
                [receiver = std::move(receiver)]() mutable { return eeg_lsl_worker(std::move(receiver)); }),
            {}};
}

// The callback worker's task: it owns the pump and waits for its end.
asio::awaitable<void> run_callback_pump(std::shared_ptr<CallbackPump> pump,
                                        async::OneShotReceiver<CallbackPump::End> ended) {
    // However the task ends (an abort included), no call starts after it.
    struct StopOnExit {
        CallbackPump& pump;
        ~StopOnExit() { pump.stop(); }
    } stop_on_exit{*pump};
    pump->start();
    const std::optional<CallbackPump::End> end = co_await ended.recv();
    // A fault ends the task with the text a failed hand-off to the pool has
    // always had, so that the worker is seen as ended and replaced.
    if (end && *end) throw std::runtime_error(fmt::format("spawn_blocking failed: {}", **end));
}

RunningWorker start_callback_worker(async::BroadcastReceiver<AfeEegBatch> receiver) {
    async::Runtime& runtime = hv_ble_core::runtime::current_or_shared();
    auto [ended_sender, ended] = async::oneshot_channel<CallbackPump::End>();
    auto pump = std::make_shared<CallbackPump>(std::move(receiver), runtime, std::move(ended_sender));
    std::weak_ptr<CallbackPump> weak = pump;
    auto task = runtime.spawn([pump = std::move(pump), ended = std::move(ended)]() mutable {
        return run_callback_pump(std::move(pump), std::move(ended));
    });
    return {std::move(task), std::move(weak)};
}

void ensure_worker(WorkerSlot& slot, bool enable, WorkerStart start, const WorkerTexts& texts) {
    std::optional<RunningWorker> stopped;
    bool started = false;
    std::string failure;
    {
        std::lock_guard lock(slot.mutex);
        if (enable) {
            // A worker that ended by itself (a fault) is replaced, so the
            // callback does not go silent for the rest of the process.
            if (!slot.worker || slot.worker->task.is_finished()) {
                try {
                    slot.worker = start(AFE_EEG_CHANNEL().subscribe());
                    started = true;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        } else if (slot.worker) {
            stopped = std::exchange(slot.worker, std::nullopt);
        }
    }
    if (stopped) {
        if (const std::shared_ptr<CallbackPump> pump = stopped->pump.lock()) pump->stop();
        stopped->task.abort();
        QLOG_INFO(kDataLogTarget, "{}", texts.stopped);
    }
    if (started) QLOG_INFO(kDataLogTarget, "{}", texts.started);
    if (!failure.empty()) QLOG_ERROR(kDataLogTarget, "failed to start an AFE/EEG worker: {}", failure);
}

bool worker_running(WorkerSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.worker && !slot.worker->task.is_finished();
}

}  // namespace

void ensure_eeg_callback_worker(bool enable) {
    ensure_worker(EEG_CALLBACK_WORKER(), enable, &start_callback_worker, kCallbackTexts);
}

void ensure_eeg_lsl_worker(bool enable) { ensure_worker(EEG_LSL_WORKER(), enable, &start_lsl_worker, kLslTexts); }

bool eeg_callback_worker_running() { return worker_running(EEG_CALLBACK_WORKER()); }
bool eeg_lsl_worker_running() { return worker_running(EEG_LSL_WORKER()); }

asio::awaitable<void> eeg_lsl_worker(async::BroadcastReceiver<AfeEegBatch> receiver) {
    for (;;) {
        auto got = co_await receiver.recv();
        if (got) {
            push_batch_to_lsl(got.value());
        } else if (got.error().is_lagged()) {
            QLOG_WARN(kDataLogTarget, "AFE/EEG LSL worker lagged by {} batches", got.error().missed());
        } else {
            QLOG_WARN(kDataLogTarget, "AFE/EEG LSL broadcast channel closed");
            co_return;
        }
    }
}

void push_batch_to_lsl(const AfeEegBatch& batch) {
    lsl::LslStateSlot& slot = lsl::LSL_STATE();
    std::lock_guard lock(slot.mutex);
    if (!slot.state) return;  // "LSL outlet is not initialized"
    lsl::LslState& state = *slot.state;
    if (!state.streaming || !state.outlet) return;
    // "Channel samples count ({}) doesn't match timestamps count ({})"
    if (batch.rows() != batch.lsl_timestamps.size()) return;
    const std::size_t rows = batch.rows();
    // Every sample has AfeEegBatch::WIDTH values: an outlet of another width
    // takes none of them.
    if (state.outlet->channel_count() != AfeEegBatch::WIDTH) return;
    std::vector<double> values;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::span<const float> sample = batch.sample(i);
        values.assign(sample.begin(), sample.end());
        const bool pushthrough = i + 1 == rows;
        const int result = state.outlet->push_sample(values.data(), batch.lsl_timestamps[i], pushthrough);
        if (result < 0) return;  // an LSL error ends the batch, without a record
    }
}

}  // namespace quelt::quelt
