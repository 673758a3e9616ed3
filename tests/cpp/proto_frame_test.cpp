/*
 * Checks framing on the sending side. The CRC-16/MODBUS routines are compared with a bit-at-a-time
 * form, and build_frame's 11-byte Quelt header, little-endian length and trailing CRC are checked.
 * The per-family prefix, header length and version tables are also covered. The builder settings
 * exist once per process and are logged on their first use.
 */
#include <cstdint>
#include <span>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "proto/crc16.h"
#include "proto/enums.h"
#include "proto/msg_builder.h"

namespace {

using quelt::proto::build_frame;
using quelt::proto::crc16_modbus;
using quelt::proto::MsgType;
using Bytes = std::vector<std::uint8_t>;

// Bit-at-a-time CRC-16/MODBUS, independent of the table-driven one.
std::uint16_t crc_bitwise(const Bytes& bytes) {
    // Reflected form: start at 0xFFFF, XOR each byte into the low bits, then shift right eight
    // times, applying 0xA001 whenever a 1 bit falls out.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

TEST(Crc16Modbus, CheckValuesAndAgreementWithBitwiseForm) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16_modbus(Bytes(check.begin(), check.end())), 0x4B37);
    // An empty input leaves the starting value 0xFFFF unchanged.
    EXPECT_EQ(crc16_modbus(Bytes{}), 0xFFFF);
    EXPECT_EQ(crc16_modbus(Bytes{0x00}), 0x40BF);
    Bytes data;
    // A fixed linear congruential step gives the same bytes on every run. Checking each length
    // from 1 to 1100 covers every remainder a block-wise routine could leave.
    std::uint32_t x = 12345;
    for (int n = 0; n < 1100; ++n) {
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<std::uint8_t>(x >> 16));
        const std::uint16_t expected = crc_bitwise(data);
        ASSERT_EQ(crc16_modbus(data), expected) << "length " << data.size();
        ASSERT_EQ(quelt::proto::crc16_modbus_portable(data), expected) << "length " << data.size();
        // Starts off any alignment.
        const std::span<const std::uint8_t> shifted = std::span(data).subspan(data.size() % 16 == 0 ? 0 : 1);
        ASSERT_EQ(crc16_modbus(shifted), crc_bitwise(Bytes(shifted.begin(), shifted.end()))) << "length " << data.size();
    }
}

TEST(BuildFrame, EmptyPayloadIsThirteenBytes) {
    const Bytes frame = build_frame(Bytes{}, 1).value();
    // Prefix HLVN 02 0B, then length 0 in two little-endian bytes, source 0x02, destination 1 and
    // a zero byte; two CRC bytes follow.
    const Bytes header{'H', 'L', 'V', 'N', 0x02, 0x0B, 0x00, 0x00, 0x02, 0x01, 0x00};
    ASSERT_EQ(frame.size(), 13u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 11), header);
    const std::uint16_t crc = crc_bitwise(header);
    // The CRC covers all eleven header bytes and is stored low byte first.
    EXPECT_EQ(frame[11], crc & 0xFF);
    EXPECT_EQ(frame[12], crc >> 8);
}

TEST(BuildFrame, LengthLittleEndianDestinationPassedThroughCrcOverAll) {
    Bytes payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    for (std::uint8_t destination : {0, 1, 7, 255}) {
        const Bytes frame = build_frame(payload, destination).value();
        ASSERT_EQ(frame.size(), 313u);
        // 300 is 0x012C, so the length field reads 2C 01; 11 + 300 + 2 gives 313 bytes.
        EXPECT_EQ(frame[6], 0x2C);
        EXPECT_EQ(frame[7], 0x01);
        EXPECT_EQ(frame[8], 0x02);  // always from APP
        EXPECT_EQ(frame[9], destination);
        EXPECT_EQ(frame[10], 0x00);
        EXPECT_EQ(Bytes(frame.begin() + 11, frame.end() - 2), payload);
        const std::uint16_t crc = crc_bitwise(Bytes(frame.begin(), frame.end() - 2));
        EXPECT_EQ(frame[311] | (frame[312] << 8), crc);
    }
}

