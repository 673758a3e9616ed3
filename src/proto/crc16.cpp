#include "proto/crc16.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/frame_path.h"

namespace quelt::proto {
namespace {

constexpr std::uint16_t kPolynomialReflected = 0xA001;
constexpr std::uint32_t kPolynomial = 0x1'8005;  // x^16 + x^15 + x^2 + 1
constexpr std::uint16_t kInitial = 0xFFFF;

// Bytes taken per step of the sliced loop. The byte-at-a-time loop waits for
// one table load per byte; sixteen independent loads per step keep the EEG
// stream's CRC from dominating the parser on machines without carry-less
// multiplication.
constexpr std::size_t kSlice = 16;

using Tables = std::array<std::array<std::uint16_t, 256>, kSlice>;

// tables[0][b]: the CRC register after byte b; tables[k][b]: after byte b
// followed by k zero bytes.
constexpr Tables make_tables() {
    Tables tables{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<std::uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ kPolynomialReflected)
                             : static_cast<std::uint16_t>(crc >> 1);
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < kSlice; ++k) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const std::uint16_t previous = tables[k - 1][byte];
            tables[k][byte] = static_cast<std::uint16_t>((previous >> 8) ^ tables[0][previous & 0xFFu]);
        }
    }
    return tables;
}

constexpr Tables kTables = make_tables();

std::uint16_t bytewise(std::uint16_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFFu]);
    return crc;
}

QUELT_FRAME_PATH std::uint16_t sliced(std::uint16_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    for (; n >= kSlice; n -= kSlice, p += kSlice) {
        // The register is folded into the block's first two bytes; byte i then
        // still has 15 - i bytes to travel.
        auto next = static_cast<std::uint16_t>(kTables[kSlice - 1][p[0] ^ (crc & 0xFFu)] ^
                                               kTables[kSlice - 2][p[1] ^ (crc >> 8)]);
        for (std::size_t i = 2; i < kSlice; ++i) next ^= kTables[kSlice - 1 - i][p[i]];
        crc = next;
    }
    return bytewise(crc, p, n);
}

#if defined(__x86_64__)

// Carry-less folding. The CRC depends on the message only modulo the
// polynomial P, so 128 bits X followed by more data may be replaced by any
// 128-bit value congruent to X * x^D (D the distance moved); what is left at the
// end goes through the byte loop from a zero register. With X = H x^64 + L:
//   X x^D = H x^(D+64) + L x^D = x (H (x^(D+63) mod P) + L (x^(D-1) mod P)),
// and in the reflected bit order of the byte stream the factor x is the one
// bit that a carry-less product of two reflected 64-bit values gives away.

constexpr std::uint64_t x_pow_mod(unsigned exponent) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < exponent; ++i) {
        r <<= 1;
        if (r & 0x1'0000u) r ^= kPolynomial;
    }
    return r;
}

constexpr std::uint64_t reflect64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1u) << (63 - i);
    return r;
}

// The two constants of a fold by D bits.
struct FoldConstants {
    std::uint64_t first;   // for H, the block's first eight bytes (the register's low lane)
    std::uint64_t second;  // for L, its last eight bytes (the high lane)
};

constexpr FoldConstants fold_by(unsigned distance) {
    return {reflect64(x_pow_mod(distance + 63)), reflect64(x_pow_mod(distance - 1))};
}

constexpr unsigned kBlockBits = 128;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kLanes = 4;  // independent accumulators, to cover the multiplier's latency
constexpr FoldConstants kFold1 = fold_by(kBlockBits);
constexpr FoldConstants kFold4 = fold_by(kBlockBits * kLanes);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

QUELT_FRAME_PATH
__attribute__((target("pclmul,sse4.1"))) std::uint16_t folded(std::uint16_t crc, const std::uint8_t* p,
                                                               std::size_t n) noexcept {
    const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1.second), static_cast<long long>(kFold1.first));
    // The register enters as the message's first two bytes.
    __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
    p += kBlock;
    n -= kBlock;
    if (n >= kBlock * kLanes) {
        const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4.second), static_cast<long long>(kFold4.first));
        __m128i lanes[kLanes] = {x, load(p), load(p + kBlock), load(p + 2 * kBlock)};
        p += (kLanes - 1) * kBlock;
        n -= (kLanes - 1) * kBlock;
        for (; n >= kBlock * kLanes; n -= kBlock * kLanes, p += kBlock * kLanes) {
            for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = _mm_xor_si128(fold(lanes[i], k4), load(p + i * kBlock));
        }
        x = lanes[0];
        for (std::size_t i = 1; i < kLanes; ++i) x = _mm_xor_si128(fold(x, k1), lanes[i]);
    }
    for (; n >= kBlock; n -= kBlock, p += kBlock) x = _mm_xor_si128(fold(x, k1), load(p));
    alignas(16) std::uint8_t rest[kBlock];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return bytewise(sliced(0, rest, kBlock), p, n);
}

using CrcFn = std::uint16_t (*)(std::uint16_t, const std::uint8_t*, std::size_t) noexcept;

CrcFn long_form() {
    static const CrcFn form = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") ? folded : sliced;
    }();
    return form;
}

#else

constexpr CrcFn long_form() { return sliced; }

#endif

// Below this the table loops are as fast as folding.
constexpr std::size_t kLongInput = 64;

}  // namespace

QUELT_FRAME_PATH std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < kLongInput) return bytewise(kInitial, bytes.data(), bytes.size());
    return long_form()(kInitial, bytes.data(), bytes.size());
}

std::uint16_t crc16_modbus_portable(std::span<const std::uint8_t> bytes) noexcept {
    return sliced(kInitial, bytes.data(), bytes.size());
}

}  // namespace quelt::proto
