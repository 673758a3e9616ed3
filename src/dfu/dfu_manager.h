#pragma once
// DfuManager: one firmware update, driven by the headset. After the start
// request the headset pulls the image: each answer (OtaConfigResp) names a
// state and an offset, and the manager replies with the piece at that offset,
// a reboot request, or nothing. The manager keeps the update's DfuState,
// reports state changes and progress through the process-wide callback slots
// (callback_slots.h) and, in MCU mode, keeps MCU_DFU_IN_PROGRESS in step.
//
// Every update ends in Success or Error, never waits without end:
// - ABORT from the headset ends it in Error;
// - no progress within DFU_ANSWER_TIMEOUT (DFU_REBOOT_TIMEOUT while the
//   headset reboots) ends it in Error. Progress is a change of state or the
//   transfer moving on: a request beyond the furthest offset of the current
//   pass over the image. A request for an offset below the one requested
//   just before starts a new pass (a headset may start again from offset 0
//   after a failed check of its own, and then asks for every chunk a second
//   time); the first DFU_COUNTED_RESTARTS such starts of an update are
//   progress, each with its pass; after them only a request beyond the
//   furthest offset of the whole update is. Other answers (the same offset
//   over and over, a repeated state, unknown states, a headset going back
//   and forth or starting again for ever) do not count, or a headset that
//   never moves on would hold the update, and the TCP link with it, for ever;
// - the end of the answer stream, or answers lost to lag, end it in Error;
// - REBOOTED counts as Success only once the headset can hold the whole image
//   (final chunk sent, DOWNLOAD_FINISHED, or a request at or past the end); a
//   headset that restarted earlier, for any other reason, is not updated.
// A manager destroyed before a terminal state puts MCU_DFU_IN_PROGRESS back.
//
// Not synchronised: one task (dfu_run.h) owns a manager and feeds it answers,
// so no lock is held while the callbacks run (they may take the interpreter
// lock). Time is passed in by the caller, which keeps the machine testable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dfu/model.h"
#include "generated/quelt_proto.h"
#include "proto/quelt/proto_message.h"

namespace quelt::dfu {

namespace qp = ::quelt::generated::quelt_proto;

using DfuClock = std::chrono::steady_clock;
// Takes one whole frame and sends it; reports nothing back. Frames of one
// update leave in the order given.
using DfuFrameSender = std::function<void(std::vector<std::uint8_t>)>;

// A repeated request for the offset sent last, within this time of that send,
// is not answered: the headset repeats requests while a chunk is in flight.
inline constexpr std::chrono::milliseconds DFU_RETRANSMIT_GUARD{500};
// Longest time without progress while the headset takes the image (Starting,
// Transferring, TransferFinished) ...
inline constexpr std::chrono::seconds DFU_ANSWER_TIMEOUT{60};
// ... and while it installs the image and restarts (Rebooting).
inline constexpr std::chrono::seconds DFU_REBOOT_TIMEOUT{120};
// Starts of the transfer again (requests below the one before) that count
// as progress in one update, each with its pass over the image.
inline constexpr int DFU_COUNTED_RESTARTS = 3;

struct DfuTimeouts {
    DfuClock::duration answer = DFU_ANSWER_TIMEOUT;
    DfuClock::duration reboot = DFU_REBOOT_TIMEOUT;
};

class DfuManager {
public:
    DfuManager(bool mcu_mode, DfuFrameSender sender, DfuTimeouts timeouts = {});
    ~DfuManager();
    DfuManager(const DfuManager&) = delete;
    DfuManager& operator=(const DfuManager&) = delete;

    // Announces `image`: progress 0, state Starting, then the start request
    // (BLE mode: with the image's MD5 and SHA-256, computed first). Gives the
    // error text when the request cannot be built; nothing was sent then.
    std::optional<std::string> start(FirmwareImage image, DfuClock::time_point now);

    // One message from the headset's stream: answers move the update on,
    // other messages are logged and ignored.
    void handle_message(const proto::ParsedMessage& message, DfuClock::time_point now);
    void handle_ota_status(const qp::OtaConfigResp& answer, DfuClock::time_point now);

    // When the headset's silence, that is its time without progress, ends the
    // update (the time-out of the current state).
    DfuClock::time_point silence_deadline() const noexcept;
    // Ends the update in Error when `now` is at or past silence_deadline().
    void check_silence(DfuClock::time_point now);
    // The answer stream ended, or `missed` answers were lost: the update cannot go on.
    void handle_stream_end();
    void handle_lagged(std::uint64_t missed);

    DfuState state() const noexcept { return state_; }
    bool finished() const noexcept { return is_terminal(state_); }
    bool mcu_mode() const noexcept { return mcu_mode_; }
    std::uint64_t uploaded() const noexcept { return uploaded_; }
    std::uint64_t total() const noexcept { return total_; }

private:
    void set_state(DfuState next, DfuClock::time_point now);
    void update_progress();
    void send_chunk(std::uint32_t offset);
    void send_reboot();
    void send_ota(qp::OtaConfig config);
    void fail(DfuClock::time_point now);
    // Records a DOWNLOADING request for `offset`; true when it is progress
    // (see the rule above).
    bool note_request(std::uint32_t offset);

    const bool mcu_mode_;
    DfuFrameSender sender_;
    DfuTimeouts timeouts_;
    FirmwareImage image_;
    DfuState state_ = DfuState::Idle;
    std::uint64_t uploaded_ = 0;
    std::uint64_t total_ = 0;
    std::optional<std::uint32_t> last_offset_;
    std::optional<DfuClock::time_point> last_sent_;
    // The last progress: the start, a change of state or a request that moved the transfer on.
    DfuClock::time_point last_progress_{};
    // The headset's DOWNLOADING requests, answered or not (every offset at or
    // past the end counts as the end): the last one, the furthest of the
    // current pass and of the whole update, and the passes started again.
    std::optional<std::uint64_t> last_requested_;
    std::uint64_t furthest_in_pass_ = 0;
    std::uint64_t furthest_in_update_ = 0;
    int restarts_ = 0;
    DfuClock::time_point started_{};
    // The headset can hold the whole image: only then is REBOOTED a success.
    bool image_delivered_ = false;
    // A state callback was registered when the update started: the transfer time is logged.
    bool report_transfer_time_ = false;
};

}  // namespace quelt::dfu
