#pragma once
// Recording control: start, annotation and stop of the process's one EDF+
// recording, and the recording state they share with the recorder task and
// the EEG path.
//
// State (each item created on first use, never destroyed, under its own lock):
// EDF_WRITER (edf/writer.h), EDF_RECORDING (edf/batch_queue.h),
// EDF_RECORDER_TASK (below) and the EEG path's EDF_BATCH_SENDER
// (edf/batch_sender.h). No lock is held while waiting for the recorder task,
// while finalising the file, or while logging.
//
// Stops run one at a time: a stop waits for the one in progress, so no stop
// finalises the file while an earlier stop's recorder is still writing.
// Every recording gets a number when it starts; the background stop started
// by the EEG path names the recording it was started for, and does nothing to
// a later one.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/expected.h"
#include "async/task.h"
#include "edf/batch_queue.h"

namespace quelt::edf {

// The recorder task's join handle slot: filled by the start, emptied by a stop.
struct EdfRecorderTaskSlot {
    std::mutex mutex;
    std::optional<async::TaskHandle<void>> handle;
};
EdfRecorderTaskSlot& EDF_RECORDER_TASK();

// How long a stop waits for the recorder to write what is queued before it
// aborts it.
inline constexpr std::chrono::seconds EDF_RECORDER_JOIN_TIMEOUT{1};

// A started recording: the path of its file and its number.
struct StartedRecording {
    std::string path;
    std::uint64_t number;
};

// Opens a new recording fed by `receiver` (the receiving end of the batch
// queue) with `sample_rate` samples per channel and data record: creates the
// directory and the file, builds the writer with the 32 EEG signals and the
// patient texts, sets EDF_RECORDING, puts the writer in EDF_WRITER and starts
// the recorder task (on the caller's runtime, else the shared runtime).
// Errors are the texts the caller reports: "EDF recording is already running",
// the operating-system error of the directory, "File not found: {path}: {error}".
// On failure `receiver` is dropped and the recording state is unchanged.
// Blocks on file-system calls; never waits for the recorder.
base::Expected<StartedRecording, std::string> start_recording(EdfBatchReceiver receiver, std::uint64_t sample_rate,
                                                               std::optional<std::string_view> output_dir,
                                                               std::string code, std::string sex,
                                                               std::string birthdate, std::string name);

// Ends the running recording: closes the batch queue, clears EDF_RECORDING,
// waits up to EDF_RECORDER_JOIN_TIMEOUT for the recorder (then aborts it and
// waits for its end) and finalises the file, giving records held for want of
// space a last try. Errors: "EDF recording is not running" when no writer is
// left; the display text of the write failure that ended the file or kept
// held records out of it ("IO error: {}"), or of a failed close.
asio::awaitable<base::Expected<void, std::string>> stop_recording();

// The background stop the EEG path starts when the batch queue of recording
// `recording` is full or closed. Stops that recording if it is still the
// running one; otherwise touches nothing. A failure is logged at error level,
// "Failed to stop EDF recording: {}" (target quelt_sdk::quelt::data).
asio::awaitable<void> stop_edf_recording_task(std::uint64_t recording);

// Adds a program annotation to the running recording (onset in seconds since
// its first sample). Errors: "EDF recording is not active" (also once the
// file has ended on a write failure), "EDF writer not available", or the
// writer's display text of a refused annotation.
base::Expected<void, std::string> add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                                      std::string_view description);

// A file holds one sample rate. When the EEG stream's rate becomes
// `sample_rate` while a recording of another rate runs, ends that recording
// at its last whole second at its own rate: closes its batch queue (the
// recorder writes the whole seconds already queued and ends), clears
// EDF_RECORDING and logs "EDF recording ended: the EEG sample rate changed
// from {} Hz to {} Hz; the file ends at its last whole second at {} Hz"
// (error). The writer stays for stop_recording() to finalise. Otherwise, or
// when a stop has already taken the queue, does nothing. Any thread; never
// waits for the recorder.
void end_recording_on_rate_change(std::uint64_t sample_rate);

// The two halves of end_recording_on_rate_change. The rate is read together
// with the number of the recording it belongs to, and only that recording is
// ended: one that stops and gives way to a new recording between the two
// halves leaves the new one running, whatever its rate.
struct RecordingRate {
    std::uint64_t number;
    std::uint64_t sample_rate;
};
// The running recording's number and rate, read under EDF_WRITER's lock; none
// when no writer is open.
std::optional<RecordingRate> running_recording_rate();
// Ends recording `recording.number` as end_recording_on_rate_change does when
// `sample_rate` differs from `recording.sample_rate` and the batch queue is
// still that recording's; otherwise does nothing.
void end_recording_for_rate(RecordingRate recording, std::uint64_t sample_rate);

bool is_edf_recording() noexcept;

// The number of the recording whose writer is open, 0 when there is none.
std::uint64_t running_recording() noexcept;

}  // namespace quelt::edf
