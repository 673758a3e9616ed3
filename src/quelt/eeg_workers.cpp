#include "quelt/eeg_workers.h"

#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.h"
#include "base/no_destructor.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"
#include "lsl/outlet.h"
#include "quelt/data_callbacks.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_path.h"

namespace quelt::quelt {
namespace {


struct WorkerSlot {
    std::mutex mutex;
    std::optional<async::TaskHandle<void>> handle;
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

using WorkerBody = asio::awaitable<void> (*)(async::BroadcastReceiver<AfeEegBatch>);

void ensure_worker(WorkerSlot& slot, bool enable, WorkerBody body, const WorkerTexts& texts) {
    std::optional<async::TaskHandle<void>> stopped;
    bool started = false;
    std::string failure;
    {
        std::lock_guard lock(slot.mutex);
        if (enable) {
            // A worker that ended by itself (a fault) is replaced, so the
            // callback does not go silent for the rest of the process.
            if (!slot.handle || slot.handle->is_finished()) {
                try {
                    // spawn_with_handle only posts: the worker never runs under this lock.
                    slot.handle = hv_ble_core::runtime::spawn_with_handle(
                        [body, receiver = AFE_EEG_CHANNEL().subscribe()]() mutable { return body(std::move(receiver)); });
                    started = true;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        } else if (slot.handle) {
            stopped = std::exchange(slot.handle, std::nullopt);
        }
    }
    if (stopped) {
        stopped->abort();
        QLOG_INFO(kDataLogTarget, "{}", texts.stopped);
    }
    if (started) QLOG_INFO(kDataLogTarget, "{}", texts.started);
    if (!failure.empty()) QLOG_ERROR(kDataLogTarget, "failed to start an AFE/EEG worker: {}", failure);
}

bool worker_running(WorkerSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.handle && !slot.handle->is_finished();
}

void run_eeg_callback(AfeEegBatch batch) {
    if (auto call = data_callback_hooks().call_eeg) call(std::move(batch));
}

}  // namespace

void ensure_eeg_callback_worker(bool enable) {
    ensure_worker(EEG_CALLBACK_WORKER(), enable, &eeg_callback_worker, kCallbackTexts);
}

void ensure_eeg_lsl_worker(bool enable) { ensure_worker(EEG_LSL_WORKER(), enable, &eeg_lsl_worker, kLslTexts); }

bool eeg_callback_worker_running() { return worker_running(EEG_CALLBACK_WORKER()); }
bool eeg_lsl_worker_running() { return worker_running(EEG_LSL_WORKER()); }

asio::awaitable<void> eeg_callback_worker(async::BroadcastReceiver<AfeEegBatch> receiver) {
    for (;;) {
        auto got = co_await receiver.recv();
        if (got) {
            // A named closure, not a temporary inside the co_await (g++ 12).
            auto call = [batch = std::move(got).value()]() mutable { run_eeg_callback(std::move(batch)); };
            co_await hv_ble_core::runtime::spawn_blocking(std::move(call));
        } else if (got.error().is_lagged()) {
            QLOG_WARN(kDataLogTarget, "AFE/EEG user callback worker lagged by {} batches", got.error().missed());
        } else {
            QLOG_WARN(kDataLogTarget, "AFE/EEG user callback broadcast channel closed");
            co_return;
        }
    }
}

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
