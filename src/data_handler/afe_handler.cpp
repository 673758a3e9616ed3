/*
 * Turns one 108-byte front-end payload into 32 microvolt floats. For each of the four chip blocks
 * it skips the 3 status bytes and reads 8 big-endian 24-bit samples. Each sample is sign-extended,
 * multiplied in double by the factor from the gain code, and rounded once to float.
 */
#include "data_handler/afe_handler.h"

#include <string_view>

#include "log/log.h"

namespace quelt::data_handler {
namespace {

constexpr std::string_view kTarget = "quelt_sdk::data_handler::afe_handler";
// Full scale of the converter is +-4.5 V (a 9 V span) over 2^24 steps.
constexpr double kReferenceSpanVolts = 9.0;
constexpr double kStepsPerSpan = 16777216.0;  // 2^24
constexpr double kMicrovoltsPerVolt = 1'000'000.0;

std::int32_t sign_extend_24(const std::uint8_t* bytes) noexcept {
    const std::uint32_t raw = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
    // Flipping bit 23 and subtracting 2^23 sign-extends: 0xFFFFFF gives 0x7FFFFF - 0x800000 = -1,
    // and 0x000001 gives 0x800001 - 0x800000 = 1.
    return static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
}

}  // namespace

double afe_gain(std::int32_t gain_code) noexcept {
    switch (gain_code) {
        case 1: return 1.0;
        case 2: return 2.0;
        case 3: return 4.0;
        case 4: return 6.0;
        case 5: return 8.0;
        case 6: return 12.0;
        case 7: return 24.0;
        default: return 6.0;
    }
}

double afe_microvolts_per_step(std::int32_t gain_code) noexcept {
    // Gain code 4 (gain 6): 9 / 6 = 1.5 V, divided by 2^24 gives about 8.94e-8 V, or about 0.0894
    // microvolts per step.
    return ((kReferenceSpanVolts / afe_gain(gain_code)) / kStepsPerSpan) * kMicrovoltsPerVolt;
}

bool decode_afe_eeg_into(std::span<const std::uint8_t> payload, std::int32_t gain_code, AfeValues& out) {
    if (payload.size() != AFE_PAYLOAD_LEN) {
        QLOG_ERROR(kTarget, "Invalid EEG data length: {}, expected {}", payload.size(), AFE_PAYLOAD_LEN);
        return false;
    }
    const double factor = afe_microvolts_per_step(gain_code);
    std::size_t channel = 0;
    for (std::size_t chip = 0; chip < AFE_CHIP_COUNT; ++chip) {
        // Chip index 2, for example, starts its samples at byte 2 * 27 + 3 = 57.
        const std::uint8_t* sample = payload.data() + chip * AFE_CHIP_BLOCK_LEN + AFE_STATUS_LEN;
        for (std::size_t k = 0; k < AFE_CHANNELS_PER_CHIP; ++k, sample += AFE_SAMPLE_LEN) {
            out[channel++] = static_cast<float>(static_cast<double>(sign_extend_24(sample)) * factor);
        }
    }
    return true;
}

std::vector<float> decode_afe_eeg(std::span<const std::uint8_t> payload, std::int32_t gain_code) {
    AfeValues values;
    // A wrong-length payload gives an empty vector, never a partial one.
    if (!decode_afe_eeg_into(payload, gain_code, values)) return {};
    return std::vector<float>(values.begin(), values.end());
}

}  // namespace quelt::data_handler
