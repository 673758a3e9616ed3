#pragma once
// The settings a headset command carries, as typed enumerations, and the one
// home of the values used for what a caller leaves out.
//
// The numbers are the headset's own codes, the same as the members of the
// Python enumeration classes of the same names (EegSampleRate.SR_250Hz is 1,
// and so on), so the Python layer turns a converted member into one of these
// with a static_cast of its code. Plain constants; no threading concerns.

#include <cstdint>
#include <optional>

#include "proto/quelt/enums.h"

namespace quelt::quelt {

// The headset's setting enumerations (defined with the protocol, whose
// command builders and decoders use them too).
using proto::EegSampleRate;
using proto::EegSignalGain;
using proto::EegSignalSource;
using proto::ImuSampleRate;
using proto::LeadOffChip;
using proto::LeadOffCurrent;
using proto::LeadOffFreq;

// The code a setting travels as.
template <class Setting>
constexpr std::uint8_t code_of(Setting setting) noexcept {
    return static_cast<std::uint8_t>(setting);
}

// One EEG acquisition configuration.
struct EegConfig {
    EegSampleRate freq;
    EegSignalGain gain;
    EegSignalSource source;
};

// What a stream is configured with for the values its caller leaves out.
inline constexpr EegConfig DEFAULT_EEG_CONFIG{EegSampleRate::SR_250Hz, EegSignalGain::GAIN_6,
                                              EegSignalSource::NORMAL};

// A configuration of which the caller may have given only some values.
struct PartialEegConfig {
    std::optional<EegSampleRate> freq;
    std::optional<EegSignalGain> gain;
    std::optional<EegSignalSource> source;

    // Whether the caller gave any value (and so asked for a configuration at all).
    constexpr bool any() const { return freq || gain || source; }
    // The given values, DEFAULT_EEG_CONFIG's for the others.
    constexpr EegConfig fill_in() const {
        return EegConfig{freq.value_or(DEFAULT_EEG_CONFIG.freq), gain.value_or(DEFAULT_EEG_CONFIG.gain),
                         source.value_or(DEFAULT_EEG_CONFIG.source)};
    }
};

// The IMU rate that starting a stream configures.
inline constexpr ImuSampleRate STREAM_START_IMU_SAMPLE_RATE = ImuSampleRate::SR_50Hz;

// The excitation of a lead-off measurement.
struct LeadOffSettings {
    LeadOffFreq freq;
    LeadOffCurrent current;
};

// The lead-off settings for what the caller leaves out, and those of the check
// before any was started.
inline constexpr LeadOffSettings DEFAULT_LEADOFF_SETTINGS{LeadOffFreq::Ac31p2hz, LeadOffCurrent::Cur6nA};

// The chip a lead-off check measures first.
inline constexpr LeadOffChip FIRST_LEADOFF_CHIP = LeadOffChip::Chip1;

}  // namespace quelt::quelt
