/*
 * Tests the Quelt message builders and parser: the app-to-MCU and app-to-BLE encoders, the OTA
 * start sender, the shared message-id counter, and parse_message's choice of envelope from the
 * module bytes. split_frames cuts encoded output into frames, whose payloads are compared byte for
 * byte or decoded back. LogCapture checks the records written at each target and level. The
 * Builders fixture saves and restores MSG_ID_COUNTER around each test. The death test runs in a
 * child process so it sees a counter nothing has touched.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "log_capture.h"
#include "proto/quelt/msg_builder.h"
#include "proto/quelt/quelt_msg_builder.h"
#include "proto/wire_codec.h"

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::log::Level;
using quelt::proto::MSG_ID_COUNTER;
using quelt::proto::ProtoMessage;
using quelt::test::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// The logger target of the builders' Info records; the tests match it exactly.
constexpr std::string_view kBuilderTarget = "quelt_sdk::proto::quelt::msg_builder::quelt_msg_builder";

struct SplitFrame {
    std::uint8_t source;
    std::uint8_t destination;
    Bytes payload;
};

// Cuts back-to-back Quelt frames into their module bytes and payloads.
std::vector<SplitFrame> split_frames(const Bytes& bytes) {
    // Reads the length low byte first at offsets 6 and 7, source and destination at 8 and 9, and
    // the payload from 11. Each frame takes 13 bytes plus its payload. A tail too short for a
    // header ends the loop, and the EXPECT then flags it because at stops short of the size.
    std::vector<SplitFrame> frames;
    std::size_t at = 0;
    while (at + 13 <= bytes.size()) {
        const std::size_t n = bytes[at + 6] | (bytes[at + 7] << 8);
        frames.push_back({bytes[at + 8], bytes[at + 9],
                          Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at + 11),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + 11 + n))});
        at += 13 + n;
    }
    EXPECT_EQ(at, bytes.size());
    return frames;
}

// Each test that depends on the id sequence sets the counter first.
class Builders : public ::testing::Test {
protected:
    // The builders draw ids from this process-wide counter, so restoring it keeps each test
    // independent of the ones before it.
    void SetUp() override { saved_ = MSG_ID_COUNTER.load(); }
    void TearDown() override { MSG_ID_COUNTER.store(saved_); }
    std::uint32_t saved_ = 0;
};

TEST_F(Builders, LeadOffCheckStartIsTwoMcuFrames) {
    // next_msg_id hands out the counter's value before incrementing it, so the reported id 6 is
    // the second id taken from 5, and the expected payloads hold those ids.
    MSG_ID_COUNTER.store(5);
    auto encoded = quelt::proto::encode_leadoff_check_start(1, 2, 1);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->msg_id, 6u);
    const auto frames = split_frames(encoded->frame);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        // Both frames go from the app, 2, to the MCU, 0.
        EXPECT_EQ(f.source, 2);
        EXPECT_EQ(f.destination, 0);
    }
    EXPECT_EQ(frames[0].payload, (Bytes{0x08, 0x05, 0x1A, 0x02, 0x32, 0x00}));
    EXPECT_EQ(frames[1].payload, (Bytes{0x08, 0x06, 0x1A, 0x10, 0x1A, 0x08, 0x08, 0x01, 0x10, 0x02, 0x18, 0x01, 0x28,
                                        0x01, 0x32, 0x02, 0x08, 0x01, 0x38, 0x02}));
}

TEST_F(Builders, IdsWrapToZeroAndIdZeroIsNotOnTheWire) {
    // The first call returns the top value and wraps the counter, so the envelope's id is 0; the
    // exact payload checks that id 0 is left off the wire, and the counter then goes on at 1.
    MSG_ID_COUNTER.store(0xFFFF'FFFFu);
    EXPECT_EQ(quelt::proto::next_msg_id(), 0xFFFF'FFFFu);
    qp::AppMain envelope;
    envelope.msg_id = quelt::proto::next_msg_id();
    envelope.hw_info_req = qp::BoolValue{true};
    auto encoded = quelt::proto::encode_app_to_mcu(envelope);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->msg_id, 0u);
    EXPECT_EQ(split_frames(encoded->frame)[0].payload, (Bytes{0x3A, 0x02, 0x08, 0x01}));
    EXPECT_EQ(quelt::proto::next_msg_id(), 1u);
}

TEST_F(Builders, IdsAreUniqueAcrossThreads) {
    // Eight threads take 2000 ids each; 16000 distinct values in the set show that no id was
    // handed out twice.
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::vector<std::uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) taken[t].push_back(quelt::proto::next_msg_id());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint32_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(BuildersDeathTest, FirstIdOfAProcessIsOne) {
    // The threadsafe style runs the death-test child in a fresh run of the test binary, so its
    // counter is untouched; the exit code carries the check on ids 1 and 2 out of the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::uint32_t first = quelt::proto::next_msg_id();
            const std::uint32_t second = quelt::proto::next_msg_id();
            std::exit(first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Builders, DestinationsAndInfoRecords) {
    // Only the two envelope encodings are expected at Info, and the BLE record leaves out the
    // password, though the encoded payload still decodes back to the whole envelope; the OTA data
    // chunk adds no record.
    LogCapture capture;
    qp::AppBle ble;
    ble.msg_id = 21;
    qp::WpaConfig& wpa = ble.wifi_config.emplace().wpa_config.emplace();
    wpa.ssid = "lab";
    wpa.password = "hunter2";
    auto to_ble = quelt::proto::encode_app_to_ble(ble);
    ASSERT_TRUE(to_ble.has_value());
    EXPECT_EQ(to_ble->msg_id, 21u);
    const auto ble_frame = split_frames(to_ble->frame)[0];
    EXPECT_EQ(ble_frame.source, 2);
    EXPECT_EQ(ble_frame.destination, 1);
    EXPECT_EQ(quelt::proto::decode<qp::AppBle>(ble_frame.payload).value(), ble);

    qp::AppMain mcu;
    mcu.msg_id = 22;
    mcu.ota_cfg.emplace().cmd = qp::OtaCmd::OTA_REBOOT;
    auto to_mcu = quelt::proto::encode_app_to_mcu(mcu);
    EXPECT_EQ(split_frames(to_mcu->frame)[0].destination, 0);

    // Firmware data is never logged.
    qp::AppMain chunk;
    chunk.msg_id = 23;
    chunk.ota_cfg.emplace().ota_data = qp::OtaData{0, Bytes(40, 0x11), false};
    ASSERT_TRUE(quelt::proto::encode_app_to_mcu(chunk).has_value());

    EXPECT_EQ(capture.messages(kBuilderTarget, Level::Info),
              (std::vector<std::string>{R"(encode_app_to_ble: {"msgId":21,"wifiConfig":{"wpaConfig":{"ssid":"lab"}}})",
                                        R"(encode_app_to_mcu: {"msgId":22,"otaCfg":{"cmd":"OTA_REBOOT"}})"}));
}

TEST_F(Builders, UnnamedEnumerationNumberIsFramedAndLoggedAsANumber) {
    LogCapture capture;
    qp::AppMain odd;
    odd.msg_id = 3;
    // A mode of 9 has no enum name, yet it encodes and is logged as the bare number.
    odd.eeg.emplace().mode = 9;
    auto encoded = quelt::proto::encode_app_to_mcu(odd);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(capture.messages(kBuilderTarget, Level::Info),
              std::vector<std::string>{R"(encode_app_to_mcu: {"msgId":3,"eeg":{"mode":9}})"});
}

TEST_F(Builders, OversizedTextIsRefusedNotTruncated) {
    qp::AppBle ble;
    ble.msg_id = 1;
    // A 70000-character model makes a 70010-byte payload, over the 65535 that the two-byte length
    // field holds, so the encoder returns an error rather than cutting the text.
    ble.device_info.emplace().model = std::string(70'000, 'x');
    auto refused = quelt::proto::encode_app_to_ble(ble);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "payload of 70010 bytes exceeds the frame limit of 65535 bytes");
}

TEST_F(Builders, OtaStartForTheMcu) {
    Bytes image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    const quelt::proto::OtaStartTarget mcu{true, "m", "s"};
    // Both the 40-byte minimum and a 1000-byte image send one start frame with only the first 40
    // bytes, at offset 0, not finished and with no digests; file_size is the size passed in. The
    // counter is reset on each pass, so both frames carry id 100.
    for (std::size_t size : {40u, 1000u}) {
        MSG_ID_COUNTER.store(100);
        std::vector<Bytes> sent;
        auto result = quelt::proto::send_ota_start(mcu, static_cast<std::uint32_t>(size),
                                                   std::span(image).first(size), [&](Bytes f) { sent.push_back(f); });
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(sent.size(), 1u);
        const auto frame = split_frames(sent[0])[0];
        EXPECT_EQ(frame.destination, 0);
        const qp::AppMain envelope = quelt::proto::decode<qp::AppMain>(frame.payload).value();
        EXPECT_EQ(envelope.msg_id, 100u);
        const qp::OtaConfig& ota = *envelope.ota_cfg;
        EXPECT_EQ(ota.cmd, qp::OtaCmd::OTA_START);
        EXPECT_EQ(ota.file_size, size);
        EXPECT_EQ(ota.ota_data->offset, 0u);
        EXPECT_EQ(ota.ota_data->data, Bytes(image.begin(), image.begin() + 40));
        EXPECT_FALSE(ota.ota_data->finished);
        EXPECT_TRUE(ota.file_md5.empty());
        EXPECT_TRUE(ota.file_sha256.empty());
    }
}

TEST_F(Builders, OtaStartRefusesShortImageBeforeTakingAnId) {
    // A 39-byte image fails the length check before any id is taken: the sender never runs and the
    // counter stays at 50.
    MSG_ID_COUNTER.store(50);
    int calls = 0;
    auto result = quelt::proto::send_ota_start(quelt::proto::OtaStartTarget{true, "", ""}, 39, Bytes(39, 1),
                                               [&](Bytes) { ++calls; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "desc length must be 40 bytes");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(MSG_ID_COUNTER.load(), 50u);
}

TEST_F(Builders, OtaStartForTheBleModuleCarriesDigestsNotData) {
    LogCapture capture;
    // The BLE start carries file size and digests with no data and logs one Info record. The first
    // run's sender returns the frame size, and a second run from the same counter captures the
    // frame, so that size can be compared and the frame decoded.
    MSG_ID_COUNTER.store(60);
    const std::string md5(32, 'a'), sha(64, 'b');
    auto result = quelt::proto::send_ota_start(quelt::proto::OtaStartTarget{false, md5, sha}, 5000, Bytes(10, 7),
                                               [](Bytes f) { return f.size(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(capture.messages(kBuilderTarget, Level::Info).size(), 1u);
    MSG_ID_COUNTER.store(60);
    Bytes sent;
    (void)quelt::proto::send_ota_start(quelt::proto::OtaStartTarget{false, md5, sha}, 5000, Bytes(10, 7),
                                       [&](Bytes f) { sent = f; });
    EXPECT_EQ(result.value(), sent.size());  // the sender's own result comes back
    const auto frame = split_frames(sent)[0];
    EXPECT_EQ(frame.destination, 1);
    qp::AppBle expected;
    expected.msg_id = 60;
    expected.ota_cfg = qp::OtaConfig{qp::OtaCmd::OTA_START, std::nullopt, 5000, md5, sha};
    EXPECT_EQ(quelt::proto::decode<qp::AppBle>(frame.payload).value(), expected);
}

// One row of the table: the module bytes and the envelope kind that parse_message should pick.
struct Direction {
    std::uint8_t source;
    std::uint8_t destination;
    int kind;  // ProtoMessage::Kind, or -1 for InvalidModule
};

TEST(ParseMessage, ModuleBytesSelectTheEnvelope) {
    // 2 to 1 gives kind 0, 1 to 2 kind 1, 2 to 0, 9 or 255 kind 2, 0, 7 or 255 to 2 kind 3, and
    // the other listed pairs, 2 to 2 among them, are refused; empty payloads decode, so only the
    // module pair decides.
    const std::vector<Direction> table = {
        {2, 1, 0}, {1, 2, 1}, {2, 0, 2}, {2, 9, 2}, {2, 255, 2}, {0, 2, 3}, {7, 2, 3},
        {255, 2, 3}, {2, 2, -1}, {0, 1, -1}, {1, 1, -1}, {0, 0, -1}, {1, 0, -1}, {9, 9, -1},
    };
    LogCapture capture;
    for (const Direction& d : table) {
        SCOPED_TRACE(std::to_string(d.source) + "->" + std::to_string(d.destination));
        auto result = quelt::proto::parse_message(d.source, d.destination, Bytes{});
        if (d.kind < 0) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().debug_string(),
                      "InvalidModule(Quelt, " + std::to_string(d.source) + ", " + std::to_string(d.destination) + ")");
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(static_cast<int>(result->kind()), d.kind);
        }
    }
    // Refusals of the module pair log nothing of their own.
    EXPECT_TRUE(capture.messages("quelt_sdk::proto::enums").empty());
    // front() is the trace record of the first row, 2 to 1 with its empty payload shown as an
    // empty list.
    EXPECT_EQ(capture.messages("quelt_sdk::proto::quelt::msg_builder", Level::Trace).front(), "parse_message: 2, 1, []");
}

// An empty app-to-BLE payload yields a default AppBle, and a frequency of 9 with no enum name
// comes back out of decoding as 9.
TEST(ParseMessage, EmptyAppBleAndUnnamedEnumerationNumbers) {
    auto empty = quelt::proto::parse_message(2, 1, Bytes{});
    ASSERT_NE(empty->app2ble(), nullptr);
    EXPECT_EQ(*empty->app2ble(), qp::AppBle{});

    qp::MainApp odd;
    odd.eeg.emplace().config = qp::EegConfig{9, 0, 0};
    auto decoded = quelt::proto::parse_message(0, 2, quelt::proto::encode(odd));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->mcu2app()->eeg->config->freq, 9);
}

struct UndecodableCase {
    std::uint8_t source;
    std::uint8_t destination;
    Bytes payload;
    std::string logged;
};

// The record names the envelope; it lists at most 64 payload bytes, and none of
// a frame to or from the BLE module, whose payload may hold Wi-Fi credentials.
TEST(ParseMessage, DecodingFailureLogsTheEnvelopeAndACappedPayload) {
    // msg_id again and again, the last one cut short
    auto undecodable = [](std::size_t size) {
        Bytes payload(size, 0x08);
        payload.back() = 0x80;
        return payload;
    };
    // 64 entries of 8 with no closing bracket; the 64-byte case swaps its last 8 for 128 and
    // closes the list, showing that exactly 64 bytes fit with no overflow note.
    const std::string first64 = [] {
        std::string text = "[8";
        for (int i = 1; i < 64; ++i) text += ", 8";
        return text;
    }();
    // Frames to or from the BLE module, 1, list no bytes, only a count; MCU frames list up to 64,
    // so the 100-byte payload shows 64 and +36 for the rest.
    const UndecodableCase cases[] = {
        {1, 2, {0x08}, "BleApp: [] \u2026(+1 bytes)"},
        {2, 1, {0x08}, "AppBle: [] \u2026(+1 bytes)"},
        {0, 2, {0x08, 0x05, 0x1A}, "MainApp: [8, 5, 26]"},
        {2, 0, undecodable(64), "AppMain: " + first64.substr(0, first64.size() - 1) + "128]"},
        {0, 2, undecodable(100), "MainApp: " + first64 + "] \u2026(+36 bytes)"},
    };
    for (const UndecodableCase& c : cases) {
        // A fresh capture per case makes each expected record the only Error under that target.
        LogCapture capture;
        auto failed = quelt::proto::parse_message(c.source, c.destination, c.payload);
        ASSERT_FALSE(failed.has_value());
        ASSERT_TRUE(failed.error().decode_error.has_value());
        EXPECT_EQ(capture.messages("quelt_sdk::proto::enums", Level::Error),
                  std::vector<std::string>{"Decoding error for type quelt_sdk::generated::quelt_proto::" + c.logged});
    }
}

// At Trace even a payload from the BLE module is listed in full, unlike the capped Error record.
TEST(ParseMessage, TraceShowsTheWholePayload) {
    LogCapture capture;
    auto failed = quelt::proto::parse_message(1, 2, Bytes{0x08});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().decode_error->description, "invalid varint");
    EXPECT_EQ(capture.messages("quelt_sdk::proto::quelt::msg_builder", Level::Trace),
              std::vector<std::string>{"parse_message: 1, 2, [8]"});
}

TEST(ProtoMessageValue, CopiesOwnTheirEnvelope) {
    // A copy compares equal but holds its own MainApp, so the two mcu2app pointers differ, and
    // app2ble stays null for a message from the MCU; assigning a BleApp switches the kind to
    // Ble2App.
    qp::MainApp m;
    m.msg_id = 1;
    ProtoMessage a(m);
    ProtoMessage b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a.mcu2app(), b.mcu2app());
    EXPECT_EQ(b.app2ble(), nullptr);
    EXPECT_EQ(b.kind_name(), "Mcu2App");
    b = ProtoMessage(qp::BleApp{});
    EXPECT_EQ(b.kind(), ProtoMessage::Kind::Ble2App);
    EXPECT_FALSE(a == b);
}

}  // namespace
