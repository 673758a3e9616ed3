// The batch decode against the per-sample decode, bit for bit, with every
// kernel this processor runs: random and extreme 24-bit values, every gain
// code, and payloads of the wrong length among good ones.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_handler/afe_batch_decode.h"
#include "data_handler/afe_handler.h"
#include "log_capture.h"
#include "pipeline_support.h"

namespace {

namespace dh = quelt::data_handler;
using dh::detail::AfeBatchKernel;
using quelt::test::afe_payload;
using quelt::test::Bytes;
using quelt::test::LogCapture;

constexpr std::string_view kAfeBatchTarget = "quelt_sdk::data_handler::afe_handler";
constexpr std::size_t kWidth = dh::AFE_CHANNEL_COUNT;
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

// Kernels that this processor cannot run are left out, so on a machine without AVX2 only the
// portable kernel is checked.
std::vector<AfeBatchKernel> available_kernels() {
    std::vector<AfeBatchKernel> kernels;
    for (AfeBatchKernel k : {AfeBatchKernel::Portable, AfeBatchKernel::Avx2}) {
        if (dh::detail::afe_batch_kernel_available(k)) kernels.push_back(k);
    }
    return kernels;
}

std::string kernel_name(AfeBatchKernel kernel) { return kernel == AfeBatchKernel::Avx2 ? "avx2" : "portable"; }

// The spans view the bytes of `payloads`, which must outlive them.
std::vector<std::span<const std::uint8_t>> spans_of(const std::vector<Bytes>& payloads) {
    return {payloads.begin(), payloads.end()};
}

// The values of a batch, decoded one payload at a time.
std::vector<float> per_sample(const std::vector<Bytes>& payloads, std::int32_t gain_code) {
    // Each payload gives one row of kWidth values, so row r of the result lines up with row r of a
    // batch decode.
    std::vector<float> values;
    for (const Bytes& payload : payloads) {
        std::vector<float> row = dh::decode_afe_eeg(payload, gain_code);
        // A payload the per-sample decode refuses yields an empty row; it becomes kWidth NaNs, the
        // same missing value the batch tests pass in, so the rows still line up and compare equal
        // bit for bit.
        if (row.empty()) row.assign(kWidth, kMissing);
        values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

// Bit for bit, so that a different rounding or a lost sign of zero shows.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The flat index splits back into a row (i / kWidth) and a channel (i % kWidth) for the
        // failure message.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
            << what << ": row " << i / kWidth << " channel " << i % kWidth << ": " << got[i] << " vs " << want[i];
    }
}

// Payloads that put every extreme 24-bit value in every channel position, then
// random ones; status bytes are random too (they must be ignored).
std::vector<Bytes> test_payloads() {
    const std::int32_t extremes[] = {0,       1,       -1,      2,        -2,       0x7FFFFF, -0x800000,
                                     0x7FFFFE, -0x7FFFFF, 0x400000, -0x400000, 0x3FFFFF, -0x400001, 0x00FF00,
                                     0x0000FF, 0x00FFFF, -0x100,   -0x10000, 0x123456, -0x123456};
    constexpr std::size_t kExtremeCount = std::size(extremes);
    std::vector<Bytes> payloads;
    // Payload `shift` gives channel c the value extremes[(c + shift) % 20], so across the 20
    // shifted payloads every channel sees each of the 20 extremes exactly once.
    for (std::size_t shift = 0; shift < kExtremeCount; ++shift) {
        payloads.push_back(afe_payload([&](std::size_t c) { return extremes[(c + shift) % kExtremeCount]; }));
    }
    // A fixed seed, so that a failing run reproduces with the same payloads.
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::int32_t> value(-0x800000, 0x7FFFFF);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 500; ++i) payloads.push_back(afe_payload([&](std::size_t) { return value(random); }));
    // The first AFE_STATUS_LEN bytes of each chip block are overwritten with random bytes; both
    // decodes must still agree, so neither may let them reach a value.
    for (Bytes& payload : payloads) {
        for (std::size_t chip = 0; chip < dh::AFE_CHIP_COUNT; ++chip) {
            for (std::size_t s = 0; s < dh::AFE_STATUS_LEN; ++s) {
                payload[chip * dh::AFE_CHIP_BLOCK_LEN + s] = static_cast<std::uint8_t>(byte(random));
            }
        }
    }
    return payloads;
}

