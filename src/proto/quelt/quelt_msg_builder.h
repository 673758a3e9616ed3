#pragma once
// Command builders: the process-wide message-id counter and the encoders that
// turn host-to-headset envelopes into frames (AppBle to the BLE module, AppMain
// to the MCU), plus the two composite commands the protocol builds itself: the
// start of a lead-off check and the start of a firmware transfer.
//
// Thread-safety: taking an id is one atomic fetch-and-add; everything else is
// stateless, so any number of threads may build commands at once.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "generated/quelt_proto.h"
#include "base/expected.h"
#include "proto/msg_builder.h"

namespace quelt::proto {

using ::quelt::base::Expected;
using ::quelt::base::unexpected;

namespace qp = ::quelt::generated::quelt_proto;

// Next message id; starts at 1 and wraps from 4,294,967,295 to 0.
extern std::atomic<std::uint32_t> MSG_ID_COUNTER;

// Takes one id (the value before the increment).
std::uint32_t next_msg_id() noexcept;

// A command ready to send: the envelope's own msg_id and its frame bytes.
struct EncodedCommand {
    std::uint32_t msg_id;
    Frame frame;
};

using EncodeResult = Expected<EncodedCommand, FrameError>;

// Frames an envelope whose msg_id the caller has set. Logs its JSON (log form,
// no Wi-Fi password) at info level unless it carries firmware data. Fails only
// for a payload over 65,535 bytes.
EncodeResult encode_app_to_ble(qp::AppBle envelope);
EncodeResult encode_app_to_mcu(qp::AppMain envelope);

// Two MCU frames back to back: EEG acquisition off, then the lead-off
// configuration {chip, ac_freq, current, gain EEG_GAIN_1} with acquisition on in
// lead-off mode. Takes two ids; gives back the second.
EncodeResult encode_leadoff_check_start(std::int32_t chip, std::int32_t ac_freq, std::int32_t current);

// What the firmware update tells the OTA start about its transfer.
struct OtaStartTarget {
    bool mcu_mode;            // true: the MCU over TCP; false: the BLE module
    std::string file_md5;     // 32 hexadecimal digits
    std::string file_sha256;  // 64 lower-case hexadecimal digits
};

// Why an OTA start was not sent: "desc length must be 40 bytes", or the frame error's text.
struct OtaStartError {
    std::string message;
};

// Number of image bytes carried by the MCU's OTA start command.
constexpr std::size_t kOtaStartDescLength = 40;

// The OTA start frame for the target: for the MCU the first 40 image bytes and
// the size (an image under 40 bytes is refused before an id is taken); for the
// BLE module the size and both digests.
Expected<Frame, OtaStartError> build_ota_start(const OtaStartTarget& target, std::uint32_t file_size,
                                               std::span<const std::uint8_t> image);

// Builds the OTA start frame and hands it to `send` once; gives back what
// `send` gives back (std::monostate for a send returning nothing).
template <class Send>
auto send_ota_start(const OtaStartTarget& target, std::uint32_t file_size, std::span<const std::uint8_t> image,
                    Send&& send) {
    using Raw = std::invoke_result_t<Send&, Frame>;
    using Result = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
    using Out = Expected<Result, OtaStartError>;
    auto frame = build_ota_start(target, file_size, image);
    if (!frame.has_value()) return Out(unexpected(std::move(frame).error()));
    if constexpr (std::is_void_v<Raw>) {
        send(std::move(frame).value());
        return Out(std::monostate{});
    } else {
        return Out(send(std::move(frame).value()));
    }
}

}  // namespace quelt::proto
