#pragma once
// Decoding of a whole batch of front-end EEG payloads into one float array.
//
// The EEG path decodes eeg_buffer_len payloads at a time; doing them together
// lets the 24-bit to microvolt conversion run several values per instruction
// where the processor can. Every value is bit for bit what decode_afe_eeg_into
// gives for the same payload: the same sign extension, one double-precision
// multiplication by the same factor, one rounding to float.
// Stateless; any thread.

#include <cstdint>
#include <span>

#include "data_handler/afe_handler.h"

namespace quelt::data_handler {

// Decodes payload r into out[r * AFE_CHANNEL_COUNT ... + AFE_CHANNEL_COUNT), in
// channel order; `out` holds exactly payloads.size() * AFE_CHANNEL_COUNT values
// (std::invalid_argument otherwise, before anything is decoded). A payload of the
// wrong length gets the error record of decode_afe_eeg, in payload order, and
// `missing` in each of its values.
void decode_afe_eeg_batch(std::span<const std::span<const std::uint8_t>> payloads, std::int32_t gain_code,
                          std::span<float> out, float missing);

namespace detail {

// The routines behind decode_afe_eeg_batch: the batch decode picks the widest
// one the processor runs. Named so that tests can run each one.
enum class AfeBatchKernel { Portable, Avx2 };

// Whether this build and this processor can run `kernel`.
bool afe_batch_kernel_available(AfeBatchKernel kernel) noexcept;

// decode_afe_eeg_batch with the given kernel, which must be available.
void decode_afe_eeg_batch_with(AfeBatchKernel kernel, std::span<const std::span<const std::uint8_t>> payloads,
                               std::int32_t gain_code, std::span<float> out, float missing);

}  // namespace detail
}  // namespace quelt::data_handler
