/*
 * Drives DfuManager through scripted headset answers and checks each side effect: the frames it
 * sends, decoded back through a MessageParser, the state and progress callbacks, the global
 * MCU_DFU_IN_PROGRESS flag, and the warnings it logs. handle_ota_status, check_silence and
 * handle_stream_end take explicit time points, so time-outs are tested without waiting. A manager
 * built with true sends 512-byte chunks and sets the flag; one built with false sends smaller
 * chunks and leaves the flag alone. Further tests cover the one-update-at-a-time guard, and
 * dfu_run_loop over a real Broadcast channel with shortened time-outs.
 */
#include "dfu/dfu_manager.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "async/broadcast.h"
#include "dfu/callback_slots.h"
#include "dfu/dfu_run.h"
#include "dfu/update_guard.h"
#include "dfu_state/mcu_dfu_flag.h"
#include "log_capture.h"
#include "proto/msg_parser.h"

namespace {

using namespace std::chrono_literals;
using quelt::dfu::DfuClock;
using quelt::dfu::DfuManager;
using quelt::dfu::DfuProgress;
using quelt::dfu::DfuState;
using quelt::dfu::FirmwareImage;
using quelt::dfu::MCU_DFU_IN_PROGRESS;
namespace qp = quelt::dfu::qp;

// Log target under which the manager's warnings are collected; only Warn messages under it are
// compared with a case's warnings.
constexpr std::string_view kDfuManagerTarget = "quelt_sdk::dfu::dfu_manager";
constexpr std::size_t kImageSize = 1100;  // not a multiple of the 512-byte chunk

// Byte i is (13*i + 5) & 0xFF, e.g. byte 0 is 5 and byte 1 is 18. The 1100-byte default leaves a
// 76-byte last chunk after the chunks at 0 and 512.
FirmwareImage test_image(std::size_t size = kImageSize) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + 5) & 0xFF);
    return FirmwareImage(std::move(bytes));
}

// What one frame sent to the headset asked for, decoded back.
struct SentOta {
    std::optional<std::int32_t> cmd;
    std::uint32_t offset = 0;
    std::size_t length = 0;
    bool finished = false;
    bool has_data = false;
    std::vector<std::uint8_t> data;
};

// Feeds all frames through one parser in publish-only mode, then drains the subscription, giving
// one SentOta per published message in the order the parser published them.
std::vector<SentOta> decode_sent(const std::vector<std::vector<std::uint8_t>>& frames) {
    quelt::proto::MessageParser parser("headset", quelt::proto::MsgType::Quelt);
    parser.set_publish_only(true);
    auto messages = parser.subscribe();
    for (const auto& frame : frames) parser.receive_data(frame);
    std::vector<SentOta> sent;
    while (auto got = messages.try_recv()) {
        const qp::AppMain* main = got->message.app2mcu();
        const qp::AppBle* ble = got->message.app2ble();
        // A frame carries the OTA config either in its app2mcu or its app2ble message; app2mcu is
        // used when present, otherwise app2ble.
        const auto& cfg = main != nullptr ? main->ota_cfg : ble->ota_cfg;
        SentOta item;
        if (cfg) {
            if (cfg->cmd != 0) item.cmd = cfg->cmd;
            if (cfg->ota_data) {
                item.has_data = true;
                item.offset = cfg->ota_data->offset;
                item.length = cfg->ota_data->data.size();
                item.finished = cfg->ota_data->finished;
                item.data.assign(cfg->ota_data->data.begin(), cfg->ota_data->data.end());
            }
        }
        sent.push_back(std::move(item));
    }
    return sent;
}

// Builds a headset's OTA status answer in the form handle_ota_status takes; with DOWNLOADING,
// offset is the position the headset asks for next.
qp::OtaConfigResp answer(std::int32_t state, std::uint32_t offset = 0) {
    qp::OtaConfigResp resp;
    resp.state = state;
    resp.offset = offset;
    return resp;
}

// The same answer wrapped as a parsed app message from the headset, the form dfu_run_loop reads
// from its channel.
quelt::proto::ParsedMessage answer_message(std::int32_t state, std::uint32_t offset = 0) {
    qp::MainApp main;
    main.ota_resp = answer(state, offset);
    return quelt::proto::ParsedMessage{"headset", quelt::proto::ProtoMessage(std::move(main))};
}

