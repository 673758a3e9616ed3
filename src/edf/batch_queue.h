#pragma once
// What the EEG path hands to a running EDF recording: one EdfSampleBatch per
// EEG batch over a bounded queue, and the flag that says a recording runs.
//
// The queue is created per recording; its sending end sits in the EEG path's
// EDF_BATCH_SENDER slot (edf/batch_sender.h), its receiving end belongs to the
// recorder. The EEG path never waits on it: a full or closed queue stops the
// recording instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "async/bounded_queue.h"
#include "async/recycling_allocator.h"

namespace quelt::edf {

inline constexpr std::size_t EDF_BATCH_CAPACITY = 2048;
inline constexpr std::size_t EDF_CHANNEL_COUNT = 32;

// One channel's samples of a batch. A batch is built on the EEG path's thread
// and freed by the recorder on another, so its arrays use recycled blocks.
using EdfChannelSamples = async::RecycledVector<double>;

// One EEG batch as the recorder takes it. Plain value.
struct EdfSampleBatch {
    // Channel-major: channels[c][i] is channel c of sample i, in microvolts.
    async::RecycledVector<EdfChannelSamples> channels;
    // The device's status word of each sample; its changes become trigger annotations.
    async::RecycledVector<std::uint32_t> stats;
};

using EdfBatchSender = async::QueueSender<EdfSampleBatch>;
using EdfBatchReceiver = async::QueueReceiver<EdfSampleBatch>;

// "An EDF recording is running": set by the recording start, reset by its
// stop; read by the EEG path without a lock. Created on first use (false).
std::atomic<bool>& EDF_RECORDING();

}  // namespace quelt::edf
