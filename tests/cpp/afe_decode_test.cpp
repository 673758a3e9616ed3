/*
 * Checks that decode_afe_eeg turns a 108-byte payload into 32 floats in microvolts, one per
 * channel, scaled by a gain picked from a gain code. One test pins exact values decoded from fixed
 * bytes. Another compares every channel at every gain code with the microvolts helper's decode of
 * afe_payload's bytes. A third checks that any other length gives an empty result and a single
 * error record.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_handler/afe_handler.h"
#include "log_capture.h"
#include "pipeline_support.h"

namespace {

using quelt::data_handler::decode_afe_eeg;
using quelt::test::afe_payload;
using quelt::test::Bytes;
using quelt::test::LogCapture;
using quelt::test::microvolts;

// The decoder's error records carry this target, and the length test filters captured messages by
// it.
constexpr std::string_view kAfeTarget = "quelt_sdk::data_handler::afe_handler";

// A payload whose first channel holds the three given bytes, all else zero.
Bytes first_channel(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    // Channel 0 takes offsets 3 to 5, most significant byte first: 00 00 01 decodes as count 1 and
    // 7F FF FF as the largest count.
    Bytes payload(108, 0);
    payload[3] = b0;
    payload[4] = b1;
    payload[5] = b2;
    return payload;
}

TEST(AfeDecode, DocumentedValuesByGainCode) {
    struct Case {
        Bytes bytes;
        std::int32_t gain_code;
        float expected;
    };
    // The numbers fit 4500000 / 2^23 / gain microvolts per count. Count 1 at gain 6 gives 0.0894,
    // and at gain 24 (code 7) a quarter of that. FF FF FF sign-extends to -1.
    const Case cases[] = {
        {first_channel(0xFF, 0xFF, 0xFF), 0, -0.08940697f},       // GAIN_NONE counts as 6
        {first_channel(0x7F, 0xFF, 0xFF), 1, 4499999.5f},         // largest value
        {first_channel(0x80, 0x00, 0x00), 1, -4500000.0f},        // smallest value
        {first_channel(0x00, 0x00, 0x01), 7, 0.022351741790771484f},
        {first_channel(0x00, 0x00, 0x01), 0, 0.08940696716308594f},
        {first_channel(0x00, 0x00, 0x01), -3, 0.08940696716308594f},  // out of table: gain 6
        {first_channel(0x00, 0x00, 0x01), 8, 0.08940696716308594f},
    };
    for (const Case& c : cases) {
        const std::vector<float> values = decode_afe_eeg(c.bytes, c.gain_code);
        ASSERT_EQ(values.size(), 32u);
        EXPECT_EQ(values[0], c.expected) << "gain code " << c.gain_code;
        for (std::size_t k = 1; k < 32; ++k) EXPECT_EQ(values[k], 0.0f);
    }
}

TEST(AfeDecode, ChannelOrderAndEveryGainMatchAnIndependentDecode) {
    // Indexed by gain code, so code 0 maps to 6 just as code 4 does.
    const double gains[] = {6, 1, 2, 4, 6, 8, 12, 24};
    // Channel c holds a distinct value across the whole signed 24-bit range.
    auto raw = [](std::size_t c) { return static_cast<std::int32_t>(c * 524287) - 8388608 + static_cast<std::int32_t>(c); };
    // raw(c) equals c * 524288 - 8388608, so channel 0 holds the smallest count, channel 16 holds
    // 0 and channel 31 holds 7864320.
    const Bytes payload = afe_payload(raw);
    for (std::int32_t code = 0; code <= 7; ++code) {
        const std::vector<float> values = decode_afe_eeg(payload, code);
        ASSERT_EQ(values.size(), 32u);
        for (std::size_t c = 0; c < 32; ++c) EXPECT_EQ(values[c], microvolts(raw(c), gains[code])) << code << "/" << c;
    }
}

TEST(AfeDecode, WrongLengthGivesNothingAndOneErrorRecord) {
    // 108 is the only accepted length; 107 and 109 probe both sides of it.
    for (std::size_t length : {0u, 100u, 107u, 109u}) {
        // Made inside the loop so that each length sees only its own records.
        LogCapture capture;
        EXPECT_TRUE(decode_afe_eeg(Bytes(length, 0), 4).empty());
        EXPECT_EQ(capture.messages(kAfeTarget, quelt::log::Level::Error),
                  std::vector<std::string>{"Invalid EEG data length: " + std::to_string(length) + ", expected 108"});
    }
}

}  // namespace
