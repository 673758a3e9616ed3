#pragma once
// EEG_CONFIG: the EEG acquisition codes (freq, gain, source) that the device
// last reported in a configuration answer, all 0 at start. Its gain code
// decodes the samples of EEG frames that state no gain of their own (a frame
// that states one decodes with it: quelt/eeg_path.h), so until a device
// reports a configuration such samples decode with gain 6.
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
// The stored gain code, without the lock (a copy kept beside the codes).
std::int32_t eeg_gain_code();

// Stores a reported configuration. When it differs from the stored one, the
// buffered EEG packets are discarded (they were sampled under the old
// settings) and "Updated eeg config: {}" is logged (info, after the lock is
// released). A reported rate (freq not 0) is a stated rate of the stream
// (quelt/stream_rate.h); an answer stating a stale rate, sent before the
// headset took a configuration written since, counts for nothing. Returns
// whether the configuration differed.
bool apply_eeg_config(const generated::quelt_proto::EegConfig& config);

}  // namespace quelt::quelt
