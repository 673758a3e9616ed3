#pragma once
// The recorder: turns the EEG batches of a running recording into EDF+ data
// records. Status changes become trigger annotations, every channel is
// high-pass filtered and limited to the file's physical range, and one record
// is written per second of samples.
//
// EdfRecorder holds the state of one recording (filters, buffers, sample
// counter, last status) and is owned by one task: not thread-safe. It reaches
// the writer only through EDF_WRITER(), holding that mutex for one annotation
// or one record at a time, and logs only after releasing it. While the disk is
// full the writer holds the records (see EdfWriter); when the file ends on a
// write failure the recorder clears EDF_RECORDING, so that the recording is
// seen to be over, and drops the records that follow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "data_handler/filter_butterworth.h"
#include "edf/batch_queue.h"
#include "edf/error.h"
#include "edf/writer.h"

namespace quelt::edf {

inline constexpr std::string_view kEdfLogTarget = "quelt_sdk::edf";

// Cut-off of the recorder's high-pass; the signal headers' prefilter text says the same.
inline constexpr double EDF_HIGHPASS_HZ = 0.16;
// Values are limited to +-this many microvolts, the data signals' physical range.
inline constexpr double EDF_PHYSICAL_LIMIT_UV = 5000.0;

// The recorder's high-pass for one channel: a second-order Butterworth section
// at EDF_HIGHPASS_HZ for `sample_rate_hz`, zero state.
data_handler::HighPassFilter edf_highpass(double sample_rate_hz) noexcept;

// A filtered value limited to the physical range; NaN passes unchanged.
inline double limit_to_physical_range(double value) noexcept {
    if (value < -EDF_PHYSICAL_LIMIT_UV) return -EDF_PHYSICAL_LIMIT_UV;
    if (value > EDF_PHYSICAL_LIMIT_UV) return EDF_PHYSICAL_LIMIT_UV;
    return value;
}

class EdfRecorder {
public:
    // `sample_rate` is the recording's samples per data record (one second).
    explicit EdfRecorder(std::uint64_t sample_rate);

    // Handles one batch completely: channel check, status annotations,
    // filtering into the buffers, then every complete record is written.
    void handle(const EdfSampleBatch& batch);

    // End of input: logs, and drops the samples of the last, incomplete second.
    void finish();

    std::uint64_t sample_counter() const noexcept { return sample_counter_; }
    std::uint32_t last_status() const noexcept { return last_status_; }
    // Samples per channel waiting for a complete record.
    std::size_t buffered() const noexcept { return buffers_[0].size(); }

private:
    void annotate_status_changes(const EdfSampleBatch& batch, std::size_t samples);
    void filter_into_buffers(const EdfSampleBatch& batch);
    void write_complete_records();
    // Logs the start of a full-disk spell (warn) and its end (info).
    void report_held_records(const RecordOutcome& outcome);
    // The file failed for good: refuse further records, clear EDF_RECORDING
    // and log why (error).
    void end_recording(const EdfError& error);

    const std::uint64_t sample_rate_;
    const double fs_;
    std::array<data_handler::HighPassFilter, EDF_CHANNEL_COUNT> sections_;
    // Filtered samples not yet in a record: less than a second, plus the batch
    // that came in. Sized for two seconds at the start and taken from recycled
    // blocks, so that each recording does not grow 32 arrays step by step in
    // the heap of whichever runtime worker runs it (see recycling_allocator.h).
    std::array<EdfChannelSamples, EDF_CHANNEL_COUNT> buffers_;
    std::uint64_t sample_counter_ = 0;
    std::uint32_t last_status_ = 0;
    // Set once the file has ended on a write failure: records are then cut
    // and dropped without writing, so the queue keeps draining.
    bool writes_refused_ = false;
};

// The recorder task of one recording: handles every batch received until the
// queue is closed and empty, then ends. An abort takes effect between two
// batches, also while batches are still queued; the samples and batches not
// yet handled are then dropped.
asio::awaitable<void> edf_recorder_task(EdfBatchReceiver receiver, std::uint64_t sample_rate);

}  // namespace quelt::edf