// Registers recording callbacks for one test and clears the slots afterwards.
struct RecordedReports {
    std::vector<DfuState> states;
    std::vector<DfuProgress> progress;
    std::vector<std::uint8_t> flag_at_state;  // MCU_DFU_IN_PROGRESS as each state callback saw it

    RecordedReports() {
        quelt::dfu::set_dfu_state_callback([this](DfuState s) {
            states.push_back(s);
            // Reads the flag inside the callback, so flag_at_state shows its value at the moment
            // each state was reported.
            flag_at_state.push_back(MCU_DFU_IN_PROGRESS.load());
        });
        quelt::dfu::set_dfu_progress_callback([this](const DfuProgress& p) { progress.push_back(p); });
    }
    // Clears both slots so that nothing run later calls into this destroyed object.
    ~RecordedReports() {
        quelt::dfu::set_dfu_state_callback({});
        quelt::dfu::set_dfu_progress_callback({});
    }
};

// Answer feeds handle_ota_status, Silence calls check_silence at that time, and StreamEnd calls
// handle_stream_end; see the switch in EachScriptEndsAsExpected.
enum class Step { Answer, Silence, StreamEnd };

struct ScriptStep {
    Step kind;
    std::int32_t state = 0;
    std::uint32_t offset = 0;
    std::chrono::milliseconds at{0};  // time since the start
};

struct ScriptCase {
    const char* name;
    std::vector<ScriptStep> steps;
    DfuState final_state;
    std::vector<DfuState> states;           // as the state callback saw them
    std::vector<std::string> sent;          // "start", "chunk@offset+len[F]", "reboot"
    std::vector<std::string> warnings;      // the manager's warnings, in order
};

// Only the first frame, the start request, is named by position. Later frames are either the
// reboot command or a chunk, shown as offset+length with F when finished, e.g. chunk@1024+76F.
std::string describe(const SentOta& s, bool first) {
    if (first) return "start";
    if (s.cmd == qp::OtaCmd::OTA_REBOOT) return "reboot";
    return "chunk@" + std::to_string(s.offset) + "+" + std::to_string(s.length) + (s.finished ? "F" : "");
}

ScriptStep ans(std::int32_t state, std::uint32_t offset, int ms) { return {Step::Answer, state, offset, std::chrono::milliseconds(ms)}; }
// Silence and stream_end leave state and offset at zero; only Answer steps use them.
ScriptStep silence(int ms) { return {Step::Silence, {}, 0, std::chrono::milliseconds(ms)}; }
ScriptStep stream_end() { return {Step::StreamEnd, {}, 0, {}}; }

using S = DfuState;
using O = qp::OtaState;

