// The headset command sequences against a fake headset: a real TcpClient
// connected to a loopback listener owned by the test. Each sequence is
// checked by the frames the headset decodes (fields, enable flags, codes,
// defaults), their order, the pauses (as lower bounds from the start of the
// sequence only), the id it resolves to and the text of its failures.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "generated/quelt_proto.h"
#include "loopback_peer.h"
#include "proto/json.h"
#include "proto/msg_parser.h"
#include "quelt/buffer_settings.h"
#include "quelt/device_commands.h"
#include "quelt/device_sequences.h"
#include "quelt/imu_calibration.h"
#include "quelt/imu_calibration_commands.h"
#include "quelt/leadoff_sequences.h"
#include "utils/tcp_client.h"

namespace {

using namespace std::chrono_literals;
namespace pl = quelt::quelt;
namespace qp = quelt::generated::quelt_proto;
using quelt::async::Runtime;
using quelt::test::Listener;
using quelt::test::Peer;
using quelt::test::WrittenMessage;
using quelt::utils::TcpClientHandle;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A function-local static: the runtime is created once on first use, shared by every test here and
// run with two worker threads.
Runtime& device_test_runtime() {
    static Runtime& runtime = Runtime::create({.name = "test-device-sequences", .worker_threads = 2});
    return runtime;
}

// The headset's end: a listener and a client of it, connected unless told
// otherwise (then the sequence under test connects, or finds no connection).
struct Headset {
    // The client is made before any connection. When connect is set, the data stream is started on
    // the runtime and the listener's accepted end becomes peer; otherwise peer stays null and
    // run_while_reading accepts once the sequence connects.
    explicit Headset(bool connect = true)
        : listener("127.0.0.1"), client(quelt::utils::make_tcp_client("127.0.0.1", listener.port())) {
        if (!connect) return;
        quelt::proto::MessageParser parser("dev", quelt::proto::MsgType::Quelt);
        // The lock ticket is taken here, at call time, and handed to the body.
        auto started = device_test_runtime().block_on(quelt::utils::start_data_stream_body(client, client->lock.take_ticket(), parser));
        EXPECT_TRUE(started.has_value());
        peer = listener.accept();
        EXPECT_NE(peer, nullptr);
    }
    // Disconnects through the same runtime whether or not a connection was made; the result is
    // ignored.
    ~Headset() {
        (void)device_test_runtime().block_on(quelt::utils::disconnect_tcp_body(client, quelt::utils::request_disconnect(client)));
    }

