/*
 * Tests the protobuf wire codec on generated message types. Encoding tests compare exact byte
 * output, and round trips check that decode returns an equal value. Decode tests cover how field
 * values are truncated and how repeated fields merge. A table of failing cases checks each error
 * description and its stack of (message, field) pairs, listed from the innermost field outward.
 * Separate tests cover the group nesting limit and the text form of the error.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "proto/wire_codec.h"

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::proto::decode;
using quelt::proto::encode;
using Bytes = std::vector<std::uint8_t>;
using Stack = std::vector<quelt::proto::WireDecodeError::FieldRef>;

TEST(WireEncode, ExamplesAndPresence) {
    qp::AppMain flag_false;
    flag_false.device_info_req = qp::BoolValue{false};
    // A wrapper that is present but holds false encodes as field 6 with a zero length. An absent
    // wrapper encodes as nothing, so presence alone survives the round trip.
    EXPECT_EQ(encode(flag_false), (Bytes{0x32, 0x00}));

    qp::AppMain flag_true;
    flag_true.device_info_req = qp::BoolValue{true};
    // The value true adds one inner field: key 0x08 (field 1, varint) followed by 0x01.
    EXPECT_EQ(encode(flag_true), (Bytes{0x32, 0x02, 0x08, 0x01}));

    qp::AppMain hw;
    hw.msg_id = 5;
    hw.hw_info_req = qp::BoolValue{true};
    EXPECT_EQ(encode(hw), (Bytes{0x08, 0x05, 0x3A, 0x02, 0x08, 0x01}));

    qp::WiFiConfig wifi;
    wifi.band_40mhz = qp::UInt32Value{1};
    // The key 0x0A is field 1 with length-delimited wire type, and it carries the wrapper's inner
    // bytes 08 01.
    EXPECT_EQ(encode(wifi), (Bytes{0x0A, 0x02, 0x08, 0x01}));

    // Absent flag: nothing at all; both forms decode back to what they were.
    EXPECT_EQ(encode(qp::AppMain{}), Bytes{});
    // The empty wrapper must decode back as present; a decoder that dropped empty submessages
    // would fail here.
    EXPECT_EQ(decode<qp::AppMain>(encode(flag_false)).value(), flag_false);
    EXPECT_FALSE(decode<qp::AppMain>(Bytes{}).value().device_info_req.has_value());
}

TEST(WireEncode, FloatsZeroSignAndNaN) {
    qp::Xyz xyz;
    xyz.x = -0.0f;
    xyz.y = 0.0f;
    // Negative zero is omitted like positive zero, because -0.0f compares equal to zero.
    EXPECT_EQ(encode(xyz), Bytes{});
    xyz.z = std::numeric_limits<float>::quiet_NaN();
    const Bytes nan_bytes = encode(xyz);
    // NaN never compares equal to zero, so it is emitted as key 0x1D (field 3, fixed32) plus four
    // data bytes.
    ASSERT_EQ(nan_bytes.size(), 5u);
    EXPECT_EQ(nan_bytes[0], 0x1D);
    EXPECT_TRUE(std::isnan(decode<qp::Xyz>(nan_bytes).value().z));
    xyz.z = 1.0f;
    // 1.0f is 0x3F800000, which is written as little-endian bytes 00 00 80 3F.
    EXPECT_EQ(encode(xyz), (Bytes{0x1D, 0x00, 0x00, 0x80, 0x3F}));
}

// Enumeration members hold any number: unnamed and negative ones survive a
// round trip; a negative number is its ten-byte sign extension.
TEST(WireEncode, EnumerationNumbersOutsideTheTable) {
    qp::EegConfig config;
    config.freq = 9;
    config.gain = -1;
    const Bytes bytes = encode(config);
    // The gain value -1 is written as nine 0xFF bytes and then 0x01, which is the 64-bit two's
    // complement pattern in 7-bit groups.
    EXPECT_EQ(bytes, (Bytes{0x08, 0x09, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(decode<qp::EegConfig>(bytes).value(), config);

    qp::EegLeadOffConfig lead_off;
    lead_off.chip = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(decode<qp::EegLeadOffConfig>(encode(lead_off)).value(), lead_off);
}

TEST(WireDecode, EmptyPayloadGivesDefaultsForEveryEnvelope) {
    EXPECT_EQ(decode<qp::AppBle>(Bytes{}).value(), qp::AppBle{});
    EXPECT_EQ(decode<qp::BleApp>(Bytes{}).value(), qp::BleApp{});
    EXPECT_EQ(decode<qp::AppMain>(Bytes{}).value(), qp::AppMain{});
    EXPECT_EQ(decode<qp::MainApp>(Bytes{}).value(), qp::MainApp{});
}

TEST(WireDecode, ValuesTakeLowBitsAndMerge) {
    // msg_id 2^32 + 5 -> 5; an enumeration's low 32 bits read as signed.
    EXPECT_EQ(decode<qp::MainApp>(Bytes{0x08, 0x85, 0x80, 0x80, 0x80, 0x10}).value().msg_id, 5u);
    // The bytes FE FF FF FF 0F read as 0xFFFFFFFE, which as a signed 32-bit value is -2.
    auto err = decode<qp::MainApp>(Bytes{0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F});
    EXPECT_EQ(err.value().err, -2);

    // Two config fields: the second merges into the first.
    const Bytes twice{0x1A, 0x0A, 0x0A, 0x04, 0x08, 0x01, 0x10, 0x03, 0x0A, 0x02, 0x10, 0x05};
    const qp::EegConfig config = *decode<qp::MainApp>(twice).value().eeg->config;
    EXPECT_EQ(config.freq, 1);
    EXPECT_EQ(config.gain, 5);

    // EegData keeps samples 5 to 10 at field numbers 8 to 13.
    qp::EegData data;
    data.sample_5 = qp::EegSample{1, {}, 0};
    data.sample_10 = qp::EegSample{2, {}, 0};
    // Key 0x42 is 8<<3|2 and key 0x6A is 13<<3|2. Each sample encodes only its nonzero first
    // field.
    EXPECT_EQ(encode(data), (Bytes{0x42, 0x02, 0x08, 0x01, 0x6A, 0x02, 0x08, 0x02}));
}

// A single failing-decode case. The name is used as the test-name suffix and selects the envelope;
// the stack is ordered innermost first.
struct DecodeFailure {
    const char* name;
    Bytes bytes;
    std::string description;
    Stack stack;
};

class WireDecodeFailures : public ::testing::TestWithParam<DecodeFailure> {};

// Prints only the case name, so gtest reports identify the case rather than dumping its bytes.
void PrintTo(const DecodeFailure& c, std::ostream* os) { *os << c.name; }

// Opens depth groups on field 15 (key 0x7B) and then closes them all (key 0x7C), so the nesting is
// balanced.
Bytes nested_groups(int depth) {
    Bytes bytes;
    for (int i = 0; i < depth; ++i) bytes.push_back(0x7B);  // field 15, start group
    for (int i = 0; i < depth; ++i) bytes.push_back(0x7C);  // field 15, end group
    return bytes;
}

// The decode of a MainApp, or of a BleApp for names starting with "ble_".
TEST_P(WireDecodeFailures, DescriptionAndStack) {
    const DecodeFailure& c = GetParam();
    // rfind with position 0 acts as a prefix test for "ble_".
    const bool ble = std::string(c.name).rfind("ble_", 0) == 0;
    // Decodes into a fresh message that is owned by a temporary unique_ptr. That pointer lives
    // until the end of the full expression, which outlasts the call.
    const std::optional<quelt::proto::WireDecodeError> error =
        ble ? quelt::proto::decode_message(qp::BleApp::descriptor(), std::make_unique<qp::BleApp>().get(), c.bytes)
            : quelt::proto::decode_message(qp::MainApp::descriptor(), std::make_unique<qp::MainApp>().get(), c.bytes);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description, c.description);
    EXPECT_EQ(error->stack, c.stack);
}

const Bytes kEleven0xFF(10, 0xFF);

// Examples of the key bytes used below. 0x0E is field 1 with wire type 6. 0x02 is field 0. 0x80 80
// 80 80 10 equals 2^32, which is too large for a key. 0x79 is field 15 fixed64 with only two bytes
// after it. 84 01 is 132, an end group on field 16 that does not match group 15. Errors raised on
// a top-level key have an empty stack.
INSTANTIATE_TEST_SUITE_P(
    Table, WireDecodeFailures,
    ::testing::Values(
        DecodeFailure{"ble_key_without_value", {0x08}, "invalid varint", {{"BleApp", "msg_id"}}},
        DecodeFailure{"varint_over_ten_bytes",
                      {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                      "invalid varint",
                      {{"MainApp", "msg_id"}}},
        DecodeFailure{"tenth_byte_above_one",
                      {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
                      "invalid varint",
                      {{"MainApp", "msg_id"}}},
        DecodeFailure{"truncated_key", {0x80}, "invalid varint", {}},
        DecodeFailure{"key_above_u32", {0x80, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967296", {}},
        DecodeFailure{"wire_type_six", {0x0E}, "invalid wire type value: 6", {}},
        DecodeFailure{"wire_type_seven", {0x7F}, "invalid wire type value: 7", {}},
        DecodeFailure{"tag_zero", {0x02, 0x00}, "invalid tag value: 0", {}},
        DecodeFailure{"known_field_wrong_wire_type",
                      {0x0A, 0x00},
                      "invalid wire type: LengthDelimited (expected Varint)",
                      {{"MainApp", "msg_id"}}},
        DecodeFailure{"known_field_as_group",
                      {0x0B},
                      "invalid wire type: StartGroup (expected Varint)",
                      {{"MainApp", "msg_id"}}},
        DecodeFailure{"message_field_as_varint",
                      {0x3A - 2, 0x01},
                      "invalid wire type: Varint (expected LengthDelimited)",
                      {{"MainApp", "hw_info"}}},
        DecodeFailure{"ble_model_not_utf8",
                      {0x1A, 0x03, 0x0A, 0x01, 0xFF},
                      "invalid string value: data is not UTF-8 encoded",
                      {{"DeviceInfo", "model"}, {"BleApp", "device_info"}}},
        DecodeFailure{"ble_overlong_utf8",
                      {0x1A, 0x04, 0x0A, 0x02, 0xC0, 0x80},
                      "invalid string value: data is not UTF-8 encoded",
                      {{"DeviceInfo", "model"}, {"BleApp", "device_info"}}},
        DecodeFailure{"ble_surrogate_utf8",
                      {0x1A, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80},
                      "invalid string value: data is not UTF-8 encoded",
                      {{"DeviceInfo", "model"}, {"BleApp", "device_info"}}},
        DecodeFailure{"ble_length_past_payload", {0x1A, 0x05, 0x0A, 0x01}, "buffer underflow",
                      {{"BleApp", "device_info"}}},
        DecodeFailure{"f32_past_payload",
                      {0x22, 0x07, 0x12, 0x05, 0x12, 0x03, 0x15, 0x00, 0x00},
                      "buffer underflow",
                      {{"ImuValue", "cord_x"}, {"ImuData", "accel"}, {"ImuAcqResponse", "data"}, {"MainApp", "imu"}}},
        DecodeFailure{"field_runs_past_declared_length",
                      {0x3A, 0x01, 0x08, 0x55},
                      "delimited length exceeded",
                      {{"MainApp", "hw_info"}}},
        DecodeFailure{"string_runs_past_declared_length",
                      {0x32, 0x02, 0x0A, 0x02, 0x41, 0x42},
                      "delimited length exceeded",
                      {{"MainApp", "device_info"}}},
        DecodeFailure{"unlisted_field_truncated_inside_message",
                      {0x3A, 0x02, 0x78, 0xFF},
                      "invalid varint",
                      {{"MainApp", "hw_info"}}},
        DecodeFailure{"unlisted_fixed64_past_payload", {0x79, 0x01, 0x02}, "buffer underflow", {}},
        DecodeFailure{"end_group_without_start", {0x7C}, "unexpected end group tag", {}},
        DecodeFailure{"end_group_other_number", {0x7B, 0x84, 0x01}, "unexpected end group tag", {}},
        DecodeFailure{"group_never_closed", {0x7B, 0x08, 0x01}, "invalid varint", {}},
        DecodeFailure{"groups_deeper_than_limit", nested_groups(101), "recursion limit reached", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Key, varint length and body of a length-delimited field.
Bytes delimited(std::uint8_t key, const Bytes& body) {
    // Writes the length as a varint, seven bits per byte with the high bit set on all but the
    // last. For example, 200 becomes C8 01.
    Bytes out{key};
    for (std::size_t n = body.size(); ; n >>= 7) {
        out.push_back(static_cast<std::uint8_t>(n < 0x80 ? n : (n & 0x7F) | 0x80));
        if (n < 0x80) break;
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(WireDecode, GroupsUpToTheLimitAreSkipped) {
    // At the top level, 100 nested groups are within the limit and are skipped, and the msg_id
    // after them is still read.
    Bytes bytes = nested_groups(100);
    bytes.insert(bytes.end(), {0x08, 0x03});
    EXPECT_EQ(decode<qp::MainApp>(bytes).value().msg_id, 3u);

    // Inside an embedded message the budget is one level smaller.
    Bytes inner = nested_groups(99);
    inner.insert(inner.end(), {0x08, 0x07});
    EXPECT_EQ(decode<qp::MainApp>(delimited(0x3A, inner)).value().hw_info->bat_level, 7u);

    inner = nested_groups(100);
    auto failed = decode<qp::MainApp>(delimited(0x3A, inner));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().description, "recursion limit reached");
    EXPECT_EQ(failed.error().stack, (Stack{{"MainApp", "hw_info"}}));
}

TEST(WireDecode, ErrorLogFormShowsDescriptionAndStack) {
    // The rendered form quotes the description and lists each stack entry as a (message, field)
    // tuple.
    auto failed = decode<qp::BleApp>(Bytes{0x1A, 0x03, 0x0A, 0x01, 0xFF});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              "DecodeError { description: \"invalid string value: data is not UTF-8 encoded\", stack: "
              "[(\"DeviceInfo\", \"model\"), (\"BleApp\", \"device_info\")] }");
}

// A MainApp payload read as BleApp succeeds when its wire types happen to fit.
TEST(WireDecode, EnvelopeChoiceIsTheCallers) {
    qp::MainApp main;
    main.msg_id = 4;
    // Decoding as BleApp succeeds because field 1 is a varint in both envelopes and field 7 is
    // skipped as unknown.
    main.hw_info = qp::HardwareInfo{50};  // field 7: unlisted in BleApp
    auto as_ble = decode<qp::BleApp>(encode(main));
    ASSERT_TRUE(as_ble.has_value());
    EXPECT_EQ(as_ble->msg_id, 4u);
}

}  // namespace
