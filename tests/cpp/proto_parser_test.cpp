/*
 * Drives MessageParser, which takes byte chunks of any size for one device id. It buffers them,
 * searches for the family's header prefix, reads the frame length from the header, checks the CRC,
 * and decodes the payload by its source and destination modules. Each message is published to the
 * receivers made by subscribe. Frames are built by hand, independently of build_frame. Tests cover
 * splits, noise, false headers, refusals, capped log records, copies, and random streams that must
 * give the same messages under any chunking.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "log_capture.h"
#include "proto/byte_format.h"
#include "proto/crc16.h"
#include "proto/msg_builder.h"
#include "proto/msg_parser.h"
#include "proto/wire_codec.h"

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::log::Level;
using quelt::proto::MessageParser;
using quelt::proto::MessageReceiver;
using quelt::proto::MsgType;
using quelt::proto::ParsedMessage;
using quelt::test::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Log target of the parser; the records the tests compare are read from it.
constexpr std::string_view kParserTarget = "quelt_sdk::proto::msg_parser";

// A frame of any family, laid out by hand: prefix, length, module bytes (version
// 2) or filler up to the header length, payload, CRC-16/MODBUS.
Bytes family_frame(MsgType type, std::uint8_t source, std::uint8_t destination, const Bytes& payload) {
    // For Quelt, 6 prefix bytes, 2 length bytes and 3 module bytes make the 11-byte header with no
    // filler. Bexor's 4-byte prefix gets two 0xEE bytes. Korvani's 8 bytes already exceed its
    // header length of 0, so nothing is added.
    Bytes f = quelt::proto::header_prefix(type);
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    if (quelt::proto::header_version(type) == 2) f.insert(f.end(), {source, destination, 0x00});
    while (f.size() < quelt::proto::header_length(type)) f.push_back(0xEE);
    f.insert(f.end(), payload.begin(), payload.end());
    // Covers header and payload, stored low byte first like build_frame's.
    const std::uint16_t crc = quelt::proto::crc16_modbus(f);
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

// An MCU-to-host frame whose message carries `id`.
Bytes mcu_frame(std::uint32_t id) {
    // Source 0 (MCU) and destination 2 (APP) make the parser decode a MainApp, read back through
    // mcu2app; id % 100 only gives the payload some content.
    qp::MainApp m;
    m.msg_id = id;
    m.hw_info = qp::HardwareInfo{id % 100};
    return family_frame(MsgType::Quelt, 0, 2, quelt::proto::encode(m));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Message ids of everything published so far.
std::vector<std::uint32_t> drain(MessageReceiver& rx) {
    std::vector<std::uint32_t> ids;
    // The loop ends when try_recv has nothing left. Every message must carry the parser's device
    // id.
    for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) {
        const ParsedMessage& m = got.value();
        EXPECT_EQ(m.device_id, "dev");
        // A message that is not MCU-to-host is recorded as 0xFFFFFFFF, so it still shows in the
        // list.
        ids.push_back(m.message.mcu2app() ? m.message.mcu2app()->msg_id : 0xFFFF'FFFFu);
    }
    return ids;
}

TEST(MessageParser, CreationRecordAndFamilyFormat) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    // 11 bytes: the 6-byte prefix, the 2-byte length and three module bytes.
    EXPECT_EQ(parser.header_length(), 11u);
    EXPECT_EQ(parser.header_version(), 2);
    EXPECT_EQ(capture.messages(kParserTarget, Level::Debug),
              std::vector<std::string>{"ParserType: Quelt, Project ID: 0x0B, Header version: 2, header_prefix: [48, 4C, "
                                       "56, 4E, 02, 0B], header_length: 11"});
}

TEST(MessageParser, TwoFramesInOneCallArePublishedInOrder) {
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    // Both frames come in one call, so the parser must go on after the first. Afterwards nothing
    // is buffered and no length is pending.
    parser.receive_data(concat({mcu_frame(1), mcu_frame(2)}));
    EXPECT_EQ(drain(rx), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_TRUE(parser.buffered().empty());
    EXPECT_EQ(parser.expected_length(), 0u);
}

TEST(MessageParser, FrameSplitAtEveryByteIsDecodedOnce) {
    const Bytes frame = concat({mcu_frame(7), mcu_frame(8)});
    // Every cut from 1 to size-1 is tried, including cuts inside the header, inside the length
    // field and between the frames. Each id must appear once across the two calls.
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        MessageParser parser("dev", MsgType::Quelt);
        auto rx = parser.subscribe();
        parser.receive_data(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
        const auto before = drain(rx);
        parser.receive_data(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end()));
        auto all = before;
        for (auto id : drain(rx)) all.push_back(id);
        ASSERT_EQ(all, (std::vector<std::uint32_t>{7, 8})) << "cut at " << cut;
    }
}

TEST(MessageParser, OneByteAtATimeTracesUntilTheLastByte) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    const Bytes frame = mcu_frame(3);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        capture.clear();
        parser.receive_data(Bytes{frame[i]});
        if (i + 1 < frame.size()) {
            ASSERT_TRUE(drain(rx).empty());
            const auto traces = capture.messages(kParserTarget, Level::Trace);
            ASSERT_EQ(traces.size(), 1u);
            // Until 11 bytes are in, the length is unknown and only the buffer length is traced.
            // From then on, the full frame length read from the header is traced too.
            const std::string expected = i + 1 <= 11 ? "Buffer length: " + std::to_string(i + 1)
                                                     : "Expected length: " + std::to_string(frame.size()) +
                                                           ", buffer length: " + std::to_string(i + 1);
            EXPECT_EQ(traces[0], expected);
        }
    }
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{3});
}

TEST(MessageParser, NoiseBeforeAFrameIsDroppedWithOneWarning) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    // The noise ends in 'H','L', a false prefix start. The warning gives index 5, where the real
    // prefix begins, and lists the dropped bytes.
    parser.receive_data(concat({{0x01, 0x02, 0xAB, 0x48, 0x4C}, mcu_frame(5)}));
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{5});
    EXPECT_EQ(capture.messages(kParserTarget, Level::Warn),
              std::vector<std::string>{"Found header at index: 5, unexpected_data: [01, 02, AB, 48, 4C]"});
}

// Noise followed by the first bytes of a frame: the noise goes, the header
// fragment waits for the rest of its frame.
TEST(MessageParser, NoiseThenHeaderFragmentWaitsForTheRest) {
    const Bytes frame = mcu_frame(9);
    for (std::size_t fragment = 6; fragment <= 10; ++fragment) {
        LogCapture capture;
        MessageParser parser("dev", MsgType::Quelt);
        auto rx = parser.subscribe();
        parser.receive_data(concat({{0, 0, 0, 0, 0}, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(fragment))}));
        EXPECT_TRUE(capture.messages(kParserTarget, Level::Error).empty());
        // Up to a header's length nothing is searched, noise included.
        EXPECT_EQ(parser.buffered().size(), 5 + fragment <= 11 ? 5 + fragment : fragment);
        parser.receive_data(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(fragment), frame.end()));
        EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{9}) << "fragment " << fragment;
    }
}

// Without a whole prefix the buffer is emptied except for a tail that may begin one.
TEST(MessageParser, BufferWithoutPrefixKeepsOnlyAPossiblePrefixStart) {
    struct Case {
        Bytes tail;
        std::size_t kept;
    };
    // The kept tail is the longest suffix that starts the prefix. "HH" keeps its last 'H', while
    // "HLX" and "LVN" keep nothing. HLVN 03 keeps nothing because the prefix goes on 02 0B.
    const Case cases[] = {{{'H', 'L', 'V'}, 3}, {{'H', 'L', 'V', 'N', 0x02}, 5}, {{'H', 'H'}, 1},
                          {{'H', 'L', 'X'}, 0}, {{'L', 'V', 'N'}, 0}, {{'H', 'L', 'V', 'N', 0x03}, 0}};
    const Bytes noise{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Case& c : cases) {
        LogCapture capture;
        MessageParser parser("dev", MsgType::Quelt);
        auto rx = parser.subscribe();
        parser.receive_data(concat({noise, c.tail}));
        ASSERT_EQ(parser.buffered().size(), c.kept);
        // Each drop writes two warnings: the whole buffer in upper-case hex, then the expected
        // prefix.
        EXPECT_EQ(capture.messages(kParserTarget, Level::Warn),
                  (std::vector<std::string>{"Proto header is mismatch, drop the message, buffer: " +
                                                quelt::proto::hex_list(concat({noise, c.tail}), quelt::proto::HexCase::Upper),
                                            "header_prefix: [48, 4C, 56, 4E, 02, 0B]"}));
        // The kept tail is the start of a prefix, so it completes a frame's.
        const Bytes frame = mcu_frame(6);
        parser.receive_data(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(c.kept), frame.end()));
        EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{6});
    }
}

TEST(MessageParser, BadCrcCostsOnlyItsPrefix) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    // A frame whose payload is a whole good frame, with a broken CRC.
    Bytes bad = family_frame(MsgType::Quelt, 0, 2, mcu_frame(11));
    bad.back() ^= 0xFF;
    const std::uint16_t stored = static_cast<std::uint16_t>(bad[bad.size() - 2] | (bad.back() << 8));
    // Only the high CRC byte was flipped, so the computed value is the stored one XOR 0xFF00.
    const std::uint16_t computed = static_cast<std::uint16_t>(stored ^ 0xFF00);
    parser.receive_data(concat({bad, mcu_frame(12)}));
    // After the CRC failure only the outer prefix is dropped. The search then finds the inner
    // frame, id 11, and then id 12.
    EXPECT_EQ(drain(rx), (std::vector<std::uint32_t>{11, 12}));
    const auto errors = capture.messages(kParserTarget, Level::Error);
    ASSERT_EQ(errors.size(), 2u);
    // The detailed record lists the buffer in lower-case hex, so only its start is compared; the
    // short generic record follows it.
    EXPECT_EQ(errors[0].rfind(fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, "
                                          "expected_length: {}, buffer: [48, 4c, 56, 4e, 02, 0b,",
                                          stored, computed, bad.size()),
                              0),
              0u)
        << errors[0];
    EXPECT_EQ(errors[1], "CRC verification failed");
}

TEST(MessageParser, AnyChangedByteFailsTheCrc) {
    const Bytes good = mcu_frame(21);
    // From 11, the first payload byte: any one changed bit in payload or CRC must publish nothing.
    for (std::size_t i = 11; i < good.size(); ++i) {
        Bytes changed = good;
        changed[i] ^= 0x10;
        MessageParser parser("dev", MsgType::Quelt);
        auto rx = parser.subscribe();
        parser.receive_data(changed);
        EXPECT_TRUE(drain(rx).empty()) << "byte " << i;
    }
}

TEST(MessageParser, FalseHeaderWithMaximalLengthWaitsThenGoodFramesAreRecovered) {
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    // A false header claiming 0xFFFF payload bytes, so the parser expects 65,548 bytes and waits
    // while good frames pile up behind it.
    parser.receive_data(Bytes{'H', 'L', 'V', 'N', 0x02, 0x0B, 0xFF, 0xFF, 0x00, 0x02, 0x00});
    std::uint32_t sent = 0;
    // The 40-byte margin stops before a sent frame could complete the claim, so the pending length
    // stays 65,548 throughout.
    while (parser.buffered().size() + 40 < 65'548) {
        parser.receive_data(mcu_frame(++sent));
        ASSERT_EQ(parser.expected_length(), 65'548u);
    }
    EXPECT_TRUE(drain(rx).empty());
    // Four more frames carry the buffer past the claim. The false frame is rejected, its prefix
    // dropped, and every good frame behind it comes out in order.
    for (int i = 0; i < 4; ++i) parser.receive_data(mcu_frame(++sent));
    const auto ids = drain(rx);
    ASSERT_EQ(ids.size(), sent);
    for (std::uint32_t i = 0; i < sent; ++i) EXPECT_EQ(ids[i], i + 1);
}

TEST(MessageParser, PartialNextPrefixWaitsForMoreData) {
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    const Bytes second = mcu_frame(2);
    // The next prefix's first three bytes stay buffered instead of being dropped as noise.
    parser.receive_data(concat({mcu_frame(1), Bytes(second.begin(), second.begin() + 3)}));
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{1});
    EXPECT_EQ(parser.buffered().size(), 3u);
    parser.receive_data(Bytes(second.begin() + 3, second.end()));
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{2});
}

// An input larger than the buffer is not refused: it goes through the buffer a
// slice at a time, noise is dropped slice by slice, and the buffer never runs
// out of space.
TEST(MessageParser, InputsLargerThanTheBufferAreTakenInSlices) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    // Five prefix bytes are no more than a header's length, so they wait without a search.
    parser.receive_data(Bytes{'H', 'L', 'V', 'N', 0x02});  // waits: not more than a header
    parser.receive_data(Bytes(163'836, 0x00));
    EXPECT_TRUE(capture.messages(kParserTarget, Level::Error).empty());
    // Each slice without a prefix writes the two-record warning. No slice causes an error, and
    // nothing stays buffered.
    EXPECT_EQ(capture.messages(kParserTarget, Level::Warn).size(), 4u);  // two slices without a prefix
    EXPECT_TRUE(parser.buffered().empty());

    // Half a frame waiting, then its rest, a megabyte of noise and two frames in one call.
    capture.clear();
    const Bytes first = mcu_frame(1);
    // Nine bytes are fewer than a header, so they wait. The rest of the frame then arrives
    // together with a megabyte of noise and two frames.
    parser.receive_data(Bytes(first.begin(), first.begin() + 9));
    parser.receive_data(concat({Bytes(first.begin() + 9, first.end()), Bytes(1'000'000, 0x5A), mcu_frame(2),
                                mcu_frame(3)}));
    EXPECT_EQ(drain(rx), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(capture.messages(kParserTarget, Level::Error).empty());
    EXPECT_TRUE(parser.buffered().empty());
}

TEST(MessageParser, EmptyInputChangesNothing) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    const Bytes frame = mcu_frame(4);
    parser.receive_data(Bytes(frame.begin(), frame.begin() + 12));
    // Twelve bytes are past the 11-byte header, so the whole frame's length is already known.
    const std::size_t pending = parser.expected_length();
    ASSERT_EQ(pending, frame.size());
    parser.receive_data(Bytes{});
    EXPECT_EQ(parser.expected_length(), pending);
    EXPECT_EQ(parser.buffered().size(), 12u);
    // The empty chunk is refused with one error, and both buffer and pending length stay as they
    // were.
    EXPECT_EQ(capture.messages(kParserTarget, Level::Error), std::vector<std::string>{"Data should not be empty"});
}

struct RefusedFrame {
    const char* name;
    MsgType type;
    Bytes frame;
    std::vector<std::string> errors;
};

class ParserRefusals : public ::testing::TestWithParam<RefusedFrame> {};

void PrintTo(const RefusedFrame& c, std::ostream* os) { *os << c.name; }

// A refused frame is logged, not published, and costs only its prefix: the
// good frame behind it is still decoded (by a Quelt parser).
TEST_P(ParserRefusals, LoggedAndResynchronised) {
    const RefusedFrame& c = GetParam();
    LogCapture capture;
    MessageParser parser("dev", c.type);
    auto rx = parser.subscribe();
    parser.receive_data(c.frame);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(capture.messages(kParserTarget, Level::Error), c.errors);
    // Only a Quelt parser can decode the follow-up frame, so recovery is checked just for those
    // cases.
    if (c.type == MsgType::Quelt) {
        parser.receive_data(mcu_frame(30));
        EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{30});
    }
}

// Module pairs 2 to 2 and 0 to 1 are refused. A payload of 0x08 alone is a field-1 varint tag with
// no value. Ulk and Quasset frames are refused as unknown types, Yelmo for its header version 1,
// and the Bexor frame ends with the generic CRC error.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserRefusals,
    ::testing::Values(
        RefusedFrame{"app_to_app", MsgType::Quelt, family_frame(MsgType::Quelt, 2, 2, {0x08, 0x01}),
                     {"Failed to parse message, error: InvalidModule(Quelt, 2, 2)"}},
        RefusedFrame{"mcu_to_ble", MsgType::Quelt, family_frame(MsgType::Quelt, 0, 1, {}),
                     {"Failed to parse message, error: InvalidModule(Quelt, 0, 1)"}},
        RefusedFrame{"undecodable", MsgType::Quelt, family_frame(MsgType::Quelt, 1, 2, {0x08}),
                     {"Failed to parse message, error: DecodingError(DecodeError { description: \"invalid varint\", "
                      "stack: [(\"BleApp\", \"msg_id\")] })"}},
        RefusedFrame{"ulk", MsgType::Ulk, family_frame(MsgType::Ulk, 0, 2, {0x08, 0x01}),
                     {"Failed to parse message, error: UnknownProtoType(Ulk)"}},
        RefusedFrame{"quasset", MsgType::Quasset, family_frame(MsgType::Quasset, 0, 2, {0x08, 0x01}),
                     {"Failed to parse message, error: UnknownProtoType(Quasset)"}},
        RefusedFrame{"yelmo", MsgType::Yelmo, family_frame(MsgType::Yelmo, 0, 2, {0x08, 0x01}),
                     {"Failed to parse message, error: UnsupportedHeaderVersion(Yelmo, 1)"}},
        RefusedFrame{"bexor", MsgType::Bexor, family_frame(MsgType::Bexor, 0, 2, {0x08, 0x01}),
                     {"CRC verification failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageParser, UndecodablePayloadIsAlsoReportedByTheDecoder) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Quelt);
    // 08 05 sets field 1 to 5, and 1A starts a length-delimited field 3 whose length never comes.
    // The decoder logs the bytes in decimal under its own target.
    parser.receive_data(family_frame(MsgType::Quelt, 0, 2, {0x08, 0x05, 0x1A}));
    EXPECT_EQ(capture.messages("quelt_sdk::proto::enums", Level::Error),
              std::vector<std::string>{"Decoding error for type quelt_sdk::generated::quelt_proto::MainApp: [8, 5, 26]"});
}

TEST(MessageParser, BexorWarnsThatItsCrcIsMissing) {
    LogCapture capture;
    MessageParser parser("dev", MsgType::Bexor);
    parser.receive_data(family_frame(MsgType::Bexor, 0, 0, {1, 2, 3}));
    // The parser warns that it does not verify Bexor's CRC.
    EXPECT_EQ(capture.messages(kParserTarget, Level::Warn),
              std::vector<std::string>{"CRC32 verification is not implemented for Bexor protocol"});
}

// Korvani's header is shorter than its prefix and length field: whatever
// arrives, the parser never reads past its buffer and never publishes.
TEST(MessageParser, KorvaniNeverReadsPastTheBuffer) {
    // Korvani's prefix and length field take 8 bytes against a header length of 0. The chunks mix
    // bare prefixes, short lengths and single bytes.
    MessageParser parser("dev", MsgType::Korvani);
    auto rx = parser.subscribe();
    const Bytes prefix = quelt::proto::header_prefix(MsgType::Korvani);
    parser.receive_data(prefix);
    parser.receive_data(Bytes{0x01});
    parser.receive_data(Bytes{0x00, 0xAA, 0xBB});
    parser.receive_data(concat({prefix, {0x00, 0x00}, prefix, {0x05}}));
    for (std::uint8_t b = 0; b < 40; ++b) parser.receive_data(Bytes{b});
    EXPECT_TRUE(drain(rx).empty());
}

TEST(MessageParser, LateSubscriberSeesOnlyLaterMessages) {
    MessageParser parser("dev", MsgType::Quelt);
    // With no receiver the message is dropped, so the later receiver gets only id 2.
    parser.receive_data(mcu_frame(1));  // nobody listens: discarded silently
    auto rx = parser.subscribe();
    parser.receive_data(mcu_frame(2));
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{2});
}

TEST(MessageParser, CopyContinuesHalfAFrameAndSharesTheBroadcast) {
    MessageParser source("dev", MsgType::Quelt);
    auto rx = source.subscribe();
    const Bytes frame = mcu_frame(40);
    // 14 bytes are past the header, so the source already knows the frame length when it is
    // copied.
    source.receive_data(Bytes(frame.begin(), frame.begin() + 14));
    // The copy has its own buffer and pending length but publishes to the source's receivers.
    MessageParser copy(source);
    EXPECT_EQ(copy.expected_length(), source.expected_length());
    EXPECT_EQ(copy.device_id(), "dev");
    copy.receive_data(Bytes(frame.begin() + 14, frame.end()));
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{40});
    EXPECT_EQ(source.buffered().size(), 14u);  // untouched by the copy
    source.receive_data(Bytes(frame.begin() + 14, frame.end()));
    // The source still holds its 14 bytes, so finishing it publishes the same message a second
    // time.
    EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{40});
}

TEST(MessageParser, BuiltFramesComeBackWithTheirModulesAndPayload) {
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    qp::AppBle request;
    request.msg_id = 77;
    request.wifi_status_req = qp::BoolValue{true};
    // build_frame writes source APP and destination 1 (BLE), so the frame decodes through app2ble
    // and must equal the request.
    parser.receive_data(quelt::proto::build_frame(quelt::proto::encode(request), 1).value());
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_NE(got.value().message.app2ble(), nullptr);
    EXPECT_EQ(*got.value().message.app2ble(), request);
}

// A frame rejected after its header arrived with noise: its prefix goes, and
// a prefix start at the end of what remains waits for its frame.
TEST(MessageParser, ResynchronisationKeepsAPrefixStartAtTheEnd) {
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    Bytes bad = mcu_frame(1);
    bad.back() ^= 0x01;
    const Bytes good = mcu_frame(2);
    for (std::size_t split : {1u, 3u, 5u}) {
        // Each split stays below the 6-byte prefix. Once the bad frame's prefix is dropped, the
        // good frame's partial prefix at the end is kept.
        parser.receive_data(concat({bad, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(split))}));
        EXPECT_EQ(parser.buffered().size(), split);
        parser.receive_data(Bytes(good.begin() + static_cast<std::ptrdiff_t>(split), good.end()));
        EXPECT_EQ(drain(rx), std::vector<std::uint32_t>{2}) << "split " << split;
    }
}

// The first `shown` bytes as a hex list. When bytes are left out, an ellipsis and the count of the
// rest follow.
std::string capped_hex(const Bytes& bytes, std::size_t shown, quelt::proto::HexCase hex_case) {
    const std::size_t n = std::min(shown, bytes.size());
    std::string text = quelt::proto::hex_list(std::span(bytes).first(n), hex_case);
    if (n < bytes.size()) text += fmt::format(" \u2026(+{} bytes)", bytes.size() - n);
    return text;
}

// Warn and error records list at most 64 bytes of a buffer, and only the header
// of a frame to or from the BLE module.
TEST(MessageParser, LoggedBuffersAreCappedAndBleFramesShowNoPayload) {
    using quelt::proto::HexCase;
    const Bytes noise(100, 0x11);
    {
        LogCapture capture;
        MessageParser parser("dev", MsgType::Quelt);
        parser.receive_data(noise);
        const auto warnings = capture.messages(kParserTarget, Level::Warn);
        ASSERT_EQ(warnings.size(), 2u);
        // The 100 noise bytes show as 64 followed by a count of 36 more.
        EXPECT_EQ(warnings[0], "Proto header is mismatch, drop the message, buffer: " + capped_hex(noise, 64, HexCase::Upper));
        EXPECT_NE(warnings[0].find("11] \u2026(+36 bytes)"), std::string::npos);
    }
    {
        LogCapture capture;
        MessageParser parser("dev", MsgType::Quelt);
        parser.receive_data(concat({noise, mcu_frame(1)}));
        EXPECT_EQ(capture.messages(kParserTarget, Level::Warn),
                  std::vector<std::string>{"Found header at index: 100, unexpected_data: " +
                                           capped_hex(noise, 64, HexCase::Upper)});
    }
    qp::BleApp answer;
    answer.wifi_config.emplace().wpa_config = qp::WpaConfig{2, "lab", "secret-pass"};
    const Bytes payload = quelt::proto::encode(answer);
    struct Case {
        std::uint8_t source;
        std::uint8_t destination;
        std::size_t shown;
    };
    // Frames to or from module 1, the BLE module, show only their 11 header bytes; MCU-to-APP
    // frames show 64. The tripled payload makes every frame longer than 64 bytes.
    for (const Case c : {Case{1, 2, 11}, Case{2, 1, 11}, Case{0, 2, 64}, Case{2, 0, 64}}) {
        Bytes frame = family_frame(MsgType::Quelt, c.source, c.destination, concat({payload, payload, payload}));
        // Breaking the CRC forces the error record that carries the dump.
        frame.back() ^= 0x01;
        LogCapture capture;
        MessageParser parser("dev", MsgType::Quelt);
        parser.receive_data(frame);
        const auto errors = capture.messages(kParserTarget, Level::Error);
        ASSERT_EQ(errors.size(), 2u);
        // The dump starts after the eight characters of "buffer: ".
        const std::string dump = errors[0].substr(errors[0].find("buffer: ") + 8);
        EXPECT_EQ(dump, capped_hex(frame, c.shown, HexCase::Lower)) << int(c.source) << "->" << int(c.destination);
    }
}

// Frames of several kinds and sizes, with noise, broken and cut frames and
// false headers between them; the good ones carry ids 1, 2, ... in order.
struct Stream {
    Bytes bytes;
    std::vector<quelt::proto::ProtoMessage> good;
};

// The longest frame a false header claims here; a claim of up to 65,548 bytes has its own test.
constexpr std::size_t kLongestClaim = 20'000;

// Deterministic for a seed: 60 random segments, then trailing good frames.
Stream random_stream(std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto uniform = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(uniform(0, 255));
        return b;
    };
    Stream stream;
    std::uint32_t id = 0;
    auto good_frame = [&](int kind) {
        ++id;
        Bytes frame;
        if (kind == 0) {  // an EEG frame of ten samples
            qp::MainApp m;
            m.msg_id = id;
            qp::EegData& data = m.eeg.emplace().data.emplace();
            for (auto* sample : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4, &data.sample_5,
                                 &data.sample_6, &data.sample_7, &data.sample_8, &data.sample_9, &data.sample_10}) {
                *sample = qp::EegSample{id, random_bytes(108), 1};
            }
            frame = family_frame(MsgType::Quelt, 0, 2, quelt::proto::encode(m));
            stream.good.emplace_back(std::move(m));
        } else if (kind == 1) {  // a large firmware chunk
            qp::AppMain m;
            m.msg_id = id;
            m.ota_cfg.emplace().ota_data = qp::OtaData{id, random_bytes(uniform(1, 16'000)), false};
            frame = family_frame(MsgType::Quelt, 2, 0, quelt::proto::encode(m));
            stream.good.emplace_back(std::move(m));
        } else {  // a small answer of the BLE module
            qp::BleApp m;
            m.msg_id = id;
            m.wifi_status = static_cast<std::int32_t>(uniform(0, 9));
            frame = family_frame(MsgType::Quelt, 1, 2, quelt::proto::encode(m));
            stream.good.emplace_back(std::move(m));
        }
        stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
    };
    const Bytes prefix = quelt::proto::header_prefix(MsgType::Quelt);
    for (int segment = 0; segment < 60; ++segment) {
        switch (uniform(0, 6)) {
            case 0:
            case 1:
            case 2:
                // About one frame in ten is a firmware chunk (kind 1). A third of the rest are BLE
                // answers (kind 2), and the others are EEG frames.
                good_frame(uniform(0, 9) == 0 ? 1 : uniform(0, 2) == 0 ? 2 : 0);
                break;
            case 3: {  // noise, maybe ending in a prefix start
                Bytes noise = random_bytes(uniform(1, 300));
                // Adds 0 to 5 prefix bytes, never the full 6, so noise never holds a whole false
                // prefix.
                noise.insert(noise.end(), prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(uniform(0, 5)));
                stream.bytes.insert(stream.bytes.end(), noise.begin(), noise.end());
                break;
            }
            case 4: {  // a false header claiming up to kLongestClaim bytes
                // The length leaves room for the 13 header and CRC bytes, so no claimed frame
                // exceeds kLongestClaim bytes.
                const auto length = static_cast<std::uint16_t>(uniform(0, kLongestClaim - 13));
                const Bytes header = concat({prefix, {static_cast<std::uint8_t>(length & 0xFF),
                                                      static_cast<std::uint8_t>(length >> 8)}, random_bytes(3)});
                stream.bytes.insert(stream.bytes.end(), header.begin(), header.end());
                break;
            }
            case 5: {  // a frame with one byte after its length field changed
                Bytes frame = family_frame(MsgType::Quelt, 0, 2, random_bytes(uniform(0, 2'000)));
                // The changed byte is at index 8 or later, so the length field stays intact and
                // the frame is still taken as one unit of its length.
                frame[uniform(8, frame.size() - 1)] ^= static_cast<std::uint8_t>(uniform(1, 255));
                stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
                break;
            }
            default: {  // a frame cut short
                const Bytes frame = family_frame(MsgType::Quelt, 0, 2, random_bytes(uniform(0, 2'000)));
                // Keeps 1 to size-1 bytes, so the frame is never complete.
                stream.bytes.insert(stream.bytes.end(), frame.begin(),
                                    frame.begin() + static_cast<std::ptrdiff_t>(uniform(1, frame.size() - 1)));
            }
        }
    }
    // Good frames longer than any claimed frame, so that everything before them is settled.
    const std::size_t settled = stream.bytes.size() + kLongestClaim;
    while (stream.bytes.size() < settled) good_frame(0);
    return stream;
}

std::vector<quelt::proto::ProtoMessage> parse_in_chunks(const Bytes& bytes, std::mt19937& rng, std::size_t max_chunk,
                                                        MessageParser::Input input) {
    MessageParser parser("dev", MsgType::Quelt);
    auto rx = parser.subscribe();
    std::vector<quelt::proto::ProtoMessage> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Each read takes 1 to max_chunk bytes, fewer at the end, and the receiver is drained
        // after every call.
        const std::size_t n = std::min(bytes.size() - at, std::uniform_int_distribution<std::size_t>(1, max_chunk)(rng));
        parser.receive_data(std::span(bytes).subspan(at, n), input);
        at += n;
        for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) out.push_back(got.value().message);
    }
    return out;
}

// Any chunking of the same bytes into reads of at most 81,920 bytes yields the
// same messages: every good frame, in order; whether the frames of an input
// are read where they lie (while nothing is held from before) or always
// copied into the buffer first.
TEST(MessageParser, MessagesDoNotDependOnTheChunking) {
    constexpr std::size_t kLargestRead = 81'920;
    for (const MessageParser::Input input : {MessageParser::Input::Unchanging, MessageParser::Input::Mutable}) {
        for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
            const Stream stream = random_stream(seed);
            std::mt19937 rng(seed * 7919u);
            // kLargestRead appears twice, but rng keeps running, so the two runs cut the bytes
            // differently.
            for (std::size_t max_chunk : {kLargestRead, kLargestRead, std::size_t{4096}, std::size_t{300},
                                          std::size_t{13}, std::size_t{1}}) {
                const auto got = parse_in_chunks(stream.bytes, rng, max_chunk, input);
                const std::string where = fmt::format("seed {}, chunks up to {}, {}", seed, max_chunk,
                                                      input == MessageParser::Input::Mutable ? "copied" : "in place");
                ASSERT_EQ(got.size(), stream.good.size()) << where;
                // Whole messages are compared, so payloads must match as well as ids.
                EXPECT_TRUE(got == stream.good) << where;
            }
        }
    }
}

// A recorded stream of several megabytes yields the same messages fed in one
// call, in pieces of a megabyte, of a few kilobytes or just over a slice or the
// buffer, and never fills the buffer.
TEST(MessageParser, LargeInputsGiveWhatAnyChunkingGives) {
    Stream recorded;
    // Streams from seed 100 on are joined until they pass 4,000,000 bytes. Each one ends with
    // settled good frames.
    for (std::uint32_t seed = 100; recorded.bytes.size() < 4'000'000; ++seed) {
        Stream part = random_stream(seed);
        recorded.bytes.insert(recorded.bytes.end(), part.bytes.begin(), part.bytes.end());
        recorded.good.insert(recorded.good.end(), part.good.begin(), part.good.end());
    }
    constexpr std::size_t kSlice = quelt::proto::RECEIVE_SLICE_SIZE;
    static_assert(kSlice == 81'920, "a slice is what one TCP read delivers");
    for (std::size_t piece : {recorded.bytes.size(), std::size_t{1} << 20, std::size_t{4096}, kSlice + 1,
                              quelt::proto::BUFFER_MAX_SIZE + 1}) {
        LogCapture capture;
        MessageParser parser("dev", MsgType::Quelt);
        auto rx = parser.subscribe();
        std::vector<quelt::proto::ProtoMessage> got;
        for (std::size_t at = 0; at < recorded.bytes.size(); at += piece) {
            parser.receive_data(std::span(recorded.bytes).subspan(at, std::min(piece, recorded.bytes.size() - at)));
            for (auto m = rx.try_recv(); m.has_value(); m = rx.try_recv()) got.push_back(m.value().message);
        }
        ASSERT_EQ(got.size(), recorded.good.size()) << "pieces of " << piece;
        EXPECT_TRUE(got == recorded.good) << "pieces of " << piece;
        for (const std::string& error : capture.messages(kParserTarget, Level::Error)) {
            // The buffer must never run out of space, whatever the size of a call.
            EXPECT_FALSE(error.starts_with("Buffer is out of space")) << "pieces of " << piece;
        }
    }
}

TEST(BleMessageParser, ProcessWideQueltParser) {
    auto& shared = quelt::proto::ble_message_parser();
    EXPECT_EQ(&shared, &quelt::proto::ble_message_parser());
    // The shared parser is reached through its mutex, so the lock is held while its fields are
    // read.
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.parser.device_id(), "quelt-ble-device");
    EXPECT_EQ(shared.parser.parser_type(), MsgType::Quelt);
    EXPECT_TRUE(shared.parser.publish_only());
}

}  // namespace