    Listener listener;
    TcpClientHandle client;
    std::unique_ptr<Peer> peer;
};

// EEG_SAMPLE_RATE_HZ set to a value no configuration gives, and put back afterwards.
class RateSentinel {
public:
    // A rate no configuration gives, so a test can tell an untouched rate from one a sequence
    // wrote.
    static constexpr std::uint64_t kUntouched = 7;
    // The value found is saved before the sentinel is stored and put back by the destructor, so no
    // case passes its rate on to the next.
    RateSentinel() : saved_(pl::EEG_SAMPLE_RATE_HZ().load()) { pl::EEG_SAMPLE_RATE_HZ().store(kUntouched); }
    ~RateSentinel() { pl::EEG_SAMPLE_RATE_HZ().store(saved_); }
    std::uint64_t now() const { return pl::EEG_SAMPLE_RATE_HZ().load(); }

private:
    std::uint64_t saved_;
};

// A body run to its end on the test runtime while the headset reads `frames`
// frames, and what it wrote; `started` is taken before the body may write.
template <class T>
struct SequenceRun {
    std::optional<pl::CommandResult<T>> result;
    std::vector<WrittenMessage> written;
    Clock::time_point started;
};

// The body runs on another thread so this thread can accept and read frames at the same time. A
// headset made without a connection gets its peer here once the sequence connects. result stays
// empty when the body has not ended within 5 s after the reads, which the tests report as a
// sequence that did not end.
template <class T>
SequenceRun<T> run_while_reading(Headset& headset, asio::awaitable<pl::CommandResult<T>> body, std::size_t frames) {
    SequenceRun<T> run;
    run.started = Clock::now();
    auto done = std::async(std::launch::async, [&body] { return device_test_runtime().block_on(std::move(body)); });
    if (!headset.peer) headset.peer = headset.listener.accept();
    if (headset.peer) run.written = quelt::test::timed_written_messages(*headset.peer, frames);
    if (done.wait_for(5s) == std::future_status::ready) run.result.emplace(done.get());
    return run;
}

// A frame as the headset reads it, its message id left out.
std::string text_of(qp::AppMain message) {
    // The id is zeroed so the JSON compared holds only the fields; ids are checked apart, by the
    // test.
    message.msg_id = 0;
    return quelt::proto::to_json_or_empty(message);
}

// The frames' texts in order, and each one no earlier than the pauses before it allow.
template <class T>
void expect_frames(const SequenceRun<T>& run, const std::vector<std::string>& frames, const std::vector<Ms>& earliest,
                   Peer& peer) {
    // Pauses are measured only from started, never from the frame before, so a late frame passes
    // and an early one fails. Example: update_eeg_config expects 0, 150 and 300 ms, so a third
    // frame seen 280 ms after the start fails. queued() being 0 shows nothing was left unread past
    // the expected count.
    std::vector<std::string> texts;
    for (const WrittenMessage& w : run.written) texts.push_back(text_of(w.message));
    EXPECT_EQ(texts, frames);
    EXPECT_EQ(peer.queued(), 0) << "a frame more than expected";
    // Only as many frames as both lists hold are timed; a short read shows up in the text
    // comparison.
    for (std::size_t i = 0; i < run.written.size() && i < earliest.size(); ++i) {
        EXPECT_GE(run.written[i].seen - run.started, earliest[i]) << "frame " << i << ": " << texts[i];
    }
}

// The frames of the sequences, as the headset's JSON shows them.
const std::string kStop = R"({"eeg":{"enable":{}}})";
const std::string kStart = R"({"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})";
const std::string kImuConfiguration = R"({"imu":{"config":{"freq":"IMU_SR_50Hz"}}})";
const std::string kImuStart = R"({"imu":{"enable":{"value":true}}})";
// Example: configuration("EEG_SR_500Hz", "EEG_GAIN_12", "SHORTED") gives
// {"eeg":{"config":{"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_12","source":"SHORTED"},"enable":{}}}.
std::string configuration(const char* rate, const char* gain, const char* source) {
    return std::string(R"({"eeg":{"config":{"freq":")") + rate + R"(","gain":")" + gain + R"(","source":")" +
           source + R"("},"enable":{}}})";
}
// The lead-off pair: acquisition off, then the lead-off configuration with acquisition on.
const std::string kPairOff = kStop;
// The gain is fixed at EEG_GAIN_1 and acquisition is switched on in lead-off mode; only chip,
// frequency and current vary.
std::string leadoff_on(const char* chip, const char* freq, const char* current) {
    return std::string(R"({"eeg":{"leadOff":{"chip":")") + chip + R"(","acFreq":")" + freq + R"(","current":")" +
           current + R"(","gain":"EEG_GAIN_1"},"enable":{"value":true},"mode":"EEG_MODE_LEAD_OFF"}})";
}