TEST(AfeBatchDecode, EveryKernelMatchesThePerSampleDecodeBitForBitAtEveryGainCode) {
    const std::vector<Bytes> payloads = test_payloads();
    const auto spans = spans_of(payloads);
    // Besides the small codes, both int32 extremes and -1, so whatever the decode does with an
    // out-of-range code, the batch decode must do the same.
    const std::int32_t gain_codes[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                       std::numeric_limits<std::int32_t>::max()};
    for (AfeBatchKernel kernel : available_kernels()) {
        for (std::int32_t code : gain_codes) {
            // The output is filled with 12345 beforehand, so a slot that a kernel leaves unwritten
            // shows up as a mismatch.
            std::vector<float> values(payloads.size() * kWidth, 12345.0f);
            dh::detail::decode_afe_eeg_batch_with(kernel, spans, code, values, kMissing);
            expect_same_bits(values, per_sample(payloads, code), kernel_name(kernel) + " gain code " + std::to_string(code));
        }
    }
    // The one the EEG path uses (the widest available) as well.
    std::vector<float> values(payloads.size() * kWidth);
    // Gain code 7 only, through the public entry that picks the kernel itself.
    dh::decode_afe_eeg_batch(spans, 7, values, kMissing);
    expect_same_bits(values, per_sample(payloads, 7), "default kernel");
}

TEST(AfeBatchDecode, WrongLengthsGetTheirRecordInOrderAndMissingValuesWithoutDisturbingTheirNeighbours) {
    std::vector<Bytes> payloads = test_payloads();
    // Six good payloads are kept, then rows 1 and 4 become 100 and 109 bytes and an empty seventh
    // row is appended, so bad rows sit between good ones and at the end; 108 is the length
    // expected.
    payloads.resize(6);
    payloads[1] = Bytes(100, 0x7F);
    payloads[4] = Bytes(109, 0x80);
    payloads.push_back(Bytes{});
    const auto spans = spans_of(payloads);
    for (AfeBatchKernel kernel : available_kernels()) {
        LogCapture capture;
        // The output is filled with 1.0 and the missing value is -7.5, so a bad row that was left
        // unwritten cannot pass as filled.
        std::vector<float> values(payloads.size() * kWidth, 1.0f);
        dh::detail::decode_afe_eeg_batch_with(kernel, spans, 4, values, -7.5f);
        // One Error record for each bad row, in payload order.
        EXPECT_EQ(capture.messages(kAfeBatchTarget, quelt::log::Level::Error),
                  (std::vector<std::string>{"Invalid EEG data length: 100, expected 108",
                                            "Invalid EEG data length: 109, expected 108",
                                            "Invalid EEG data length: 0, expected 108"}))
            << kernel_name(kernel);
        // Every channel of a bad row holds the missing value.
        for (std::size_t r : {1u, 4u, 6u}) {
            for (std::size_t c = 0; c < kWidth; ++c) ASSERT_EQ(values[r * kWidth + c], -7.5f) << r << "/" << c;
        }
        // Each good row still equals its own per-sample decode, so a bad neighbour neither shifts
        // nor spoils it.
        for (std::size_t r : {0u, 2u, 3u, 5u}) {
            const std::vector<float> want = dh::decode_afe_eeg(payloads[r], 4);
            expect_same_bits({values.begin() + r * kWidth, values.begin() + (r + 1) * kWidth}, want,
                             kernel_name(kernel) + " row " + std::to_string(r));
        }
    }
}

TEST(AfeBatchDecode, AnOutputOfTheWrongSizeIsRefusedBeforeAnythingIsWritten) {
    const std::vector<Bytes> payloads(3, Bytes(108, 0x11));
    const auto spans = spans_of(payloads);
    // An empty output, one value short of three rows and one value over.
    for (std::size_t size : {std::size_t{0}, 3 * kWidth - 1, 3 * kWidth + 1}) {
        std::vector<float> values(size, 2.0f);
        EXPECT_THROW(dh::decode_afe_eeg_batch(spans, 4, values, kMissing), std::invalid_argument) << size;
        // A refused call leaves the output exactly as it was.
        for (float v : values) ASSERT_EQ(v, 2.0f);
    }
    std::vector<float> none;
    // Zero payloads with an empty output match in size (0 rows × kWidth), so no exception is
    // thrown.
    EXPECT_NO_THROW(dh::decode_afe_eeg_batch({}, 4, none, kMissing));  // an empty batch is no error
}

}  // namespace