TEST(BuildFrame, PayloadOverSixteenBitsIsRefused) {
    // 65,535 is the largest length two bytes hold, giving 65,535 + 13 = 65,548 bytes and a length
    // field of FF FF. One byte more is refused, and the error carries the length.
    const auto largest = build_frame(Bytes(65'535, 0xAB), 0);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size(), 65'548u);
    EXPECT_EQ(largest.value()[6], 0xFF);
    EXPECT_EQ(largest.value()[7], 0xFF);

    const auto refused = build_frame(Bytes(65'536, 0xAB), 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().payload_length, 65'536u);
    EXPECT_EQ(refused.error().message(), "payload of 65536 bytes exceeds the frame limit of 65535 bytes");
}

struct FamilyCase {
    MsgType type;
    Bytes prefix;
    std::size_t header_length;
    std::uint8_t version;
};

TEST(FrameFormat, PrefixHeaderLengthAndVersionOfEveryFamily) {
    auto hlvn = [](std::initializer_list<std::uint8_t> tail) {
        Bytes b{'H', 'L', 'V', 'N'};
        b.insert(b.end(), tail);
        return b;
    };
    // Korvani has a 6-byte prefix but a header length of 0. The 12-byte families use a 7-byte
    // prefix and version 2, the 8-byte ones version 1, and Bexor alone has a 4-byte prefix.
    const std::vector<FamilyCase> table = {
        {MsgType::Korvani, hlvn({0, 0}), 0, 0},       {MsgType::Yelmo, hlvn({1, 1}), 8, 1},
        {MsgType::Quasset, hlvn({2, 2, 1}), 12, 2},   {MsgType::Draxel, hlvn({1, 3}), 8, 1},
        {MsgType::DraxelV1_5, hlvn({1, 4}), 8, 1},    {MsgType::Pirren, hlvn({1, 5}), 8, 1},
        {MsgType::PirrenV2, hlvn({1, 6}), 8, 1},      {MsgType::Tovi, hlvn({2, 7, 1}), 12, 2},
        {MsgType::ZUL, hlvn({2, 8, 1}), 12, 2},       {MsgType::Frandle, hlvn({2, 9, 1}), 12, 2},
        {MsgType::Bexor, Bytes{'H', 'v', 'N', 'P'}, 8, 0}, {MsgType::Quelt, hlvn({2, 11}), 11, 2},
        {MsgType::Ulk, hlvn({2, 12}), 11, 2},         {MsgType::Nimbet, hlvn({2, 13, 1}), 12, 2},
        {MsgType::Sorrin, hlvn({2, 15, 1}), 12, 2},   {MsgType::Vesh, hlvn({2, 16, 1}), 12, 2},
    };
    for (const FamilyCase& c : table) {
        SCOPED_TRACE(std::string(quelt::proto::debug_name(c.type)));
        EXPECT_EQ(quelt::proto::header_prefix(c.type), c.prefix);
        EXPECT_EQ(quelt::proto::header_length(c.type), c.header_length);
        EXPECT_EQ(quelt::proto::header_version(c.type), c.version);
    }
    EXPECT_EQ(quelt::proto::HEADER_LENGTHS[14], 0u);
    EXPECT_EQ(quelt::proto::HEADER_VERSIONS[14], 0u);
}

TEST(BuilderConfig, QueltSettings) {
    const auto& config = quelt::proto::builder_config();
    EXPECT_EQ(config.header_prefix, (Bytes{'H', 'L', 'V', 'N', 0x02, 0x0B}));
    EXPECT_EQ(config.builder_type, MsgType::Quelt);
    EXPECT_EQ(config.header_version, 2);
    EXPECT_EQ(config.config_byte, 0);
    // A second call returns the same object, so the settings are one per process.
    EXPECT_EQ(&config, &quelt::proto::builder_config());
}

// Runs in a fresh process, where the settings are created by this first use.
TEST(BuilderConfigDeathTest, FirstUseLogsTheSettingsOnce) {
    // The threadsafe style starts the child by running the test binary again, so the child's
    // settings are first made by build_frame.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if exactly one debug record was captured; the later builder_config
    // call must add none.
    EXPECT_EXIT(
        {
            quelt::test::LogCapture capture;
            (void)build_frame(Bytes{1}, 0);
            (void)quelt::proto::builder_config();
            const auto records = capture.messages("quelt_sdk::proto::msg_builder", quelt::log::Level::Debug);
            const bool ok = records == std::vector<std::string>{
                                           "BuilderType: Quelt, Project ID: 0x0B, Header version: 2, header_prefix: "
                                           "[48, 4C, 56, 4E, 02, 0B]"};
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
