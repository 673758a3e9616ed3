#pragma once
// The EEG path: EEG packets wait in EEG_PACKET_BUFFER until a batch of
// eeg_batch_len() packets is complete; each batch is decoded to microvolts,
// preceded by fill samples when the device counter skipped 1 to 3 samples at
// the seam with the previous batch, fed to a running EDF recording and
// published on AFE_EEG_CHANNEL for the user-callback and LSL workers.
//
// Threading: handle_eeg_data runs on the parser's thread; the buffer reader
// and clear_eeg_packet_buffer on Python threads. The packet buffer's mutex
// covers only appends, cuts and copies; decoding happens outside it. No lock
// of the path is held while a record is logged, a worker is started or
// stopped, or a batch is handed on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "async/broadcast.h"
#include "generated/quelt_proto.h"
#include "proto/quelt/eeg_frame_reader.h"
#include "quelt/afe_eeg_batch.h"

namespace quelt::quelt {

inline constexpr std::size_t AFE_EEG_CHANNEL_CAPACITY = 256;
// Largest counter gap (2, 3 or 4) that is filled with copies of the last values.
inline constexpr std::uint32_t MAX_FILLED_GAP = 4;

// Process-wide broadcast of EEG batches, created on first use without a receiver.
async::Broadcast<AfeEegBatch>& AFE_EEG_CHANNEL();

// The rate and gain codes an EEG data frame states (0: none).
struct StatedEegCodes {
    std::int32_t freq = 0;
    std::int32_t gain = 0;
};

// Buffers the message's samples, stamped with the LSL clock, and handles every
// batch that is complete (as many as there are). Each sample keeps the gain
// it decodes with: the one its frame states, else the stored one
// (quelt/eeg_config.h) at its arrival, and the rate its frame states, which
// keeps it out of a recording at another rate. The frame's stated rate is
// looked at first (quelt/stream_rate.h): unless stale, it becomes the
// stream's rate.
void handle_eeg_data(const generated::quelt_proto::EegData& eeg);
// The same for samples read straight from a frame (proto/quelt/eeg_frame_reader.h).
void handle_eeg_samples(std::span<const proto::EegSampleView> samples, StatedEegCodes stated = {});

// Discards every buffered packet; the gap-fill memory is kept.
void clear_eeg_packet_buffer();

std::size_t eeg_packet_count();

// Rows of the oldest buffered packets: take 0 or more than buffered means all.
// Each row is the device counter (exact), then the 32 values decoded with the
// packet's gain code (none for a payload of the wrong length). `clean` removes
// the returned packets from the buffer.
std::vector<std::vector<double>> get_eeg_buffer(std::size_t take, bool clean);

}  // namespace quelt::quelt
