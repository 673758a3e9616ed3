/*
 * Turns each EEG batch into one-second EDF+ data records. handle checks the batch shape, then
 * annotates status changes at each sample's absolute position, because the counter advances only
 * afterwards. It then filters and limits the samples into per-channel buffers, hands every full
 * second to EdfWriter::write_samples, and erases the samples it used. The recorder shares the
 * EDF_WRITER slot and its mutex with the writer. After an I/O failure it clears EDF_RECORDING and
 * sets writes_refused_, so later records are cut and dropped. edf_recorder_task feeds batches in
 * order and yields once per batch so that cancellation can act.
 */
#include "edf/recorder.h"

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "edf/writer.h"
#include "log/log.h"

namespace quelt::edf {
namespace {

std::string trigger_text(std::uint32_t status) {
    // A nonzero status is shown in hex with a 0x prefix, e.g. 5 gives "trigger_on:0x5".
    return status != 0 ? fmt::format("trigger_on:{:#x}", status) : std::string("trigger_off");
}

}  // namespace

data_handler::HighPassFilter edf_highpass(double sample_rate_hz) noexcept {
    return data_handler::HighPassFilter::design(sample_rate_hz, EDF_HIGHPASS_HZ);
}

EdfRecorder::EdfRecorder(std::uint64_t sample_rate)
    : sample_rate_(sample_rate), fs_(static_cast<double>(sample_rate)) {
    // Each channel gets its own copy of the same zero-state section, and its state carries over
    // from batch to batch.
    sections_.fill(edf_highpass(fs_));
    // A rate too large to be a headset's leaves the buffers to grow as needed.
    if (sample_rate <= 100'000) {
        // Two seconds per channel, e.g. 500 doubles at 250 Hz.
        for (auto& buffer : buffers_) buffer.reserve(static_cast<std::size_t>(2 * sample_rate));
    }
}

void EdfRecorder::handle(const EdfSampleBatch& batch) {
    if (batch.channels.size() != EDF_CHANNEL_COUNT) {
        QLOG_WARN(kEdfLogTarget, "Expected {} channels, got {}", EDF_CHANNEL_COUNT, batch.channels.size());
        return;
    }
    // Samples are counted, scanned and cut on channel 0: lists of unequal
    // length would shift the channels against each other, so such a batch is
    // refused whole.
    const std::size_t samples = batch.channels[0].size();
    for (std::size_t c = 1; c < EDF_CHANNEL_COUNT; ++c) {
        if (batch.channels[c].size() != samples) {
            QLOG_WARN(kEdfLogTarget, "Expected {} samples in every channel, got {} in channel {}", samples,
                      batch.channels[c].size(), c);
            return;
        }
    }
    // This must run before the counter moves. With a counter of 500, i = 3 and a rate of 250, k =
    // 503 and the onset is 2.012 s.
    annotate_status_changes(batch, samples);
    sample_counter_ += samples;
    filter_into_buffers(batch);
    write_complete_records();
}

void EdfRecorder::annotate_status_changes(const EdfSampleBatch& batch, std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) {
        // Samples with no status entry count as 0, so a short stats list reads as trigger off.
        const std::uint32_t status = i < batch.stats.size() ? batch.stats[i] : 0;
        if (status == last_status_) continue;
        const std::uint64_t k = sample_counter_ + i;
        const double onset = static_cast<double>(k) / fs_;
        const std::string text = trigger_text(status);
        QLOG_INFO(kEdfLogTarget, "EDF stat transition at sample {}: {:#x} -> {:#x} (onset={:.4f}s), annotation: {}", k,
                  last_status_, status, onset, text);
        std::optional<EdfError> failure;
        {
            EdfWriterSlot& slot = EDF_WRITER();
            // last_status_ is updated even when there is no writer or the add fails, so one
            // transition is tried once, not for every later sample.
            std::lock_guard lock(slot.mutex);
            // Once the file refuses records an annotation could never be written.
            if (slot.writer && !writes_refused_) {
                if (auto added = slot.writer->add_annotation(onset, std::nullopt, text); !added) {
                    failure = std::move(added).error();
                }
            }
            last_status_ = status;
        }
        // The failure is logged only after the lock is released.
        if (failure) QLOG_WARN(kEdfLogTarget, "Failed to add EDF annotation: {}", failure->to_string());
    }
}

void EdfRecorder::filter_into_buffers(const EdfSampleBatch& batch) {
    for (std::size_t c = 0; c < EDF_CHANNEL_COUNT; ++c) {
        EdfChannelSamples& buffer = buffers_[c];
        const EdfChannelSamples& input = batch.channels[c];
        const std::size_t start = buffer.size();
        // Only the appended part is filtered. Samples from earlier batches are already filtered
        // and must not pass through the section again. The span stays valid because nothing
        // inserts into the buffer before it is used.
        buffer.insert(buffer.end(), input.begin(), input.end());
        const std::span<double> added(buffer.data() + start, input.size());
        sections_[c].filter_in_place(added);
        for (double& value : added) value = limit_to_physical_range(value);
    }
}

