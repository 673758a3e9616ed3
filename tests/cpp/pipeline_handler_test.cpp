/*
 * Tests how the pipeline handles device messages: which ones reach the message dispatcher as JSON,
 * which add EEG packets or IMU samples to their buffers, how stored and stated gain and rate codes
 * govern EEG decoding, how buffer reads return and remove rows, how gyro and magnetometer
 * calibration reduce collected samples to offsets, and how set_cfg stores buffer lengths. Each
 * test runs on the PipelineTest fixture, sends frames through feed or messages through
 * handle_device_message, then reads what the hooks recorded. Dispatcher output arrives
 * asynchronously, so the fixture helpers send a sentinel and wait for it before reading.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "pipeline_support.h"
#include "proto/json.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_config.h"
#include "quelt/eeg_path.h"
#include "quelt/imu.h"
#include "quelt/imu_calibration.h"
#include "quelt/leadoff.h"
#include "quelt/message_handler.h"

namespace {

using namespace quelt::test;
using quelt::log::Level;
namespace pl = ::quelt::quelt;
using quelt::proto::ProtoMessage;

// Log target that the handler's records are filed under; every LogCapture lookup in this file
// filters on it.
constexpr std::string_view kHandlerDataTarget = "quelt_sdk::quelt::data";

// -1 marks that the battery callback did not run; each routing case resets it before handling its
// message.
std::atomic<int> g_battery{-1};
// Stores whatever level the pipeline passes to the battery callback, so a case can check it after
// handle_device_message returns.
void record_battery(std::uint8_t level) { g_battery = level; }

// Adds helpers that drain what the asynchronous dispatchers have handed to the hooks, so checks
// never race the dispatcher thread.
class Handler : public PipelineTest {
protected:
    // Everything the message dispatcher delivered up to now, in order.
    std::vector<pl::MessageText> delivered() {
        // A sentinel with device id "end" goes through after everything else; seeing it as the
        // last hook entry means the messages sent before it have been handed over.
        pl::MESSAGE_DISPATCHER().send(pl::MessageText{"end", ""});
        EXPECT_TRUE(eventually([] {
            std::lock_guard lock(hooks().mutex);
            return !hooks().messages.empty() && hooks().messages.back().device_id == "end";
        }));
        std::lock_guard lock(hooks().mutex);
        // Copies every entry but the sentinel, then clears the hooks so the next call starts from
        // nothing.
        std::vector<pl::MessageText> out(hooks().messages.begin(), hooks().messages.end() - 1);
        hooks().messages.clear();
        return out;
    }
    // Same sentinel scheme for IMU: an empty ImuRows batch is sent, and an empty batch at the back
    // marks that earlier deliveries are in. The scheme relies on real deliveries never being
    // empty.
    std::vector<pl::ImuRows> deliveries() {
        pl::IMU_DISPATCHER().send(pl::ImuRows{});
        EXPECT_TRUE(eventually([] {
            std::lock_guard lock(hooks().mutex);
            return !hooks().imu.empty() && hooks().imu.back().empty();
        }));
        std::lock_guard lock(hooks().mutex);
        std::vector<pl::ImuRows> out(hooks().imu.begin(), hooks().imu.end() - 1);
        hooks().imu.clear();
        return out;
    }
};

// Returns the message with an EEG acquisition response holding config, creating that response when
// the message has none, so one message can carry both data and a configuration.
qp::MainApp with_config(qp::MainApp m, qp::EegConfig config) {
    if (!m.eeg) m.eeg = qp::EegAcqResponse{};
    m.eeg->config = config;
    return m;
}

// Each case sends one message through handle_device_message and checks whether its own JSON
// reaches the dispatcher, how many EEG packets stay buffered, whether the battery callback ran and
// whether one IMU sample was buffered.
TEST_F(Handler, MessagesAreRoutedByKindAndFields) {
    struct Case {
        std::string name;
        ProtoMessage message;
        bool dispatched;
        std::size_t eeg_packets;
    };
    // EEG data plus an OTA answer and hardware info: the case expects no dispatch, no packets and
    // no battery call, so the OTA answer wins over both other fields.
    qp::MainApp ota_and_eeg = eeg_message(1, 3);
    ota_and_eeg.ota_resp = qp::OtaConfigResp{1, 512};
    ota_and_eeg.hw_info = qp::HardwareInfo{80};
    qp::MainApp hw;
    // 0x1FF does not fit the uint8_t the battery callback takes; the case expects 0xFF to arrive.
    hw.hw_info = qp::HardwareInfo{0x1FF};
    qp::MainApp imu_config;
    imu_config.imu = qp::ImuAcqResponse{};
    imu_config.imu->config = qp::ImuConfig{};
    imu_config.imu->config->freq = 1;
    qp::MainApp eeg_and_imu = eeg_message(1, 2);
    eeg_and_imu.imu = imu_message(5, true, false, false).imu;  // ignored beside eeg
    qp::BleApp ble_ota;
    ble_ota.ota_resp = qp::OtaConfigResp{2, 0};
    qp::BleApp ble_status;
    ble_status.msg_id = 9;
    ble_status.wifi_status = 3;
    qp::AppMain echoed;
    echoed.msg_id = 77;
    echoed.hw_info_req = qp::BoolValue{true};
    qp::AppBle echoed_ble;
    echoed_ble.msg_id = 78;

    // Lead-off data (third eeg_message argument) is dispatched and buffers no EEG packets whether
    // the chip value is 3 or 9. Only the BLE OTA answer among the BLE messages stays undispatched,
    // and the echoed app-side messages are dispatched like device ones.
    const Case cases[] = {
        {"ota answer with eeg data", ProtoMessage(ota_and_eeg), false, 0},
        {"hardware info", ProtoMessage(hw), true, 0},
        {"empty", ProtoMessage(qp::MainApp{}), true, 0},
        {"imu configuration", ProtoMessage(imu_config), true, 0},
        {"imu data", ProtoMessage(imu_message(1, true, true, true)), false, 0},
        {"eeg configuration", ProtoMessage(with_config(qp::MainApp{}, qp::EegConfig{1, 4, 1})), true, 0},
        {"eeg data", ProtoMessage(eeg_message(1, 3)), false, 3},
        {"eeg data beside imu", ProtoMessage(eeg_and_imu), false, 2},
        {"lead-off data", ProtoMessage(eeg_message(1, 3, 3)), true, 0},
        {"lead-off data, no chip", ProtoMessage(eeg_message(1, 3, 9)), true, 0},
        {"ble ota answer", ProtoMessage(ble_ota), false, 0},
        {"ble status", ProtoMessage(ble_status), true, 0},
        {"echoed app to mcu", ProtoMessage(echoed), true, 0},
        {"echoed app to ble", ProtoMessage(echoed_ble), true, 0},
    };
    // Registered once for all cases; only the hardware info case is expected to change g_battery.
    pl::set_device_battery_callback(record_battery);
    for (const Case& c : cases) {
        // Both buffers and the battery marker are reset per case, so each count reflects only this
        // case's message.
        pl::clear_eeg_packet_buffer();
        pl::clear_imu_buffer();
        g_battery = -1;
        pl::handle_device_message("dev-7", c.message);
        const std::vector<pl::MessageText> got = delivered();
        if (c.dispatched) {
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0].device_id, "dev-7");
            // to_json_or_empty of the same message is the reference text, so the dispatched JSON
            // must be that exact serialization.
            EXPECT_EQ(std::string_view(got[0].json), quelt::proto::to_json_or_empty(c.message)) << c.name;
        } else {
            EXPECT_TRUE(got.empty()) << c.name;
        }
        EXPECT_EQ(pl::eeg_packet_count(), c.eeg_packets) << c.name;
        EXPECT_EQ(g_battery.load(), c.name == "hardware info" ? 0xFF : -1) << c.name;
        EXPECT_EQ(pl::imu_sample_count(), c.name == "imu data" ? 1u : 0u) << c.name;
    }
}

// A Wi-Fi configuration carrying a WPA password: the dispatched JSON must include it, while the
// debug record must not.
TEST_F(Handler, TheCallbackGetsTheFullJsonWhileRecordsLeaveThePasswordOut) {
    qp::BleApp ble;
    ble.wifi_config = qp::WiFiConfig{};
    ble.wifi_config->wpa_config = qp::WpaConfig{2, "lab", "hunter2"};
    LogCapture capture;
    // Frames sent through feed are expected to surface under device id "dev".
    feed(ble_frame(ble));
    const std::vector<pl::MessageText> got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].device_id, "dev");
    EXPECT_NE(got[0].json.find("hunter2"), std::string::npos);
    // rfind at position 0 tests for a prefix: the dispatched JSON must open with the Ble2App key.
    EXPECT_EQ(got[0].json.rfind("{\"Ble2App\":", 0), 0u);
    const auto debug = capture.messages(kHandlerDataTarget, Level::Debug);
    ASSERT_EQ(debug.size(), 1u);
    // Exactly one debug record, built from JsonForm::Log, which is the serialization checked next
    // to leave the password out.
    EXPECT_EQ(debug[0], "Ble2App message: " + ble.to_json(quelt::proto::JsonForm::Log).value());
    EXPECT_EQ(debug[0].find("hunter2"), std::string::npos);
}

// Packets buffered under one configuration survive an identical configuration answer but are
// dropped when any code changes, and only a change writes the Info record.
TEST_F(Handler, AChangedEegConfigurationEmptiesThePacketBufferOnce) {
    const qp::EegConfig gain24{4, 7, 1};
    // The configuration comes first so the five packets below are buffered under gain24.
    feed(with_config(qp::MainApp{}, gain24));
    feed(eeg_message(1, 5));
    LogCapture capture;
    feed(with_config(qp::MainApp{}, gain24));  // unchanged: nothing
    EXPECT_EQ(pl::eeg_packet_count(), 5u);
    EXPECT_TRUE(capture.messages(kHandlerDataTarget, Level::Info).empty());
    const qp::EegConfig gain12{4, 6, 1};
    feed(with_config(eeg_message(10, 3), gain12));  // changed, with data
    EXPECT_EQ(capture.messages(kHandlerDataTarget, Level::Info),
              std::vector<std::string>{"Updated eeg config: " + gain12.to_json().value()});
    EXPECT_EQ(pl::eeg_packet_count(), 3u);  // the new message's packets only
    // The stored gain code follows the changed answer, 6 here, and the new packets decode with it.
    EXPECT_EQ(pl::eeg_gain_code(), 6);
    const auto rows = pl::get_eeg_buffer(1, false);
    EXPECT_EQ(rows[0][0], 10.0);
    // Code 6 decodes with factor 12.0: 10.0 in column 0 is the counter, column 1 the first channel
    // of that packet.
    EXPECT_EQ(rows[0][1], microvolts(default_raw(10, 0), 12.0));
}

// An EEG data frame states the rate and gain it was taken with. Its samples
// decode with the gain it states (none stated: the one stored when it came),
// whatever is stored later; a frame reports no configuration, so the samples
// waiting stay. On the frame reader's road and on the generic decoder's.
TEST_F(Handler, EegSamplesDecodeWithTheGainTheirFrameStatesAndFramesReportNoConfiguration) {
    // Each case stores a configuration, buffers five packets whose frame may state its own gain,
    // then sends a frame of three with stated rate and gain codes, and checks the decode factor of
    // each group and the stream rate afterwards.
    struct Case {
        const char* what;
        std::optional<qp::EegConfig> answered;  // a configuration answer before the frames
        std::int32_t earlier_gain;              // stated by the frame of the 5 earlier packets
        std::int32_t freq;                      // stated by the frame of 3 (0: none)
        std::int32_t gain;
        std::uint32_t lead_off_chip;
        double earlier_decode;  // what the earlier packets decode with
        double frame_decode;    // and the frame's own
        std::uint64_t rate_hz;  // the stream's rate afterwards
    };
    // For "another gain before": stored gain code 3 decodes as 4.0, but the earlier frame states
    // code 5, so its packets decode as 8.0; the later frame states no gain and uses the stored
    // 4.0, and its rate code 2 keeps 500 Hz. A stated rate code 3 moves the stream to 1000 Hz
    // without touching the stored codes.
    const Case cases[] = {
        {"nothing stated, nothing answered", std::nullopt, 0, 0, 0, 0, 6.0, 6.0, 250},
        {"nothing stated", qp::EegConfig{2, 7, 1}, 0, 0, 0, 0, 24.0, 24.0, 500},
        {"the stored codes stated", qp::EegConfig{2, 7, 1}, 7, 2, 7, 0, 24.0, 24.0, 500},
        {"a gain stated, nothing answered", std::nullopt, 0, 0, 7, 0, 6.0, 24.0, 250},
        {"another gain stated", qp::EegConfig{2, 3, 1}, 0, 2, 7, 0, 4.0, 24.0, 500},
        {"another gain before", qp::EegConfig{2, 3, 1}, 5, 2, 0, 0, 8.0, 4.0, 500},
        {"another rate stated", qp::EegConfig{2, 3, 1}, 0, 3, 0, 0, 4.0, 4.0, 1000},
        {"a lead-off frame", qp::EegConfig{2, 7, 1}, 0, 3, 1, 2, 24.0, 0.0, 500},  // stated codes its own
    };
    // Both roads run the same cases: handle_device_message directly, or feed through the frame
    // reader.
    for (const bool generic : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (generic ? ", generic decoder" : ", frame reader"));
            // Rate, configuration and buffer are reset each pass, or a case would inherit the
            // previous case's stored codes; a case with no answer applies a default-built
            // EegConfig.
            pl::EEG_SAMPLE_RATE_HZ().store(pl::DEFAULT_EEG_SAMPLE_RATE_HZ);
            pl::apply_eeg_config(c.answered.value_or(qp::EegConfig{}));
            pl::clear_eeg_packet_buffer();
            qp::MainApp earlier = eeg_message(1, 5);
            earlier.eeg->data->gain = c.earlier_gain;
            feed(earlier);
            qp::MainApp frame = eeg_message(10, 3, c.lead_off_chip);
            frame.eeg->data->freq = c.freq;
            frame.eeg->data->gain = c.gain;
            LogCapture capture;
            if (generic) {
                pl::handle_device_message("dev", ProtoMessage(frame));
            } else {
                feed(frame);
            }
            // No Info record: a frame's stated codes never count as a configuration update, and
            // the next check shows the stored codes stay as answered.
            EXPECT_TRUE(capture.messages(kHandlerDataTarget, Level::Info).empty());
            EXPECT_EQ(pl::eeg_config(), (pl::EegConfigCodes{c.answered.value_or(qp::EegConfig{}).freq,
                                                            c.answered.value_or(qp::EegConfig{}).gain,
                                                            c.answered.value_or(qp::EegConfig{}).source}));
            EXPECT_EQ(pl::EEG_SAMPLE_RATE_HZ().load(), c.rate_hz);
            const auto rows = pl::get_eeg_buffer(0, false);
            // A lead-off frame adds no rows to the EEG buffer, so only the five earlier packets
            // remain and the frame's own factor goes unchecked.
            ASSERT_EQ(rows.size(), c.lead_off_chip != 0 ? 5u : 8u);
            EXPECT_EQ(rows[0][0], 1.0);
            EXPECT_EQ(rows[0][1], microvolts(default_raw(1, 0), c.earlier_decode));
            if (c.lead_off_chip != 0) continue;
            EXPECT_EQ(rows[5][0], 10.0);
            EXPECT_EQ(rows[5][1], microvolts(default_raw(10, 0), c.frame_decode));
        }
    }
}

// Cases: packets buffered, count requested, whether the read removes what it returns, rows
// returned, packets left. A count of 0 returns everything, and without clean nothing leaves.
TEST_F(Handler, EegBufferReadsTakeTheOldestFramesWithTheGainOfTheCall) {
    struct Case {
        std::size_t buffered;
        std::size_t take;
        bool clean;
        std::size_t returned;
        std::size_t left;
    };
    const Case cases[] = {
        {5, 0, false, 5, 5}, {3, 5, true, 3, 0}, {5, 2, true, 2, 3}, {5, 2, false, 2, 5}, {0, 3, true, 0, 0},
    };
    for (const Case& c : cases) {
        pl::clear_eeg_packet_buffer();
        // Counters start at 16777217, one past 2^24, where float no longer holds every integer, so
        // exact doubles in column 0 show the counter escaped float rounding.
        if (c.buffered) feed(eeg_message(16777217, c.buffered));
        const auto rows = pl::get_eeg_buffer(c.take, c.clean);
        ASSERT_EQ(rows.size(), c.returned);
        EXPECT_EQ(pl::eeg_packet_count(), c.left);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Each decoded row is the counter followed by 32 channel values.
            ASSERT_EQ(rows[i].size(), 33u);
            EXPECT_EQ(rows[i][0], 16777217.0 + static_cast<double>(i));  // exact above 2^24
        }
    }
    // The gain reported at the time of the call decodes, and a bad payload gives the counter alone.
    pl::clear_eeg_packet_buffer();
    // Packet 41 carries a 100-byte zero payload that does not decode; packet 40 decodes normally.
    feed(eeg_message(40, 2, 0, [](std::uint32_t ts) { return ts == 41 ? Bytes(100, 0) : default_payload(ts); }));
    // The config change drops the packets just buffered, so the same two are fed again to decode
    // under gain code 1.
    feed(with_config(qp::MainApp{}, qp::EegConfig{4, 1, 1}));  // empties the buffer, so refill
    feed(eeg_message(40, 2, 0, [](std::uint32_t ts) { return ts == 41 ? Bytes(100, 0) : default_payload(ts); }));
    auto rows = pl::get_eeg_buffer(0, false);
    // Column 5 is channel 4 (column 0 holds the counter), decoded with factor 1.0 for gain code 1.
    EXPECT_EQ(rows[0][5], microvolts(default_raw(40, 4), 1.0));
    EXPECT_EQ(rows[1], std::vector<double>{41.0});
    feed(with_config(qp::MainApp{}, qp::EegConfig{4, 1, 1}));
    // apply_eeg_config called directly empties the buffer just as a configuration answer does when
    // a code changes.
    pl::apply_eeg_config(qp::EegConfig{4, 3, 1});  // only the gain code changes; buffer emptied again
    EXPECT_EQ(pl::eeg_packet_count(), 0u);
}

// Cases pin imu_row's layout: the counter, then the accel, gyro and mag triples that are present,
// in that order.
TEST_F(Handler, ImuSamplesBecomeRowsAndLeaveInDeliveries) {
    struct Case {
        bool accel, gyro, mag;
        std::vector<double> row;
    };
    const Case cases[] = {
        {false, false, false, {16777217.0}},
        {true, false, false, {16777217.0, 217.25, 217.5, 217.75}},
        {false, true, false, {16777217.0, -217.0, -218.5, -219.5}},  // gyro first when accel is absent
        {true, false, true, {16777217.0, 217.25, 217.5, 217.75, 434.0, 651.0, 868.0}},
        {true, true, true, {16777217.0, 217.25, 217.5, 217.75, -217.0, -218.5, -219.5, 434.0, 651.0, 868.0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pl::imu_row(*imu_message(16777217, c.accel, c.gyro, c.mag).imu->data), c.row);
    }

    // Ninety-nine samples stay below the delivery length, so nothing leaves; the hundredth
    // completes one batch of 100 rows, which is delivered and removed from the buffer.
    for (std::uint32_t ts = 1; ts <= 99; ++ts) feed(imu_message(ts, true, ts % 2 == 0, false));
    EXPECT_TRUE(deliveries().empty());
    EXPECT_EQ(pl::imu_sample_count(), 99u);
    feed(imu_message(100, true, true, true));
    auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 100u);
    EXPECT_EQ(got[0].front()[0], 1.0);
    // Sample 2 had accel and gyro, 7 values; sample 100 had all three triples, 10 values.
    EXPECT_EQ(got[0][1].size(), 7u);
    EXPECT_EQ(got[0].back().size(), 10u);
    EXPECT_EQ(pl::imu_sample_count(), 0u);

    pl::set_cfg(250, 0, 250);  // acts as 1
    // With the delivery length at 1, each sample is delivered as its own batch straight away.
    feed(imu_message(200, false, false, false));
    got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (pl::ImuRows{{200.0}}));
}

// Reads take from the newest end and return in time order: taking 2 of counters 1 to 5 gives 4 and
// 5. Returned samples leave the buffer even without clean, clean also drops the rest, a take of 0
// returns nothing, and a take above the count returns all.
TEST_F(Handler, ImuBufferReadsTakeTheNewestSamples) {
    struct Case {
        std::size_t take;
        bool clean;
        std::vector<double> returned;  // timestamps
        std::size_t left;
    };
    const Case cases[] = {
        {0, false, {}, 5}, {0, true, {}, 0}, {2, false, {4, 5}, 3}, {2, true, {4, 5}, 0}, {9, false, {1, 2, 3, 4, 5}, 0},
    };
    for (const Case& c : cases) {
        pl::clear_imu_buffer();
        for (std::uint32_t ts = 1; ts <= 5; ++ts) feed(imu_message(ts, false, false, false));
        std::vector<double> returned;
        for (const auto& row : pl::get_imu_buffer(c.take, c.clean)) returned.push_back(row[0]);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(pl::imu_sample_count(), c.left);
    }
    pl::clear_imu_buffer();
    feed(imu_message(1, false, false, false));
    feed(imu_message(2, false, false, false));
    EXPECT_EQ(pl::get_imu_buffer(1, false), (pl::ImuRows{{2.0}}));
    EXPECT_EQ(pl::get_imu_buffer(1, false), (pl::ImuRows{{1.0}}));  // the earlier read removed sample 2
}

// Builds an IMU message with counter 1 that carries only the given gyro and mag values.
qp::MainApp imu_with(std::optional<qp::ImuValue> gyro, std::optional<qp::ImuValue> mag) {
    qp::MainApp m = imu_message(1, false, false, false);
    m.imu->data->gyro = gyro;
    m.imu->data->mag = mag;
    return m;
}

// Only samples older than the newest 50 count, and at least 10 of those are needed: 59 collected
// leaves 9 and aborts, 49 leaves none, 60 leaves 10.
TEST_F(Handler, GyroCalibrationAveragesAllButTheNewestFiftySamples) {
    struct Case {
        std::size_t samples;
        std::optional<pl::CalibrationTriple> offset;
        std::string record;
    };
    const Case cases[] = {
        {59, std::nullopt, "IMU gyro calibration: only 9 samples (need \u2265 10), aborting"},
        {49, std::nullopt, "IMU gyro calibration: only 0 samples (need \u2265 10), aborting"},
        {60, pl::CalibrationTriple{4.5f, -4.5f, 2.0f}, "IMU gyro calibration: offset [4.5, -4.5, 2.0] computed from 10 samples"},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        pl::begin_gyro_calibration();
        for (std::size_t i = 0; i < c.samples; ++i) {
            // The 50 newest are far off: they must not count.
            const float v = i < c.samples - 50 ? static_cast<float>(i) : 1000.0f;
            feed(imu_with(qp::ImuValue{v, -v, 2.0f, 0}, std::nullopt));
            feed(imu_with(std::nullopt, qp::ImuValue{v, v, v, 0}));  // no gyro: not collected
        }
        EXPECT_EQ(pl::gyro_calibration_sample_count(), c.samples);
        EXPECT_EQ(pl::mag_calibration_sample_count(), 0u);  // not collecting
        // Finishing returns nothing on abort and empties the collection either way.
        EXPECT_EQ(pl::finish_gyro_calibration(), c.offset);
        EXPECT_EQ(pl::gyro_calibration_sample_count(), 0u);
        const auto records = capture.messages(kHandlerDataTarget);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], "IMU gyro calibration: collection started");
        EXPECT_EQ(records[1], c.record);
    }
}

// Per axis the offset is the midpoint of that axis's minimum and maximum, and at least 50 samples
// are needed.
TEST_F(Handler, MagCalibrationTakesTheCentreOfEachAxisRange) {
    struct Case {
        std::vector<pl::CalibrationTriple> samples;
        std::optional<pl::CalibrationTriple> offset;
        std::string record;
    };
    std::vector<pl::CalibrationTriple> ranged;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // x runs evenly from -20 to 40, centre 10; y stays 3; one NaN on z must leave the -1.5 centre
    // untouched.
    for (int i = 0; i < 50; ++i) ranged.push_back({-20.0f + 60.0f * static_cast<float>(i) / 49.0f, 3.0f, i == 7 ? nan : -1.5f});
    const Case cases[] = {
        {std::vector<pl::CalibrationTriple>(49, {1, 2, 3}), std::nullopt,
         "IMU mag calibration: only 49 samples (need \u2265 50), aborting"},
        {std::vector<pl::CalibrationTriple>(50, {0.1f, -7, 3}), pl::CalibrationTriple{0.1f, -7, 3},
         "IMU mag calibration: hard-iron offset [0.1, -7.0, 3.0] computed from 50 samples"},
        {ranged, pl::CalibrationTriple{10.0f, 3.0f, -1.5f},
         "IMU mag calibration: hard-iron offset [10.0, 3.0, -1.5] computed from 50 samples"},
    };
    for (const Case& c : cases) {
        pl::begin_mag_calibration();
        for (const auto& s : c.samples) feed(imu_with(std::nullopt, qp::ImuValue{s[0], s[1], s[2], 0}));
        EXPECT_EQ(pl::mag_calibration_raw_samples().size(), c.samples.size());
        EXPECT_EQ(pl::mag_calibration_sample_count(), c.samples.size());  // the copy kept them
        LogCapture capture;
        // The capture starts after collection, so the result record is the only one seen.
        EXPECT_EQ(pl::finish_mag_calibration(), c.offset);
        EXPECT_EQ(capture.messages(kHandlerDataTarget), std::vector<std::string>{c.record});
        EXPECT_EQ(pl::mag_calibration_sample_count(), 0u);
    }
}

// set_cfg(0, 0, 0) stores the EEG length as 0 while the batch and IMU delivery lengths read back
// as 1, and the sample rate is still 250.
TEST_F(Handler, SetCfgStoresZerosAsGivenAndTheSampleRateStartsAt250) {
    LogCapture capture;
    pl::set_cfg(0, 0, 0);
    EXPECT_EQ(capture.messages(kHandlerDataTarget, Level::Info),
              std::vector<std::string>{"Setting buffer config: EEG=0, IMU=0, IMP=0"});
    EXPECT_EQ(pl::EEG_BUFFER_LEN().get(), 0u);
    EXPECT_EQ(pl::eeg_batch_len(), 1u);
    EXPECT_EQ(pl::imu_delivery_len(), 1u);
    EXPECT_EQ(pl::EEG_SAMPLE_RATE_HZ().load(), 250u);
    const std::uint64_t rates[] = {250, 250, 500, 1000, 2000};
    // Rate codes 0 and 1 both give 250 Hz; each later code doubles the rate.
    for (std::int32_t code = 0; code <= 4; ++code) EXPECT_EQ(pl::eeg_sample_rate_hz_of_code(code), rates[code]);
}

}  // namespace

// A parser told to publish only (as the firmware update reads its answers)
// keeps its messages out of the pipeline, and so does its copy; a default
// parser beside it still feeds the pipeline.
TEST_F(Handler, PublishOnlyParserBypassesThePipeline) {
    // Hardware info, which the pipeline dispatches when it goes through a default parser.
    qp::MainApp hw;
    hw.hw_info = qp::HardwareInfo{80};
    const Bytes bytes = mcu_frame(hw);

    quelt::proto::MessageParser parser("fw", quelt::proto::MsgType::Quelt);
    EXPECT_FALSE(parser.publish_only());
    parser.set_publish_only(true);
    // Built after set_publish_only, so the check below shows the flag travels with the copy.
    quelt::proto::MessageParser copy(parser);
    EXPECT_TRUE(copy.publish_only());
    // The loop expects two messages on this receiver, one from each parser, so the copy publishes
    // to the original's subscribers.
    quelt::proto::MessageReceiver rx = parser.subscribe();
    parser.receive_data(bytes);
    copy.receive_data(bytes);
    EXPECT_TRUE(delivered().empty());
    for (int i = 0; i < 2; ++i) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got.value().device_id, "fw");
        EXPECT_EQ(got.value().message, ProtoMessage(hw));
    }

    // The fixture's default parser, fed the same bytes, still dispatches once under "dev".
    feed(bytes);
    const std::vector<pl::MessageText> got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].device_id, "dev");
    EXPECT_EQ(std::string_view(got[0].json), quelt::proto::to_json_or_empty(ProtoMessage(hw)));
}
