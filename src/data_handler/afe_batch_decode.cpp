#include "data_handler/afe_batch_decode.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace quelt::data_handler {
namespace {

// GCC vector types: the compiler lowers them to the widest instructions of the
// function's target (SSE2 for the portable kernel, AVX2 for the other).
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef float Float4 __attribute__((vector_size(16)));

using Payloads = std::span<const std::span<const std::uint8_t>>;
using BatchKernel = void (*)(Payloads payloads, double factor, float* out);

// The vector form reads 4-byte words in memory order.
constexpr bool kVectorForm = std::endian::native == std::endian::little;

// Four samples of 3 bytes, big-endian, starting at window[First]: each goes
// into the top three bytes of a 32-bit word (index 16 picks a zero byte), so
// that an arithmetic shift right by 8 sign-extends it. Then the same steps as
// the per-sample decode: to double, times the factor, rounded to float.
template <std::uint8_t First>
[[gnu::always_inline]] inline Float4 decode_four(const Bytes16& window, double factor) {
    const Bytes16 zero{};
    constexpr std::uint8_t f = First;
    const Bytes16 order{16, std::uint8_t(f + 2), std::uint8_t(f + 1), f,
                        16, std::uint8_t(f + 5), std::uint8_t(f + 4), std::uint8_t(f + 3),
                        16, std::uint8_t(f + 8), std::uint8_t(f + 7), std::uint8_t(f + 6),
                        16, std::uint8_t(f + 11), std::uint8_t(f + 10), std::uint8_t(f + 9)};
    const Bytes16 words = __builtin_shuffle(window, zero, order);
    Int4 raw;
    std::memcpy(&raw, &words, sizeof raw);
    raw >>= 8;
    const Double4 scaled = __builtin_convertvector(raw, Double4) * factor;
    return __builtin_convertvector(scaled, Float4);
}

[[gnu::always_inline]] inline float decode_one(const std::uint8_t* bytes, double factor) {
    const std::uint32_t raw = (std::uint32_t{bytes[0]} << 16) | (std::uint32_t{bytes[1]} << 8) | bytes[2];
    const std::int32_t value = static_cast<std::int32_t>(raw ^ 0x800000u) - 0x800000;
    return static_cast<float>(static_cast<double>(value) * factor);
}

// The 8 samples (24 bytes) of one chip block. The two 16-byte windows cover
// bytes 0-15 and 8-23, so nothing past the block (or the payload) is read.
[[gnu::always_inline]] inline void decode_chip_block(const std::uint8_t* samples, double factor, float* out) {
    if constexpr (kVectorForm) {
        Bytes16 low;
        Bytes16 high;
        std::memcpy(&low, samples, sizeof low);
        std::memcpy(&high, samples + 8, sizeof high);
        const Float4 first = decode_four<0>(low, factor);    // samples 0-3: bytes 0-11
        const Float4 second = decode_four<4>(high, factor);  // samples 4-7: bytes 12-23
        std::memcpy(out, &first, sizeof first);
        std::memcpy(out + 4, &second, sizeof second);
    } else {
        for (std::size_t k = 0; k < AFE_CHANNELS_PER_CHIP; ++k) out[k] = decode_one(samples + k * AFE_SAMPLE_LEN, factor);
    }
}

// Every payload of the right length; rows of other payloads are left alone.
[[gnu::always_inline]] inline void decode_rows(Payloads payloads, double factor, float* out) {
    for (const std::span<const std::uint8_t> payload : payloads) {
        if (payload.size() == AFE_PAYLOAD_LEN) {
            for (std::size_t chip = 0; chip < AFE_CHIP_COUNT; ++chip) {
                decode_chip_block(payload.data() + chip * AFE_CHIP_BLOCK_LEN + AFE_STATUS_LEN, factor,
                                  out + chip * AFE_CHANNELS_PER_CHIP);
            }
        }
        out += AFE_CHANNEL_COUNT;
    }
}

void decode_rows_portable(Payloads payloads, double factor, float* out) { decode_rows(payloads, factor, out); }

#if defined(__x86_64__) && defined(__GNUC__)
#define QUELT_AFE_AVX2_KERNEL 1
// The same code for processors with AVX2: four doubles per multiplication.
// Chosen at run time, so the shipped build needs no -march.
[[gnu::target("avx2")]] void decode_rows_avx2(Payloads payloads, double factor, float* out) {
    decode_rows(payloads, factor, out);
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