// A headset that asks for the offsets of `pass` again and again, one request
// every 5 s from 5 s on, `count` requests in all, then `after`.
std::vector<ScriptStep> passes_every_5s(const std::vector<std::uint32_t>& pass, int count,
                                        const std::vector<ScriptStep>& after) {
    std::vector<ScriptStep> steps;
    // Request n comes at 5 s × (n + 1). In the 19-request {0, 512} case the last progress is at 40
    // s, so the silence limit falls at 100 s: 99,999 ms passes and 100,000 ms times out. In the
    // {0, 512, 1024} case the last progress at 60 s moves the limit to 120 s.
    for (int n = 0; n < count; ++n) steps.push_back(ans(O::DOWNLOADING, pass[n % pass.size()], 5'000 * (n + 1)));
    steps.insert(steps.end(), after.begin(), after.end());
    return steps;
}

// What the manager sends that headset: the start request, then each chunk asked for.
std::vector<std::string> sent_for_passes(const std::vector<std::uint32_t>& pass, int count) {
    // Assumes the 1100-byte test image: offset 1024 is its last chunk, 76 bytes and finished, and
    // every other offset gives a full 512.
    std::vector<std::string> sent{"start"};
    for (int n = 0; n < count; ++n) {
        const std::uint32_t offset = pass[n % pass.size()];
        sent.push_back(offset == 1024 ? "chunk@1024+76F" : "chunk@" + std::to_string(offset) + "+512");
    }
    return sent;
}

// Built once as a function-local static and returned by reference. Step times count from the
// test's t0; states lists the callback's sequence, sent lists the frames as describe renders them,
// and warnings lists the Warn lines in order.
const std::vector<ScriptCase>& script_cases() {
    // Silence limits traced from the cases. With no answer, 59,999 ms passes and 60,000 ms times
    // out while Starting. After an answer at 50 s the limit is 110 s. In Rebooting, entered at 10
    // ms, 120,009 passes and 120,010 times out. A repeated state or offset sends again but keeps
    // the old deadline: DOWNLOAD_FINISHED at 10 ms and again at 50 s sends two reboots, yet the
    // run still times out at 60,010. The same request 499 ms later is skipped; 500 ms later it is
    // answered.
    static const std::vector<ScriptCase> cases = {
        {"whole update",
         {ans(O::DOWNLOADING, 0, 10), ans(O::DOWNLOADING, 512, 20), ans(O::DOWNLOADING, 1024, 30),
          ans(O::DOWNLOAD_FINISHED, 1100, 40), ans(O::REBOOTING, 0, 50), ans(O::REBOOTED, 0, 60)},
         S::Success,
         {S::Starting, S::Transferring, S::TransferFinished, S::Rebooting, S::Success},
         {"start", "chunk@0+512", "chunk@512+512", "chunk@1024+76F", "reboot"},
         {}},
        {"request past the end reboots",
         {ans(O::DOWNLOADING, 0, 10), ans(O::DOWNLOADING, 1100, 20), ans(O::REBOOTED, 0, 30)},
         S::Success,
         {S::Starting, S::Transferring, S::Rebooting, S::Success},
         {"start", "chunk@0+512", "reboot"},
         {}},
        {"REBOOTED after the final chunk was sent",
         {ans(O::DOWNLOADING, 1024, 10), ans(O::REBOOTED, 0, 20)},
         S::Success,
         {S::Starting, S::Transferring, S::Success},
         {"start", "chunk@1024+76F"},
         {}},
        {"ABORT",
         {ans(O::DOWNLOADING, 0, 10), ans(O::ABORT, 0, 20), ans(O::DOWNLOADING, 512, 30)},
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         {"start", "chunk@0+512"},
         {"OTA状态: 5"}},
        {"unknown answer state only warns",
         {ans(9, 0, 10), ans(O::DOWNLOADING, 1024, 20), ans(O::DOWNLOAD_FINISHED, 0, 30),
          ans(O::REBOOTED, 0, 40)},
         S::Success,
         {S::Starting, S::Transferring, S::TransferFinished, S::Success},
         {"start", "chunk@1024+76F", "reboot"},
         {"OTA状态: 9"}},
        {"silence while Starting",
         {silence(59'999), silence(60'000)},
         S::Error,
         {S::Starting, S::Error},
         {"start"},
         {"设备 60 秒无应答，DFU 超时，状态: Starting"}},
        {"silence counts from the last answer",
         {ans(O::DOWNLOADING, 0, 50'000), silence(109'999), silence(110'000)},
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         {"start", "chunk@0+512"},
         {"设备 60 秒无应答，DFU 超时，状态: Transferring"}},
        {"Rebooting waits longer",
         {ans(O::DOWNLOADING, 1100, 10), silence(60'010), silence(120'009), silence(120'010)},
         S::Error,
         {S::Starting, S::Rebooting, S::Error},
         {"start", "reboot"},
         {"设备 120 秒无应答，DFU 超时，状态: Rebooting"}},
        // Only progress (a request beyond the furthest offset of the pass, a start again while they count,
        // a change of state) puts the deadline back.
        {"unknown answer states are no progress",
         {ans(O::DOWNLOADING, 0, 10), ans(9, 0, 30'000), ans(9, 0, 60'000), silence(60'010)},
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         {"start", "chunk@0+512"},
         {"OTA状态: 9", "OTA状态: 9", "设备 60 秒无应答，DFU 超时，状态: Transferring"}},
        {"the same offset over and over is no progress",
         {ans(O::DOWNLOADING, 0, 10), ans(O::DOWNLOADING, 512, 20), ans(O::DOWNLOADING, 512, 30'000),
          ans(9, 0, 40'000), ans(O::DOWNLOADING, 512, 50'000), silence(60'019), silence(60'020)},
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         {"start", "chunk@0+512", "chunk@512+512", "chunk@512+512", "chunk@512+512"},
         {"OTA状态: 9", "设备 60 秒无应答，DFU 超时，状态: Transferring"}},
        {"a headset that starts the transfer again keeps it alive",
         {ans(O::DOWNLOADING, 0, 10), ans(O::DOWNLOADING, 512, 20), ans(O::DOWNLOADING, 1024, 30),
          ans(O::DOWNLOADING, 0, 40'000), silence(60'030), ans(O::DOWNLOADING, 512, 90'000), silence(149'999),
          ans(O::DOWNLOADING, 1024, 140'000), ans(O::DOWNLOAD_FINISHED, 0, 190'000), ans(O::REBOOTING, 0, 200'000),
          ans(O::REBOOTED, 0, 310'000)},
         S::Success,
         {S::Starting, S::Transferring, S::TransferFinished, S::Rebooting, S::Success},
         {"start", "chunk@0+512", "chunk@512+512", "chunk@1024+76F", "chunk@0+512", "chunk@512+512",
          "chunk@1024+76F", "reboot"},
         {}},
        // Starts again count for DFU_COUNTED_RESTARTS (3) passes: the 8th request (40 s), 512 in the 4th
        // pass, is the last progress; the requests after it keep coming every 5 s.
        {"a headset asking for 0 and 512 in turn is timed out after 3 starts again",
         passes_every_5s({0, 512}, 19, {silence(99'999), silence(100'000)}),
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         sent_for_passes({0, 512}, 19),
         {"设备 60 秒无应答，DFU 超时，状态: Transferring"}},
        // The 3rd start's pass ends with the 12th request (60 s), the last progress: the 4th pass and
        // those after it never reach further than the update did.
        {"a headset that starts again after every pass is timed out after the 3rd start's pass",
         passes_every_5s({0, 512, 1024}, 23, {silence(119'999), silence(120'000)}),
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         sent_for_passes({0, 512, 1024}, 23),
         {"设备 60 秒无应答，DFU 超时，状态: Transferring"}},
        {"a repeated state is no progress",
         {ans(O::DOWNLOAD_FINISHED, 0, 10), ans(O::DOWNLOAD_FINISHED, 0, 50'000), silence(60'010)},
         S::Error,
         {S::Starting, S::TransferFinished, S::Error},
         {"start", "reboot", "reboot"},
         {"设备 60 秒无应答，DFU 超时，状态: TransferFinished"}},
        {"a repeated state is no progress while Rebooting",
         {ans(O::REBOOTING, 0, 10), ans(O::REBOOTING, 0, 100'000), silence(120'010)},
         S::Error,
         {S::Starting, S::Rebooting, S::Error},
         {"start"},
         {"设备 120 秒无应答，DFU 超时，状态: Rebooting"}},
        {"REBOOTED before the image is complete",
         {ans(O::DOWNLOADING, 0, 10), ans(O::REBOOTED, 0, 20)},
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         {"start", "chunk@0+512"},
         {"设备在固件传输完成前重启，DFU 失败"}},
        {"end of the answer stream",
         {ans(O::DOWNLOADING, 0, 10), stream_end()},
         S::Error,
         {S::Starting, S::Transferring, S::Error},
         {"start", "chunk@0+512"},
         {"DFU 消息流已结束，状态: Transferring"}},
        {"repeat within 500 ms skipped, answered after",
         {ans(O::DOWNLOADING, 0, 10), ans(O::DOWNLOADING, 0, 509), ans(O::DOWNLOADING, 0, 510),
          ans(O::DOWNLOADING, 512, 520), ans(O::DOWNLOADING, 0, 530)},
         S::Transferring,
         {S::Starting, S::Transferring},
         {"start", "chunk@0+512", "chunk@0+512", "chunk@512+512", "chunk@0+512"},
         {}},
    };
    return cases;
}

TEST(DfuManagerScript, EachScriptEndsAsExpected) {
    for (const ScriptCase& c : script_cases()) {
        SCOPED_TRACE(c.name);
        quelt::test::LogCapture logs;
        RecordedReports reports;
        std::vector<std::vector<std::uint8_t>> frames;
        // A fixed point far from the clock's epoch keeps each run independent of real time; all
        // step times and the late 200 h answer are added to it.
        const auto t0 = DfuClock::time_point{} + 1000h;
        {
            // The inner block destroys the manager before the checks that follow it, so those
            // checks see what destruction leaves.
            DfuManager manager(true, [&](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); });
            // start reports failure by returning a value; the case stops if it does.
            ASSERT_FALSE(manager.start(test_image(), t0).has_value());
            // A manager built with true sets the flag as soon as start succeeds.
            EXPECT_EQ(MCU_DFU_IN_PROGRESS.load(), 1);
            for (const ScriptStep& step : c.steps) {
                switch (step.kind) {
                    case Step::Answer: manager.handle_ota_status(answer(step.state, step.offset), t0 + step.at); break;
                    case Step::Silence: manager.check_silence(t0 + step.at); break;
                    case Step::StreamEnd: manager.handle_stream_end(); break;
                }
            }
            EXPECT_EQ(manager.state(), c.final_state);
            // A terminal state must clear the flag while the manager is still alive, not only when
            // it is destroyed.
            if (quelt::dfu::is_terminal(c.final_state)) {
                EXPECT_EQ(MCU_DFU_IN_PROGRESS.load(), 0);
                // Nothing moves a finished update again.
                const auto count = frames.size();
                // A DOWNLOADING answer 200 h later, beyond every time-out, must send nothing and
                // change no state.
                manager.handle_ota_status(answer(O::DOWNLOADING, 0), t0 + 200h);
                EXPECT_EQ(frames.size(), count);
                EXPECT_EQ(manager.state(), c.final_state);
            }
        }
        EXPECT_EQ(MCU_DFU_IN_PROGRESS.load(), 0);  // also put back for an update left half way
        EXPECT_EQ(reports.states, c.states);
        std::vector<std::string> sent;
        const auto decoded = decode_sent(frames);
        for (std::size_t i = 0; i < decoded.size(); ++i) sent.push_back(describe(decoded[i], i == 0));
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(logs.messages(kDfuManagerTarget, quelt::log::Level::Warn), c.warnings);
    }
}

TEST(DfuManagerScript, WholeUpdateSendsTheImageAndReportsInOrder) {
    RecordedReports reports;
    std::vector<std::vector<std::uint8_t>> frames;
    const FirmwareImage image = test_image();
    // All answers arrive at t0 with different offsets, so none is skipped as a repeat, and
    // check_silence is never called.
    const auto t0 = DfuClock::now();
    DfuManager manager(true, [&](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); });
    ASSERT_FALSE(manager.start(image, t0).has_value());
    for (std::uint32_t offset : {0U, 512U, 1024U}) manager.handle_ota_status(answer(O::DOWNLOADING, offset), t0);
    manager.handle_ota_status(answer(O::DOWNLOAD_FINISHED), t0);

    const auto decoded = decode_sent(frames);
    // Five frames: the start request, three chunks for offsets 0, 512 and 1024, and the reboot
    // sent after DOWNLOAD_FINISHED.
    ASSERT_EQ(decoded.size(), 5U);
    // The start request carries the image's descriptor bytes.
    EXPECT_EQ(decoded[0].cmd, qp::OtaCmd::OTA_START);
    EXPECT_EQ(decoded[0].data, std::vector<std::uint8_t>(image.bytes().begin(), image.bytes().begin() + 40));
    std::vector<std::uint8_t> assembled;
    // Frames 1 to 3 joined must equal the image exactly: 512 + 512 + 76 = 1100 bytes.
    for (std::size_t i = 1; i < 4; ++i) assembled.insert(assembled.end(), decoded[i].data.begin(), decoded[i].data.end());
    EXPECT_EQ(assembled, std::vector<std::uint8_t>(image.bytes().begin(), image.bytes().end()));

    // Progress: 0 % before Starting, then each request's offset.
    ASSERT_EQ(reports.progress.size(), 4U);
    // Reports 1 to 3 follow the three requests, so index 2 is offset 512 and index 3 is offset
    // 1024; total is the whole image size.
    EXPECT_EQ(reports.progress[0].uploaded, 0U);
    EXPECT_EQ(reports.progress[0].total, kImageSize);
    EXPECT_EQ(reports.progress[2].uploaded, 512U);
    EXPECT_EQ(reports.progress[3].uploaded, 1024U);
    // The flag as each state callback ran: set while the image travels, back to 0 after.
    EXPECT_EQ(reports.flag_at_state, (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST(DfuManagerScript, BleModeStartCarriesDigestsAnd180ByteChunks) {
    std::vector<std::vector<std::uint8_t>> frames;
    const auto t0 = DfuClock::now();
    // Clears any flag left by earlier tests, so the check below shows that this BLE update did not
    // set it.
    MCU_DFU_IN_PROGRESS.store(0);
    DfuManager manager(false, [&](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); });
    ASSERT_FALSE(manager.start(test_image(1025), t0).has_value());
    manager.handle_ota_status(answer(O::DOWNLOADING, 900), t0);
    EXPECT_EQ(MCU_DFU_IN_PROGRESS.load(), 0);  // BLE updates never touch the TCP flag
    const auto decoded = decode_sent(frames);
    ASSERT_EQ(decoded.size(), 2U);
    // The BLE start request carries no ota_data, unlike the MCU start, which carries the
    // descriptor bytes.
    EXPECT_FALSE(decoded[0].has_data);
    EXPECT_EQ(decoded[1].offset, 900U);
    // From offset 900 of a 1025-byte image only 125 bytes remain, less than a 180-byte chunk, so
    // this piece is the last.
    EXPECT_EQ(decoded[1].length, 125U);
    EXPECT_TRUE(decoded[1].finished);
}

TEST(DfuUpdateGuard, OneUpdateAtATime) {
    auto first = quelt::dfu::DfuUpdateGuard::try_acquire();
    ASSERT_TRUE(first.held());
    // try_acquire returns a guard whose held() tells whether it got the update; release() on the
    // first guard lets the next try_acquire succeed.
    EXPECT_FALSE(quelt::dfu::DfuUpdateGuard::try_acquire().held());
    first.release();
    EXPECT_TRUE(quelt::dfu::DfuUpdateGuard::try_acquire().held());
}

// The run loop over a real message stream: answers already queued, short time-outs.
struct RunCase {
    const char* name;
    std::vector<quelt::proto::ParsedMessage> answers;
    bool close_stream;
    bool succeeds;
};

TEST(DfuRunLoop, EndsInSuccessOrErrorNeverWaitsForever) {
    const std::vector<RunCase> cases = {
        {"whole update",
         {answer_message(O::DOWNLOADING, 0), answer_message(O::DOWNLOADING, 512), answer_message(O::DOWNLOADING, 1024),
          answer_message(O::DOWNLOAD_FINISHED), answer_message(O::REBOOTING), answer_message(O::REBOOTED)},
         false,
         true},
        {"silence", {answer_message(O::DOWNLOADING, 0)}, false, false},
        {"stream closed", {answer_message(O::DOWNLOADING, 0)}, true, false},
        {"ABORT", {answer_message(O::ABORT)}, false, false},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        quelt::test::LogCapture logs;
        // Held in an optional so that reset() can destroy the channel within the case; all answers
        // are queued before the loop starts.
        std::optional<quelt::async::Broadcast<quelt::proto::ParsedMessage>> channel(std::in_place, 64);
        auto receiver = channel->subscribe();
        for (const auto& m : c.answers) ASSERT_TRUE(channel->send(m).has_value());
        // Destroying the channel after queuing means the loop meets the stream's end once it has
        // read the queued answers.
        if (c.close_stream) channel.reset();

        asio::io_context io;
        std::vector<std::vector<std::uint8_t>> frames;
        DfuManager manager(true, [&](std::vector<std::uint8_t> f) { frames.push_back(std::move(f)); },
                           quelt::dfu::DfuTimeouts{200ms, 200ms});
        std::optional<bool> outcome;
        std::string error;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The loop starts the update itself with the image and reads answers from the
                // receiver until it ends; its result is either success or an error text.
                auto result = co_await quelt::dfu::dfu_run_loop(manager, test_image(), std::move(receiver));
                outcome = result.has_value();
                if (!result.has_value()) error = result.error();
            },
            asio::detached);
        io.run_for(30s);  // bounded: a run that hangs fails here instead of blocking the suite
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(logs.count("DFU 流程成功完成"), 1U);
        } else {
            // Each failing case, whether silence, closed stream or ABORT, ends with the same error
            // text naming the Error state.
            EXPECT_EQ(error, "DFU 流程错误，状态: Error");
        }
        // Every run, whether it succeeds or fails, leaves the flag cleared.
        EXPECT_EQ(MCU_DFU_IN_PROGRESS.load(), 0);
    }
}

}  // namespace