// Each case gets its own rate sentinel and headset, so the rate checked at the end is the one that
// case wrote, or kUntouched.
TEST(DeviceSequences, FramesOrderPausesAndTheIdEachSequenceResolvesTo) {
    using Start = std::function<asio::awaitable<pl::CommandResult<std::uint32_t>>(const TcpClientHandle&)>;
    struct Case {
        const char* name;
        bool connected;  // false: the sequence connects itself
        Start start;     // takes the call-time half now, gives the body
        std::vector<std::string> frames;
        std::vector<Ms> earliest;  // from the start, the sum of the pauses before each frame
        std::size_t returned;      // the frame whose id the sequence resolves to
        std::uint64_t rate_hz;     // EEG_SAMPLE_RATE_HZ afterwards
    };
    const Case cases[] = {
        {"set_eeg_config", true,
         [](const TcpClientHandle& c) {
             // A single configuration frame, whose id is the one returned, sets the rate to 500.
             return pl::set_eeg_config_body(
                 c, pl::place_eeg_configuration(c, {pl::EegSampleRate::SR_500Hz, pl::EegSignalGain::GAIN_12,
                                                    pl::EegSignalSource::SHORTED}));
         },
         {configuration("EEG_SR_500Hz", "EEG_GAIN_12", "SHORTED")}, {0ms}, 0, 500},
        {"update_eeg_config", true,
         [](const TcpClientHandle& c) {
             // Stop, configuration, start: with two 150 ms pauses the third frame is due no
             // earlier than 300 ms, and the id returned is the start's, index 2.
             return pl::update_eeg_config_body(
                 c, pl::place_sequence(c),
                 {pl::EegSampleRate::SR_1000Hz, pl::EegSignalGain::GAIN_1, pl::EegSignalSource::TEST_SIGNAL});
         },
         {kStop, configuration("EEG_SR_1000Hz", "EEG_GAIN_1", "TEST_SIGNAL"), kStart}, {0ms, 150ms, 300ms}, 2, 1000},
        {"start_stream with a gain only: the rest from the defaults", false,
         [](const TcpClientHandle& c) {
             // Only the gain is given; the expected frame shows 250 Hz and NORMAL filled in from
             // the defaults, and the rate becomes 250. The IMU configuration follows the start
             // with no pause (150 ms), then a 100 ms pause precedes the IMU start (250 ms).
             pl::PartialEegConfig config;
             config.gain = pl::EegSignalGain::GAIN_24;
             return pl::start_stream_body(c, pl::place_sequence(c),
                                          quelt::proto::MessageParser("dev", quelt::proto::MsgType::Quelt), config);
         },
         {configuration("EEG_SR_250Hz", "EEG_GAIN_24", "NORMAL"), kStart, kImuConfiguration, kImuStart},
         {0ms, 150ms, 150ms, 250ms}, 1, 250},
        {"start_stream without a configuration", false,
         [](const TcpClientHandle& c) {
             // Without a configuration no config frame goes out, the rate stays untouched and the
             // id returned is kStart's, index 0.
             return pl::start_stream_body(c, pl::place_sequence(c),
                                          quelt::proto::MessageParser("dev", quelt::proto::MsgType::Quelt), {});
         },
         {kStart, kImuConfiguration, kImuStart},
         {0ms, 0ms, 100ms}, 0, RateSentinel::kUntouched},
        {"start_leadoff_check", true,
         [](const TcpClientHandle& c) {
             // Both frames of the pair were placed at call time and may go out with no pause
             // between them.
             return pl::send_placed(
                 c, pl::place_leadoff_check_start(c, {pl::LeadOffFreq::Dc, pl::LeadOffCurrent::Cur6uA}));
         },
         {kPairOff, leadoff_on("CHIP_1", "DC", "CUR_6uA")}, {0ms, 0ms},
         1, RateSentinel::kUntouched},
        {"enable_impedance_detection_mode", true,
         [](const TcpClientHandle& c) {
             return pl::enable_impedance_mode_body(c, pl::place_sequence(c),
                                                   {pl::LeadOffFreq::Ac7p8hz, pl::LeadOffCurrent::Cur24nA});
         },
         {kStop, kPairOff, leadoff_on("CHIP_1", "AC_7P8HZ", "CUR_24nA")},
         {0ms, 150ms, 150ms}, 2, RateSentinel::kUntouched},
        {"back to normal EEG without a configuration", true,
         [](const TcpClientHandle& c) { return pl::normal_eeg_mode_body(c, pl::place_sequence(c), std::nullopt); },
         {kStop, kStart}, {0ms, 150ms}, 1, RateSentinel::kUntouched},
        {"back to normal EEG with a configuration", true,
         [](const TcpClientHandle& c) {
             return pl::normal_eeg_mode_body(
                 c, pl::place_sequence(c),
                 pl::EegConfig{pl::EegSampleRate::SR_2000Hz, pl::EegSignalGain::GAIN_8, pl::EegSignalSource::MVDD});
         },
         {kStop, configuration("EEG_SR_2000Hz", "EEG_GAIN_8", "MVDD"), kStart}, {0ms, 150ms, 300ms}, 2, 2000},
        {"gyro calibration start", true,
         [](const TcpClientHandle& c) {
             // The calibration-start cases leave calibrations begun; the two finish calls after
             // the loop end them.
             return pl::send_placed(c, pl::place_calibration_start(c, pl::ImuSensor::Gyro));
         },
         {R"({"imu":{"config":{"gyroType":"RAW_DATA"},"enable":{"value":true}}})"}, {0ms}, 0,
         RateSentinel::kUntouched},
        {"mag calibration start", true,
         [](const TcpClientHandle& c) {
             return pl::send_placed(c, pl::place_calibration_start(c, pl::ImuSensor::Mag));
         },
         {R"({"imu":{"config":{"magType":"RAW_DATA"},"enable":{"value":true}}})"}, {0ms}, 0,
         RateSentinel::kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateSentinel rate;
        Headset headset(c.connected);
        // c.start runs on this thread, so each call-time placement happens before the body is
        // launched.
        SequenceRun<std::uint32_t> run = run_while_reading(headset, c.start(headset.client), c.frames.size());
        ASSERT_NE(headset.peer, nullptr);
        ASSERT_TRUE(run.result.has_value()) << "the sequence did not end";
        // The error text is streamed only when the assertion fails, the one case where error()
        // holds a value.
        ASSERT_TRUE(run.result->has_value()) << run.result->error().message();
        expect_frames(run, c.frames, c.earliest, *headset.peer);
        // Guards the index used on the next line.
        ASSERT_GT(run.written.size(), c.returned);
        EXPECT_EQ(run.result->value(), run.written[c.returned].message.msg_id);
        // Ids rise by one from frame to frame, so the sequence's frames took consecutive places
        // with nothing between them.
        for (std::size_t i = 1; i < run.written.size(); ++i) {
            EXPECT_EQ(run.written[i].message.msg_id, run.written[i - 1].message.msg_id + 1) << "ids in frame order";
        }
        EXPECT_EQ(rate.now(), c.rate_hz);
    }
    (void)pl::finish_gyro_calibration();
    (void)pl::finish_mag_calibration();
}

// Only the mag field is set; the other IMU fields keep their defaults.
void collect_mag(float x, float y, float z) {
    qp::ImuData sample;
    sample.mag = qp::ImuValue{x, y, z, 0};
    pl::collect_calibration_samples(sample);
}

const std::string kMagCalibrated = R"({"imu":{"config":{"magType":"CALIBRATED_DATA"},"enable":{"value":true}}})";

// The correction's place is taken at call time and the calibrated output's
// only after the pause: a command asked for in between goes out between them.
TEST(DeviceSequences, ACalibrationStopSendsItsOffsetAndLetsOtherCommandsOutDuringThePause) {
    Headset headset;
    ASSERT_NE(headset.peer, nullptr);
    pl::begin_mag_calibration();
    // Sixty samples with x from 0 to 59 and fixed y and z; the expected offset has x = (0 + 59) /
    // 2 = 29.5, which is also the mean of those x values, and y and z as given.
    for (int i = 0; i < 60; ++i) collect_mag(static_cast<float>(i), -1.0f, 0.5f);
    pl::CalibrationStop stop = pl::place_calibration_stop(headset.client, pl::ImuSensor::Mag);
    // The battery request is placed after the stop's correction and sent from another thread
    // during the stop's pause, so it is expected second, before the calibrated-output frame due at
    // 500 ms.
    pl::PlacedCommand battery = pl::place_command(headset.client, pl::battery_level_request());
    auto battery_sent = std::async(std::launch::async, [&] {
        return device_test_runtime().block_on(pl::send_placed(headset.client, std::move(battery)));
    });
    SequenceRun<std::optional<pl::CalibrationTriple>> run =
        run_while_reading(headset, pl::finish_calibration_body(headset.client, std::move(stop)), 3);
    ASSERT_TRUE(run.result.has_value());
    ASSERT_TRUE(run.result->has_value()) << run.result->error().message();
    EXPECT_EQ(run.result->value(), (pl::CalibrationTriple{29.5f, -1.0f, 0.5f}));
    expect_frames(run,
                  {R"({"imu":{"config":{"correction":{"magHardIron":{"x":29.5,"y":-1.0,"z":0.5}}}}})",
                   R"({"hwInfoReq":{"value":true}})", kMagCalibrated},
                  {0ms, 0ms, 500ms}, *headset.peer);
    ASSERT_EQ(battery_sent.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(battery_sent.get().has_value());

    // Too few samples: no offset, nothing sent.
    pl::begin_gyro_calibration();
    // No gyro samples are collected after begin, so the stop resolves to nullopt and writes
    // nothing; zero frames are read and none may be queued.
    pl::CalibrationStop nothing = pl::place_calibration_stop(headset.client, pl::ImuSensor::Gyro);
    SequenceRun<std::optional<pl::CalibrationTriple>> none =
        run_while_reading(headset, pl::finish_calibration_body(headset.client, std::move(nothing)), 0);
    ASSERT_TRUE(none.result.has_value());
    ASSERT_TRUE(none.result->has_value());
    EXPECT_EQ(none.result->value(), std::nullopt);
    EXPECT_EQ(headset.peer->queued(), 0);
}

TEST(DeviceSequences, TheAdvancedMagMatrixGoesOutWholeThenTheCalibratedOutput) {
    Headset headset;
    ASSERT_NE(headset.peer, nullptr);
    // The first row goes out as the hard-iron offset and the next three as soft-iron rows A, B and
    // C, all in one frame, as the expected JSON shows; 12.5 checks that a fraction survives.
    const pl::MagCalibrationMatrix matrix{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12.5f}};
    pl::PlacedCommand correction = pl::place_mag_calibration_matrix(headset.client, matrix);
    SequenceRun<void> run =
        run_while_reading(headset, pl::send_mag_calibration_matrix_body(headset.client, std::move(correction)), 2);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_TRUE(run.result->has_value());
    expect_frames(run,
                  {R"({"imu":{"config":{"correction":{"magHardIron":{"x":1.0,"y":2.0,"z":3.0},)"
                   R"("magSoftIronA":{"x":4.0,"y":5.0,"z":6.0},"magSoftIronB":{"x":7.0,"y":8.0,"z":9.0},)"
                   R"("magSoftIronC":{"x":10.0,"y":11.0,"z":12.5}}}}})",
                   kMagCalibrated},
                  {0ms, 500ms}, *headset.peer);
}

// The failure's text, or "" when the body succeeded.
template <class T>
asio::awaitable<std::string> failure_of(asio::awaitable<pl::CommandResult<T>> body) {
    // Failures come back as values inside the result, so only the text is carried out of the
    // coroutine.
    pl::CommandResult<T> result = co_await std::move(body);
    co_return result.has_value() ? std::string() : result.error().message();
}

// Every case runs on a headset that never connected and whose listener is closed, so each first
// write fails with No active connection and the stream start's connect is refused; the text names
// the sequence's first step.
TEST(DeviceSequences, AFailedStepEndsTheSequenceWithItsOwnText) {
    using Start = std::function<asio::awaitable<std::string>(const TcpClientHandle&)>;
    struct Case {
        const char* name;
        Start start;
        std::string failure;
    };
    const pl::EegConfig config{pl::EegSampleRate::SR_500Hz, pl::EegSignalGain::GAIN_2, pl::EegSignalSource::NORMAL};
    const Case cases[] = {
        {"a single command",
         [](const TcpClientHandle& c) {
             return failure_of(pl::send_placed(c, pl::place_command(c, pl::device_info_request())));
         },
         "Failed to send command to TCP server: No active connection"},
        {"set_eeg_config",
         [&](const TcpClientHandle& c) {
             return failure_of(pl::set_eeg_config_body(c, pl::place_eeg_configuration(c, config)));
         },
         "Failed to send EEG configuration: No active connection"},
        {"update_eeg_config",
         [&](const TcpClientHandle& c) {
             return failure_of(pl::update_eeg_config_body(c, pl::place_sequence(c), config));
         },
         "Failed to stop EEG stream: No active connection"},
        {"enable_impedance_detection_mode",
         [](const TcpClientHandle& c) {
             return failure_of(pl::enable_impedance_mode_body(c, pl::place_sequence(c), pl::DEFAULT_LEADOFF_SETTINGS));
         },
         "Failed to stop EEG stream: No active connection"},
        {"back to normal EEG",
         [&](const TcpClientHandle& c) {
             return failure_of(pl::normal_eeg_mode_body(c, pl::place_sequence(c), config));
         },
         "Failed to stop impedance detection: No active connection"},
        {"advanced mag matrix",
         [](const TcpClientHandle& c) {
             return failure_of(pl::send_mag_calibration_matrix_body(c, pl::place_mag_calibration_matrix(c, {})));
         },
         "Failed to send advanced mag calibration matrix: No active connection"},
        {"start_stream to a closed port",
         [](const TcpClientHandle& c) {
             return failure_of(pl::start_stream_body(c, pl::place_sequence(c),
                                                     quelt::proto::MessageParser("dev", quelt::proto::MsgType::Quelt),
                                                     {}));
         },
         "Failed to connect to TCP server: Connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateSentinel rate;
        Headset headset(false);
        headset.listener.close();  // refuses the stream start's connection
        // block_on runs the whole body on the runtime and returns its failure text, or an empty
        // string on success.
        EXPECT_EQ(device_test_runtime().block_on(c.start(headset.client)), c.failure);
        EXPECT_EQ(rate.now(), RateSentinel::kUntouched) << "a configuration that was not written sets no rate";
    }
}

// The texts callers see, one per step.
TEST(DeviceSequences, EachStepHasItsOwnFailureText) {
    using Step = pl::CommandStep;
    const std::pair<Step, const char*> cases[] = {
        {Step::SendCommand, "Failed to send command to TCP server: x"},
        {Step::Connect, "Failed to connect to TCP server: x"},
        {Step::EegConfiguration, "Failed to send EEG configuration: x"},
        {Step::EegStart, "Failed to start EEG stream: x"},
        {Step::EegStop, "Failed to stop EEG stream: x"},
        {Step::EegResume, "Failed to resume EEG stream: x"},
        {Step::ImpedanceStart, "Failed to start impedance detection: x"},
        {Step::ImpedanceStop, "Failed to stop impedance detection: x"},
        {Step::ImuConfiguration, "Failed to send default IMU configuration: x"},
        {Step::ImuStart, "Failed to start IMU stream: x"},
        {Step::GyroCorrection, "Failed to send gyro calibration correction: x"},
        {Step::GyroCalibratedOutput, "Failed to switch gyro to calibrated output: x"},
        {Step::MagCorrection, "Failed to send mag calibration correction: x"},
        {Step::MagCalibratedOutput, "Failed to switch mag to calibrated output: x"},
        {Step::MagCalibrationMatrix, "Failed to send advanced mag calibration matrix: x"},
    };
    // Each step's own prefix is followed by a colon, a space and the detail, here "x".
    for (const auto& [step, text] : cases) EXPECT_EQ((pl::CommandError{step, "x"}.message()), text);
}

}  // namespace
