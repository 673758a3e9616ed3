#pragma once
// Decoding of the analogue front end's EEG payload into microvolts.
//
// A payload is four blocks of 27 bytes, one per front-end chip, chip 1 first:
// 3 status bytes (ignored), then 8 samples of 24-bit two's complement, most
// significant byte first. Channel k is sample k mod 8 of block k div 8.
// Stateless; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quelt::data_handler {

inline constexpr std::size_t AFE_PAYLOAD_LEN = 108;
inline constexpr std::size_t AFE_CHIP_COUNT = 4;
inline constexpr std::size_t AFE_CHANNELS_PER_CHIP = 8;
inline constexpr std::size_t AFE_CHANNEL_COUNT = AFE_CHIP_COUNT * AFE_CHANNELS_PER_CHIP;
inline constexpr std::size_t AFE_CHIP_BLOCK_LEN = 27;
inline constexpr std::size_t AFE_STATUS_LEN = 3;  // at the start of each chip block
inline constexpr std::size_t AFE_SAMPLE_LEN = 3;
static_assert(AFE_CHIP_COUNT * AFE_CHIP_BLOCK_LEN == AFE_PAYLOAD_LEN);
static_assert(AFE_STATUS_LEN + AFE_CHANNELS_PER_CHIP * AFE_SAMPLE_LEN == AFE_CHIP_BLOCK_LEN);

using AfeValues = std::array<float, AFE_CHANNEL_COUNT>;

// The amplifier gain of an EegSignalGain code: 1, 2, 4, 6, 8, 12, 24 for codes
// 1..7; every other code (GAIN_NONE, negative, above 7) counts as gain 6.
double afe_gain(std::int32_t gain_code) noexcept;

// Microvolts per converter step at a gain code: ((9 / gain) * 2^-24) * 10^6,
// in double precision and in this order, so that every decoder of the
// payload gives the same values to the last bit.
double afe_microvolts_per_step(std::int32_t gain_code) noexcept;

// The 32 microvolt values of `payload`, or an empty list (after the error
// record "Invalid EEG data length: {}, expected {}") when it is not 108 bytes.
std::vector<float> decode_afe_eeg(std::span<const std::uint8_t> payload, std::int32_t gain_code);

// The same into `out`; false (after the same error record, `out` untouched)
// for a payload of the wrong length.
bool decode_afe_eeg_into(std::span<const std::uint8_t> payload, std::int32_t gain_code, AfeValues& out);

}  // namespace quelt::data_handler
