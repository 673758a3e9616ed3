#include "data_handler/afe_batch_decode.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace quelt::data_handler {
namespace {

using Payloads = std::span<const std::span<const std::uint8_t>>;
using BatchKernel = void (*)(Payloads payloads, double factor, float* out);
using ChipBlockDecoder = void (*)(const std::uint8_t* samples, double factor, float* out);

// Every payload of the right length, one chip block (8 samples of 3 bytes) at
// a time; rows of other payloads are left alone.
template <ChipBlockDecoder DecodeChipBlock>
[[gnu::always_inline]] inline void decode_rows(Payloads payloads, double factor, float* out) {
    for (const std::span<const std::uint8_t> payload : payloads) {
        if (payload.size() == AFE_PAYLOAD_LEN) {
            for (std::size_t chip = 0; chip < AFE_CHIP_COUNT; ++chip) {
                DecodeChipBlock(payload.data() + chip * AFE_CHIP_BLOCK_LEN + AFE_STATUS_LEN, factor,
                                out + chip * AFE_CHANNELS_PER_CHIP);
            }
        }
        out += AFE_CHANNEL_COUNT;
    }
}

// One value at a time, exactly as the per-sample decode: any processor, any
// byte order. (Without SSSE3 and AVX the vector form below is spelled out
// piece by piece and is slower than this.)
inline void decode_chip_block_scalar(const std::uint8_t* samples, double factor, float* out) {
    for (std::size_t k = 0; k < AFE_CHANNELS_PER_CHIP; ++k, samples += AFE_SAMPLE_LEN) {
        const std::uint32_t raw = (std::uint32_t{samples[0]} << 16) | (std::uint32_t{samples[1]} << 8) | samples[2];
        const std::int32_t value = static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
        out[k] = static_cast<float>(static_cast<double>(value) * factor);
    }
}

void decode_rows_portable(Payloads payloads, double factor, float* out) {
    decode_rows<&decode_chip_block_scalar>(payloads, factor, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUELT_AFE_AVX2_KERNEL 1

// GCC vector types; inside the AVX2 kernel they become single instructions.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef float Float4 __attribute__((vector_size(16)));

// Four samples starting at window[First], with one byte shuffle: each goes
// into the top three bytes of a little-endian 32-bit word, over a zero byte,
// so that an arithmetic shift right by 8 sign-extends it.
template <int First>
[[gnu::always_inline]] inline Int4 gather_four(const Bytes16& window) {
    static_assert(std::endian::native == std::endian::little);
    constexpr int kZero = 16;  // index of a byte of the second operand, all zero
    const Bytes16 words = __builtin_shufflevector(window, Bytes16{},
                                                  kZero, First + 2, First + 1, First,
                                                  kZero, First + 5, First + 4, First + 3,
                                                  kZero, First + 8, First + 7, First + 6,
                                                  kZero, First + 11, First + 10, First + 9);
    Int4 raw;
    std::memcpy(&raw, &words, sizeof raw);
    return raw >> 8;
}

// The steps of the per-sample decode on four values at once: to double, times
// the factor, rounded to float.
[[gnu::always_inline]] inline Float4 scale_four(Int4 raw, double factor) {
    const Double4 scaled = __builtin_convertvector(raw, Double4) * factor;
    return __builtin_convertvector(scaled, Float4);
}

// The two 16-byte windows cover bytes 0-15 and 8-23 of the block's 24 sample
// bytes, so nothing past the block (or the payload) is read.
[[gnu::always_inline]] inline void decode_chip_block_vector(const std::uint8_t* samples, double factor, float* out) {
    Bytes16 low;
    Bytes16 high;
    std::memcpy(&low, samples, sizeof low);
    std::memcpy(&high, samples + 8, sizeof high);
    const Float4 first = scale_four(gather_four<0>(low), factor);    // samples 0-3: bytes 0-11
    const Float4 second = scale_four(gather_four<4>(high), factor);  // samples 4-7: bytes 12-23
    std::memcpy(out, &first, sizeof first);
    std::memcpy(out + 4, &second, sizeof second);
}

// Compiled for AVX2 (which brings SSSE3's byte shuffle) whatever the build's
// target, and chosen at run time: the shipped build needs no -march.
[[gnu::target("avx2")]] void decode_rows_avx2(Payloads payloads, double factor, float* out) {
    decode_rows<&decode_chip_block_vector>(payloads, factor, out);
}
#endif

BatchKernel kernel_of(detail::AfeBatchKernel kernel) noexcept {
#ifdef QUELT_AFE_AVX2_KERNEL
    if (kernel == detail::AfeBatchKernel::Avx2) return &decode_rows_avx2;
#endif
    (void)kernel;
    return &decode_rows_portable;
}

detail::AfeBatchKernel widest_kernel() noexcept {
    return detail::afe_batch_kernel_available(detail::AfeBatchKernel::Avx2) ? detail::AfeBatchKernel::Avx2
                                                                            : detail::AfeBatchKernel::Portable;
}

}  // namespace

namespace detail {

bool afe_batch_kernel_available(AfeBatchKernel kernel) noexcept {
    switch (kernel) {
        case AfeBatchKernel::Portable: return true;
        case AfeBatchKernel::Avx2:
#ifdef QUELT_AFE_AVX2_KERNEL
            // libgcc reports AVX2 only when the system also saves the wide registers.
            return __builtin_cpu_supports("avx2") != 0;
#else
            return false;
#endif
    }
    return false;
}

void decode_afe_eeg_batch_with(AfeBatchKernel kernel, Payloads payloads, std::int32_t gain_code, std::span<float> out,
                               float missing) {
    if (out.size() != payloads.size() * AFE_CHANNEL_COUNT) {
        throw std::invalid_argument("decode_afe_eeg_batch: output size does not match the payload count");
    }
    kernel_of(kernel)(payloads, afe_microvolts_per_step(gain_code), out.data());
    // Payloads of the wrong length: the per-sample decode writes their error
    // record (one per payload, in order), and their row is marked missing.
    for (std::size_t r = 0; r < payloads.size(); ++r) {
        if (payloads[r].size() == AFE_PAYLOAD_LEN) continue;
        AfeValues unused;
        (void)decode_afe_eeg_into(payloads[r], gain_code, unused);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(r * AFE_CHANNEL_COUNT), AFE_CHANNEL_COUNT, missing);
    }
}

}  // namespace detail

void decode_afe_eeg_batch(Payloads payloads, std::int32_t gain_code, std::span<float> out, float missing) {
    static const detail::AfeBatchKernel kernel = widest_kernel();
    detail::decode_afe_eeg_batch_with(kernel, payloads, gain_code, out, missing);
}

}  // namespace quelt::data_handler
