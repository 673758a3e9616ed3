/*
 * Keeps one mutex-guarded slot that holds the current recording's batch sender, its recording
 * number and its sample rate. Putting replaces all three. Taking empties the sender slot, and the
 * numbered take does so only while the number still matches. feed_edf_recording try-sends under
 * the lock; once the lock is released, it logs any failure and spawns the registered stop task
 * with the number it read. The stop task lives in a separate atomic, so registering it needs no
 * slot lock.
 */
#include "edf/batch_sender.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/no_destructor.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::edf {
namespace {

// The data path's fixed target (see quelt/data_log_target.h, which edf may not include).
constexpr std::string_view kBatchSenderLogTarget = "quelt_sdk::quelt::data";

struct EdfSenderSlot {
    std::mutex mutex;
    std::optional<EdfBatchSender> sender;
    std::uint64_t recording = 0;
    std::uint64_t sample_rate = 0;  // of the recording's file; 0: not said
};

EdfSenderSlot& EDF_BATCH_SENDER() {
    static auto& slot = base::no_destructor<EdfSenderSlot>();
    return slot;
}

std::atomic<EdfStopTask>& edf_stop_task() {
    static auto& task = base::no_destructor<std::atomic<EdfStopTask>>(nullptr);
    return task;
}

void start_edf_stop_task(std::uint64_t recording) {
    const EdfStopTask task = edf_stop_task().load(std::memory_order_acquire);
    if (task == nullptr) return;
    try {
        // The task pointer is captured by value, so a later set_edf_stop_task does not affect this
        // spawn; a spawn that throws is only logged.
        hv_ble_core::runtime::spawn([task, recording] { return task(recording); });
    } catch (const std::exception& e) {
        QLOG_ERROR(kBatchSenderLogTarget, "failed to start the EDF stop task: {}", e.what());
    }
}

}  // namespace

void put_edf_batch_sender(EdfBatchSender sender, std::uint64_t recording, std::uint64_t sample_rate) {
    // The old sender lands here and is destroyed, closing its queue, only after the lock block
    // ends.
    std::optional<EdfBatchSender> previous;
    {
        EdfSenderSlot& slot = EDF_BATCH_SENDER();
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.sender, std::move(sender));
        slot.recording = recording;
        slot.sample_rate = sample_rate;
    }
}

std::optional<EdfBatchSender> take_edf_batch_sender() {
    EdfSenderSlot& slot = EDF_BATCH_SENDER();
    std::lock_guard lock(slot.mutex);
    slot.recording = 0;
    return std::exchange(slot.sender, std::nullopt);
}

std::optional<EdfBatchSender> take_edf_batch_sender(std::uint64_t recording) {
    EdfSenderSlot& slot = EDF_BATCH_SENDER();
    std::lock_guard lock(slot.mutex);
    // A stop task for an older recording sees a different number here and leaves the newer sender
    // in place.
    if (slot.recording != recording) return std::nullopt;
    slot.recording = 0;
    return std::exchange(slot.sender, std::nullopt);
}

bool has_edf_batch_sender() {
    EdfSenderSlot& slot = EDF_BATCH_SENDER();
    std::lock_guard lock(slot.mutex);
    return slot.sender.has_value();
}

void set_edf_stop_task(EdfStopTask task) noexcept { edf_stop_task().store(task, std::memory_order_release); }

bool feed_edf_recording(EdfSampleBatch batch, std::uint64_t sample_rate) {
    std::string failure;
    std::uint64_t recording = 0;
    {
        EdfSenderSlot& slot = EDF_BATCH_SENDER();
        std::lock_guard lock(slot.mutex);
        // With no recording running, the batch is dropped and reported as handled.
        if (!slot.sender) return true;
        // Checked under the slot's lock, so that no batch of another rate gets
        // into a queue put in place after its rate changed.
        if (sample_rate != 0 && slot.sample_rate != 0 && sample_rate != slot.sample_rate) return false;
        auto sent = slot.sender->try_send(std::move(batch));
        if (sent) return true;
        failure = sent.error().to_string();
        // Read together with the failed send, so the stop targets the recording whose queue
        // failed.
        recording = slot.recording;
    }
    QLOG_ERROR(kBatchSenderLogTarget,
               "\u26a0\ufe0f EDF recording channel is full or closed: {}. Stopping EDF recording to prevent OOM!",
               failure);
    start_edf_stop_task(recording);
    return true;
}

}  // namespace quelt::edf
