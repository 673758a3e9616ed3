/*
 * DfuManager runs one firmware update as the headset pulls it. start sends the start frame;
 * handle_message picks the OTA answer out of an MCU or BLE envelope, and handle_ota_status answers
 * each requested offset with the chunk there, sends the reboot once the whole image is delivered
 * and ends in Success when the headset reports it rebooted. check_silence, handle_stream_end and
 * handle_lagged end the update in Error. Every state change goes through set_state, which keeps
 * MCU_DFU_IN_PROGRESS, the state callback and the silence clock in step. Once finished() is true,
 * each handler returns without acting.
 */
#include "dfu/dfu_manager.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "dfu/callback_slots.h"
#include "dfu/chunk.h"
#include "dfu/digest.h"
#include "dfu_state/mcu_dfu_flag.h"
#include "log/log.h"
#include "proto/json.h"
#include "proto/quelt/quelt_msg_builder.h"

namespace quelt::dfu {

namespace {

constexpr std::string_view kDfuManagerLogTarget = "quelt_sdk::dfu::dfu_manager";

// In MCU mode, set_state keeps MCU_DFU_IN_PROGRESS at 1 exactly while the state is one of these.
constexpr bool keeps_link_waiting(DfuState state) noexcept {
    return state == DfuState::Starting || state == DfuState::Transferring || state == DfuState::TransferFinished;
}

long long whole_ms(DfuClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

DfuManager::DfuManager(bool mcu_mode, DfuFrameSender sender, DfuTimeouts timeouts)
    : mcu_mode_(mcu_mode), sender_(std::move(sender)), timeouts_(timeouts) {}

DfuManager::~DfuManager() {
    // An update abandoned half way must not keep the TCP read loop waiting
    // through read time-outs for a transfer that no longer runs.
    if (mcu_mode_ && keeps_link_waiting(state_)) MCU_DFU_IN_PROGRESS.store(0, std::memory_order_relaxed);
}

std::optional<std::string> DfuManager::start(FirmwareImage image, DfuClock::time_point now) {
    image_ = std::move(image);
    total_ = image_.size();
    proto::OtaStartTarget target{mcu_mode_, {}, {}};
    if (!mcu_mode_) {
        // Digests before anything is sent: a failure refuses the start whole.
        auto digests = compute_image_digests(image_.bytes());
        if (!digests.has_value()) return std::move(digests).error();
        target.file_md5 = std::move(digests->md5);
        target.file_sha256 = std::move(digests->sha256);
    }
    auto frame = proto::build_ota_start(target, image_.size32(), image_.bytes());
    if (!frame.has_value()) return std::move(frame).error().message;

    // Counters are reset only after the frame is built, so a refused start sends nothing and
    // leaves state_ as it was.
    uploaded_ = 0;
    last_offset_.reset();
    last_sent_.reset();
    image_delivered_ = false;
    last_requested_.reset();
    furthest_in_pass_ = 0;
    furthest_in_update_ = 0;
    restarts_ = 0;
    started_ = now;
    last_progress_ = now;
    // Whether a state callback was set at start decides whether the transfer time is logged later.
    report_transfer_time_ = static_cast<bool>(dfu_state_callback());
    // Progress 0 of total and Starting are reported before the start frame leaves.
    update_progress();
    set_state(DfuState::Starting, now);
    sender_(std::move(frame).value());
    return std::nullopt;
}

void DfuManager::handle_message(const proto::ParsedMessage& message, DfuClock::time_point now) {
    if (finished()) return;
    const qp::OtaConfigResp* answer = nullptr;
    // Only ota_resp carries update state; any other content of either envelope is logged and
    // ignored.
    if (const qp::MainApp* main = message.message.mcu2app()) {
        QLOG_DEBUG(kDfuManagerLogTarget, "收到 DFU 消息: {}", proto::to_json_or_empty(*main));
        if (main->ota_resp) {
            answer = &*main->ota_resp;
        } else {
            QLOG_INFO(kDfuManagerLogTarget, "recv: {}", proto::to_json_or_empty(*main));
        }
    } else if (const qp::BleApp* ble = message.message.ble2app()) {
        if (ble->ota_resp) {
            answer = &*ble->ota_resp;
        } else {
            QLOG_INFO(kDfuManagerLogTarget, "recv: {}", proto::to_json_or_empty(*ble));
        }
    } else {
        QLOG_WARN(kDfuManagerLogTarget, "收到非 DFU 消息，跳过处理");
        return;
    }
    if (answer != nullptr) handle_ota_status(*answer, now);
}

void DfuManager::handle_ota_status(const qp::OtaConfigResp& answer, DfuClock::time_point now) {
    if (finished()) return;
    switch (answer.state) {
        case qp::OtaState::DOWNLOADING: {
            // The requested offset is how much the headset holds, so it is the reported progress.
            uploaded_ = answer.offset;
            // Only a request counted as progress moves the silence clock, so a headset repeating
            // one offset still times out.
            if (note_request(answer.offset)) last_progress_ = now;
            // Example: total 1000, request at 1000: delivered, reboot sent, state Rebooting,
            // progress 1000 of 1000.
            if (answer.offset >= total_) {
                image_delivered_ = true;
                QLOG_INFO(kDfuManagerLogTarget, "所有数据上传完成，发送 Reboot 命令");
                send_reboot();
                set_state(DfuState::Rebooting, now);
                update_progress();
                return;
            }
            // A repeat of the last sent offset within DFU_RETRANSMIT_GUARD is dropped; a now
            // earlier than the last send counts as a zero gap and is dropped too.
            if (last_offset_ == answer.offset && last_sent_.has_value()) {
                const auto since = std::max(DfuClock::duration::zero(), now - *last_sent_);
                if (since < DFU_RETRANSMIT_GUARD) {
                    QLOG_DEBUG(kDfuManagerLogTarget, "⏳ Skip retransmit for offset {} (last sent {}ms ago, too fast)",
                               answer.offset, whole_ms(since));
                    return;
                }
            }
            // The chunk is sent for every accepted request; set_state does nothing when the state
            // is already Transferring.
            send_chunk(answer.offset);
            last_offset_ = answer.offset;
            last_sent_ = now;
            set_state(DfuState::Transferring, now);
            update_progress();
            return;
        }
        case qp::OtaState::DOWNLOAD_FINISHED:
            // TransferFinished is set before the reboot is sent, so its time log comes first.
            image_delivered_ = true;
            set_state(DfuState::TransferFinished, now);
            QLOG_INFO(kDfuManagerLogTarget, "发送 Reboot 命令");
            send_reboot();
            return;
        case qp::OtaState::REBOOTING:
            set_state(DfuState::Rebooting, now);
            QLOG_INFO(kDfuManagerLogTarget, "设备正在重启...");
            return;
        case qp::OtaState::REBOOTED:
            // image_delivered_ is set by a request at or past the end, by sending the final chunk,
            // or by DOWNLOAD_FINISHED.
            if (!image_delivered_) {
                QLOG_WARN(kDfuManagerLogTarget, "设备在固件传输完成前重启，DFU 失败");
                fail(now);
                return;
            }
            set_state(DfuState::Success, now);
            QLOG_INFO(kDfuManagerLogTarget, "设备重启完成");
            return;
        case qp::OtaState::ABORT:
            QLOG_WARN(kDfuManagerLogTarget, "OTA状态: {}", static_cast<int>(answer.state));
            fail(now);
            return;
        // Other states leave the update as it is.
        default:
            QLOG_WARN(kDfuManagerLogTarget, "OTA状态: {}", static_cast<int>(answer.state));
            return;
    }
}

DfuClock::time_point DfuManager::silence_deadline() const noexcept {
    // The deadline counts from the last state change or counted request; Rebooting waits the
    // longer reboot time-out.
    return last_progress_ + (state_ == DfuState::Rebooting ? timeouts_.reboot : timeouts_.answer);
}

void DfuManager::check_silence(DfuClock::time_point now) {
    if (finished() || now < silence_deadline()) return;
    const auto limit = state_ == DfuState::Rebooting ? timeouts_.reboot : timeouts_.answer;
    QLOG_WARN(kDfuManagerLogTarget, "设备 {} 秒无应答，DFU 超时，状态: {}",
              std::chrono::duration<double>(limit).count(), dfu_state_name(state_));
    fail(now);
}

void DfuManager::handle_stream_end() {
    if (finished()) return;
    QLOG_WARN(kDfuManagerLogTarget, "DFU 消息流已结束，状态: {}", dfu_state_name(state_));
    fail(DfuClock::now());
}

void DfuManager::handle_lagged(std::uint64_t missed) {
    if (finished()) return;
    QLOG_ERROR(kDfuManagerLogTarget, "解析消息失败: Lagged({})", missed);
    fail(DfuClock::now());
}

// Example with total 1000: requests 0, 180, 360 each count; 180 again does not; then 0 starts a
// new pass and counts while restarts_ is at most DFU_COUNTED_RESTARTS; after that, only an offset
// past the furthest of the whole update counts.
bool DfuManager::note_request(std::uint32_t offset) {
    // Every request at or past the end asks for the same thing: the reboot.
    const std::uint64_t requested = std::min<std::uint64_t>(offset, total_);
    bool progress = false;
    if (!last_requested_) {
        progress = true;
        furthest_in_pass_ = requested;
    } else if (requested < *last_requested_) {
        // A new pass: a few count, so a headset that goes back and forth, or
        // starts again after every pass, cannot hold the update for ever.
        ++restarts_;
        progress = restarts_ <= DFU_COUNTED_RESTARTS;
        furthest_in_pass_ = requested;
    } else if (restarts_ <= DFU_COUNTED_RESTARTS) {
        // Within a counted pass, only an offset beyond the pass's furthest so far counts.
        progress = requested > furthest_in_pass_;
    } else {
        progress = requested > furthest_in_update_;
    }
    furthest_in_pass_ = std::max(furthest_in_pass_, requested);
    furthest_in_update_ = std::max(furthest_in_update_, requested);
    last_requested_ = requested;
    return progress;
}

void DfuManager::fail(DfuClock::time_point now) { set_state(DfuState::Error, now); }

void DfuManager::set_state(DfuState next, DfuClock::time_point now) {
    const DfuState previous = state_;
    if (previous == next) return;
    // The flag is written before the callback runs, and the callback runs before state_ changes.
    if (mcu_mode_) MCU_DFU_IN_PROGRESS.store(keeps_link_waiting(next) ? 1 : 0, std::memory_order_relaxed);
    if (auto callback = dfu_state_callback()) callback(next);
    state_ = next;
    // Every state change restarts the silence clock.
    last_progress_ = now;
    QLOG_DEBUG(kDfuManagerLogTarget, "DFU 状态从 {} 变更为 {}", dfu_state_name(previous), dfu_state_name(next));
    if (next == DfuState::TransferFinished && report_transfer_time_) {
        const auto elapsed = std::max(DfuClock::duration::zero(), now - started_);
        QLOG_INFO(kDfuManagerLogTarget, "DFU 传输完成！");
        QLOG_INFO(kDfuManagerLogTarget, "DFU 总耗时: {:.1f} 秒",
                  static_cast<float>(std::chrono::duration<double>(elapsed).count()));
    }
}

void DfuManager::update_progress() {
    if (mcu_mode_) {
        QLOG_DEBUG(kDfuManagerLogTarget, "MCU DFU更新进度: {}/{}", uploaded_, total_);
    } else {
        QLOG_DEBUG(kDfuManagerLogTarget, "BLE DFU更新进度: {}/{}", uploaded_, total_);
    }
    if (auto callback = dfu_progress_callback()) callback(make_dfu_progress(uploaded_, total_));
}

void DfuManager::send_chunk(std::uint32_t offset) {
    // Example, BLE mode with 1000 bytes: offset 900 sends 100 bytes marked finished and marks the
    // image delivered.
    const ImageChunk chunk = image_chunk_at(image_, offset, dfu_chunk_size(mcu_mode_));
    if (chunk.finished) image_delivered_ = true;
    qp::OtaConfig config;
    // The chunk's bytes are copied into the message here.
    config.ota_data = qp::OtaData{chunk.offset, {chunk.data.begin(), chunk.data.end()}, chunk.finished};
    send_ota(std::move(config));
}

void DfuManager::send_reboot() {
    qp::OtaConfig config;
    config.cmd = qp::OtaCmd::OTA_REBOOT;
    send_ota(std::move(config));
}

void DfuManager::send_ota(qp::OtaConfig config) {
    // Each frame gets a fresh msg_id, in the MCU or BLE envelope depending on the mode.
    auto encoded = [&] {
        if (mcu_mode_) {
            qp::AppMain envelope;
            envelope.msg_id = proto::next_msg_id();
            envelope.ota_cfg = std::move(config);
            return proto::encode_app_to_mcu(std::move(envelope));
        }
        qp::AppBle envelope;
        envelope.msg_id = proto::next_msg_id();
        envelope.ota_cfg = std::move(config);
        return proto::encode_app_to_ble(std::move(envelope));
    }();
    // A frame of at most one chunk always fits; a failure would be the encoder's
    // own fault and is logged by it. The headset repeats its request then.
    if (encoded.has_value()) sender_(std::move(encoded.value().frame));
}

}  // namespace quelt::dfu