void EdfRecorder::write_complete_records() {
    const std::size_t rate = static_cast<std::size_t>(sample_rate_);
    // With a rate of 0, the loop condition below would always hold and the loop would never end.
    if (rate == 0) return;
    std::size_t cut = 0;
    std::array<std::span<const double>, EDF_CHANNEL_COUNT> record;
    // Channel 0 stands for all channels, because handle has already refused batches with unequal
    // lengths. The spans point into the buffers and stay valid until the erase after the loop.
    while (buffers_[0].size() - cut >= rate) {
        for (std::size_t c = 0; c < EDF_CHANNEL_COUNT; ++c) record[c] = {buffers_[c].data() + cut, rate};
        cut += rate;
        // Records are still cut while writes are refused, so the buffers keep draining.
        if (writes_refused_) continue;
        // With no writer in the slot, this returns an empty outcome, and the record is dropped
        // without a log.
        auto written = EdfWriter::write_samples(std::span<const std::span<const double>>(record));
        if (written) {
            report_held_records(*written);
        } else if (written.error().kind() == EdfError::Kind::Io) {
            end_recording(written.error());
        } else {
            QLOG_WARN(kEdfLogTarget, "Failed to write samples to EDF: {}", written.error().to_string());
        }
    }
    if (cut == 0) return;
    // A single erase per call moves the leftover samples, fewer than rate, to the front. Example:
    // at rate 250 with 620 buffered, two records are cut, cut = 500, and 120 samples remain.
    for (auto& buffer : buffers_) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
}

void EdfRecorder::report_held_records(const RecordOutcome& outcome) {
    // Only the start and the end of a held spell are logged; counts that change in between log
    // nothing.
    if (outcome.held_before == 0 && outcome.held > 0) {
        QLOG_WARN(kEdfLogTarget,
                  "Cannot write EDF records: {}; holding them in memory and retrying with each new record (room for "
                  "{} records)",
                  outcome.failure ? outcome.failure->to_string() : std::string(), EDF_RETRY_QUEUE_RECORDS);
    } else if (outcome.held_before > 0 && outcome.held == 0) {
        QLOG_INFO(kEdfLogTarget, "EDF writing resumed: {} held records written", outcome.held_before);
    }
}

void EdfRecorder::end_recording(const EdfError& error) {
    // The writer has cut the file back to its last complete record and
    // refuses further records: the recording is over for everyone but the
    // stop, which reports the error.
    writes_refused_ = true;
    // The release store makes this thread's earlier writes visible to a thread that reads the flag
    // with acquire ordering.
    EDF_RECORDING().store(false, std::memory_order_release);
    // An out-of-space error here means the writer's hold queue has gone past its
    // EDF_RETRY_QUEUE_RECORDS room.
    if (error.is_out_of_space()) {
        QLOG_ERROR(kEdfLogTarget,
                   "EDF recording ended: writes still fail after holding {} records ({}); the file ends at its last "
                   "complete record",
                   EDF_RETRY_QUEUE_RECORDS, error.to_string());
    } else {
        QLOG_ERROR(kEdfLogTarget, "EDF recording ended: {}; the file ends at its last complete record",
                   error.to_string());
    }
}

void EdfRecorder::finish() {
    QLOG_INFO(kEdfLogTarget, "EDF data channel closed, stopping recorder");
    // write_complete_records leaves fewer than rate samples, so these never make a full record.
    if (!buffers_[0].empty()) {
        QLOG_DEBUG(kEdfLogTarget, "Discarding {} remaining samples (less than samples_per_record)", buffers_[0].size());
    }
    for (auto& buffer : buffers_) buffer.clear();
}

asio::awaitable<void> edf_recorder_task(EdfBatchReceiver receiver, std::uint64_t sample_rate) {
    EdfRecorder recorder(sample_rate);
    for (;;) {
        std::optional<EdfSampleBatch> batch = co_await receiver.recv();
        // An empty optional from recv() means the queue is closed and drained.
        if (!batch) break;
        recorder.handle(*batch);
        // The batch's memory is freed before the coroutine suspends at the post.
        batch.reset();
        // recv() does not suspend while batches are queued, so an abort would
        // wait for the whole backlog; one pass through the executor per batch
        // lets it take effect here.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            // Throwing ends the task without calling finish(); the buffered samples are dropped
            // with the recorder.
            throw std::system_error(asio::error::operation_aborted);
        }
    }
    recorder.finish();
}

}  // namespace quelt::edf
