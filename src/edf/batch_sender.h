#pragma once
// The EEG path's side of a running EDF recording: EDF_BATCH_SENDER, the slot
// holding the sending end of the recording's batch queue (with the number of
// the recording it feeds), and the hook by which a full or closed queue starts
// the stop of that recording. It lives with the recording code, below the
// signal pipeline, so that the recording's stop can empty the slot without
// the EDF code depending on the pipeline that fills it.
//
// The slot has its own mutex, held only to store, take or try-send; nothing is
// logged and no task is started while it is held. Any thread.

#include <cstdint>
#include <optional>

#include <asio.hpp>

#include "edf/batch_queue.h"

namespace quelt::edf {

// Puts the sending end of the queue of recording number `recording`, whose
// file holds `sample_rate` samples a second (0: not said), into the slot. A
// sender already there is dropped (after the lock is released), which closes
// its queue.
void put_edf_batch_sender(EdfBatchSender sender, std::uint64_t recording = 0, std::uint64_t sample_rate = 0);
// Takes the sender out, leaving the slot empty (dropping it closes the queue).
std::optional<EdfBatchSender> take_edf_batch_sender();
// The same, but only while the sender feeds recording number `recording`;
// otherwise the slot is left as it is and nothing is returned.
std::optional<EdfBatchSender> take_edf_batch_sender(std::uint64_t recording);
bool has_edf_batch_sender();

// The body of the task that stops the recording (stop_edf_recording_task),
// given the number of the recording whose queue failed. Until one is set, a
// full or closed queue starts nothing.
using EdfStopTask = asio::awaitable<void> (*)(std::uint64_t recording);
void set_edf_stop_task(EdfStopTask task) noexcept;

// Try-sends one batch, taken at `sample_rate` (0: not said), without waiting;
// nothing happens when the slot is empty. A full or closed queue drops the
// batch, logs "⚠️ EDF recording channel is full or closed: {}. Stopping EDF
// recording to prevent OOM!" (error) and starts the stop task, detached, on
// the caller's runtime (the shared runtime outside any). The slot keeps its
// sender: each later batch that fails before the stop has taken it starts
// another stop task. Returns false, having sent nothing, when the rates of
// the batch and of the recording are both said and differ: a file holds one
// rate, and the caller ends that recording (end_recording_on_rate_change).
bool feed_edf_recording(EdfSampleBatch batch, std::uint64_t sample_rate = 0);

}  // namespace quelt::edf
