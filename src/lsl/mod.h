#pragma once
// Parameters of a Lab Streaming Layer stream. A plain data holder: no
// operation of the SDK reads it (the EEG outlet slot does not). Plain value.

#include <cstddef>
#include <string>

namespace quelt::lsl {

inline constexpr const char* kDefaultStreamName = "Halvern-EEG-32Ch";
inline constexpr const char* kDefaultStreamType = "EEG";
inline constexpr std::size_t kDefaultChannelCount = 32;
inline constexpr double kDefaultSampleRate = 250.0;
inline constexpr const char* kDefaultSourceId = "halvern-eeg-32ch-001";

struct LslConfig {
    std::string stream_name = kDefaultStreamName;
    std::string stream_type = kDefaultStreamType;
    std::size_t channel_count = kDefaultChannelCount;
    double sample_rate = kDefaultSampleRate;
    std::string source_id = kDefaultSourceId;

    friend bool operator==(const LslConfig&, const LslConfig&) = default;
};

}  // namespace quelt::lsl
