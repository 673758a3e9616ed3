#pragma once
// EEG_CONFIG: the EEG acquisition codes (freq, gain, source) that the device
// last reported, all 0 at start. Its gain code decodes every EEG payload, so
// until a device reports a configuration payloads decode with gain 6.
//
// One reader-writer lock guards the three codes together. Only the message
// handler writes them. Lock order: EEG_CONFIG before the EEG packet buffer
// (apply_eeg_config empties that buffer under its lock). Any thread.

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
// released). Returns whether it differed.
bool apply_eeg_config(const generated::quelt_proto::EegConfig& config);

}  // namespace quelt::quelt
