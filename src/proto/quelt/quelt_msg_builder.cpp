/*
 * Builds outgoing command frames. Each encoder serialises an envelope with the wire encoder,
 * frames it for the destination module, and returns the frame together with the envelope's msg_id.
 * The composite commands fill their envelopes themselves, taking fresh ids from the shared atomic
 * counter. They pass those envelopes through the same two encoders, which also write the info
 * record.
 */
#include "proto/quelt/quelt_msg_builder.h"

#include <string_view>

#include "log/log.h"
#include "proto/json.h"
#include "proto/quelt/enums.h"
#include "proto/wire_codec.h"

namespace quelt::proto {

std::atomic<std::uint32_t> MSG_ID_COUNTER{1};

namespace {

constexpr std::string_view kQueltBuilderLogTarget = "quelt_sdk::proto::quelt::msg_builder::quelt_msg_builder";
constexpr std::string_view kShortImage = "desc length must be 40 bytes";

template <class Envelope>
bool carries_firmware_data(const Envelope& envelope) {
    // Both envelope types have an ota_cfg, but only an OTA config that holds ota_data counts. A
    // BLE OTA start has no ota_data and is still logged.
    return envelope.ota_cfg.has_value() && envelope.ota_cfg->ota_data.has_value();
}

template <class Envelope>
EncodeResult encode_envelope(const Envelope& envelope, QueltModuleId destination) {
    auto frame = build_frame(encode(envelope), to_code(destination));
    if (!frame.has_value()) return unexpected(std::move(frame).error());
    return EncodedCommand{envelope.msg_id, std::move(frame).value()};
}

}  // namespace

// Relaxed order is enough here: callers need only distinct ids, not ordering against other memory.
std::uint32_t next_msg_id() noexcept { return MSG_ID_COUNTER.fetch_add(1, std::memory_order_relaxed); }

EncodeResult encode_app_to_ble(qp::AppBle envelope) {
    // Firmware chunks are never logged: they are large and frequent.
    if (!carries_firmware_data(envelope)) {
        QLOG_INFO(kQueltBuilderLogTarget, "encode_app_to_ble: {}", to_json_or_empty(envelope, JsonForm::Log));
    }
    return encode_envelope(envelope, QueltModuleId::BLE);
}

EncodeResult encode_app_to_mcu(qp::AppMain envelope) {
    if (!carries_firmware_data(envelope)) {
        QLOG_INFO(kQueltBuilderLogTarget, "encode_app_to_mcu: {}", to_json_or_empty(envelope, JsonForm::Log));
    }
    return encode_envelope(envelope, QueltModuleId::MCU);
}

EncodeResult encode_leadoff_check_start(std::int32_t chip, std::int32_t ac_freq, std::int32_t current) {
    qp::AppMain stop;
    stop.msg_id = next_msg_id();
    stop.eeg.emplace().enable = qp::BoolValue{false};
    auto first = encode_app_to_mcu(std::move(stop));
    // If the first frame fails, this returns before the second id is taken. If the second frame
    // fails, both ids are used up and nothing of the first frame is returned.
    if (!first.has_value()) return first;

    qp::AppMain start;
    start.msg_id = next_msg_id();
    qp::EegAcqRequest& eeg = start.eeg.emplace();
    eeg.lead_off = qp::EegLeadOffConfig{chip, ac_freq, current, 0, qp::EegSignalGain::EEG_GAIN_1};
    eeg.enable = qp::BoolValue{true};
    eeg.mode = qp::EegMode::EEG_MODE_LEAD_OFF;
    auto second = encode_app_to_mcu(std::move(start));
    if (!second.has_value()) return second;

    EncodedCommand both = std::move(first).value();
    both.msg_id = second->msg_id;
    // The result is the stop frame's bytes followed by the start frame's bytes, so one send
    // delivers both in that order.
    both.frame.insert(both.frame.end(), second->frame.begin(), second->frame.end());
    return both;
}

Expected<Frame, OtaStartError> build_ota_start(const OtaStartTarget& target, std::uint32_t file_size,
                                               std::span<const std::uint8_t> image) {
    // The test is size < 40, so a longer image passes and only its first 40 bytes are sent. In BLE
    // mode the image is never read and may be empty.
    if (target.mcu_mode && image.size() < kOtaStartDescLength) return unexpected(OtaStartError{std::string(kShortImage)});
    EncodeResult encoded = [&] {
        if (target.mcu_mode) {
            qp::AppMain envelope;
            envelope.msg_id = next_msg_id();
            qp::OtaConfig& ota = envelope.ota_cfg.emplace();
            ota.cmd = qp::OtaCmd::OTA_START;
            ota.file_size = file_size;
            // Because this envelope carries ota_data, encode_app_to_mcu writes no info record for
            // the MCU OTA start.
            ota.ota_data = qp::OtaData{0, {image.begin(), image.begin() + kOtaStartDescLength}, false};
            return encode_app_to_mcu(std::move(envelope));
        }
        qp::AppBle envelope;
        envelope.msg_id = next_msg_id();
        qp::OtaConfig& ota = envelope.ota_cfg.emplace();
        ota.cmd = qp::OtaCmd::OTA_START;
        ota.file_size = file_size;
        ota.file_md5 = target.file_md5;
        ota.file_sha256 = target.file_sha256;
        return encode_app_to_ble(std::move(envelope));
    }();
    if (!encoded.has_value()) return unexpected(OtaStartError{encoded.error().message()});
    return std::move(encoded.value().frame);
}

}  // namespace quelt::proto
