#pragma once
// EEG_CONFIG: the EEG acquisition codes (freq, gain, source) that the device
// last reported, all 0 at start. Its gain code decodes every EEG payload, so
// until a device reports a configuration payloads decode with gain 6.
//
// The device reports its configuration in its configuration answers, and its
// rate and gain in every EEG data frame as well: a frame that states a code
// (not 0) other than the stored one counts as a report of that code.
//
// One reader-writer lock guards the three codes together. Only the message
// handler writes them. Lock order: EEG_CONFIG before the EEG packet buffer
// (a changed configuration empties that buffer under its lock). Any thread.

#include <cstdint>

#include "generated/quelt_proto.h"

namespace quelt::quelt {

struct EegConfigCodes {
    std::int32_t freq = 0;
    std::int32_t gain = 0;
    std::int32_t source = 0;

    bool operator==(const EegConfigCodes&) const = default;
};

EegConfigCodes eeg_config();
std::int32_t eeg_gain_code();

// Stores a reported configuration. When it differs from the stored one, the
// buffered EEG packets are discarded (they were sampled under the old
// settings) and "Updated eeg config: {}" is logged (info, after the lock is
// released). A reported rate (freq not 0) becomes the stream's rate
// (note_eeg_stream_rate). Returns whether the configuration differed.
bool apply_eeg_config(const generated::quelt_proto::EegConfig& config);

// The rate and gain codes an EEG data frame states (0: none), checked before
// the frame's samples are buffered. Codes that agree with the stored ones cost
// a compare. A stated code that differs is stored as a configuration answer's
// would be (the others stay), with the same buffer rule and record, so the
// frame's samples decode with the gain it states; a stated rate becomes the
// stream's rate. Not for lead-off frames, whose gain is the lead-off
// measurement's.
void note_stated_eeg_codes(std::int32_t freq, std::int32_t gain);

// The stream's rate becomes `sample_rate_hz`: stored in EEG_SAMPLE_RATE_HZ (the
// rate an EDF recording starts with), and a running recording of another rate
// ends (edf::end_recording_on_rate_change).
void note_eeg_stream_rate(std::uint64_t sample_rate_hz);

}  // namespace quelt::quelt
