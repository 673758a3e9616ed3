/*
 * Routes each decoded device message into the signal pipeline: battery levels to a native hook,
 * IMU and EEG data to their handlers, lead-off data to the impedance cycle, and whatever route
 * keeps goes as full JSON with the device id to the message dispatcher. route decides by message
 * kind and returns whether dispatch follows. Both entry points run their work inside a fault
 * boundary that only logs, so a throwing handler never reaches the parser's frame loop. The
 * battery hook sits in one process-wide slot behind a reader-writer lock.
 */
#include "quelt/message_handler.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "async/fault_boundary.h"
#include "base/frame_path.h"
#include "base/no_destructor.h"
#include "log/log.h"
#include "proto/json.h"
#include "quelt/data_callbacks.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_config.h"
#include "quelt/eeg_path.h"
#include "quelt/imu.h"
#include "quelt/leadoff.h"

namespace quelt::quelt {
namespace {

namespace qp = generated::quelt_proto;
using proto::JsonForm;
using proto::ProtoMessage;

// bat_level arrives as 32 bits and only the low byte is passed on: 300 is reported as 44.
constexpr std::uint32_t kBatteryLevelMask = 0xFF;

struct BatteryHookSlot {
    std::shared_mutex mutex;
    DeviceBatteryCallback hook = nullptr;
};

BatteryHookSlot& DEVICE_BATTERY_CALLBACK() {
    static auto& slot = base::no_destructor<BatteryHookSlot>();
    return slot;
}

void report_battery_level(std::uint32_t bat_level) {
    // The hook is copied out under the shared lock and called after it is let go, so a hook that
    // calls set_device_battery_callback does not deadlock.
    DeviceBatteryCallback hook = nullptr;
    {
        BatteryHookSlot& slot = DEVICE_BATTERY_CALLBACK();
        std::shared_lock lock(slot.mutex);
        hook = slot.hook;
    }
    if (hook != nullptr) hook(static_cast<std::uint8_t>(bat_level & kBatteryLevelMask));
}

void dispatch(std::string device_id, const ProtoMessage& message) {
    const std::string json = proto::to_json_or_empty(message, JsonForm::Full);
    MESSAGE_DISPATCHER().send(MessageText{std::move(device_id), async::RecycledString(json.data(), json.size())});
}

// Returns whether the message goes on to the "message" dispatcher.
bool route_mcu_message(const qp::MainApp& main) {
    // A firmware-update answer is neither dispatched nor looked at further, so hardware info in
    // the same message is not reported.
    if (main.ota_resp) return false;
    // The battery level is reported before the EEG and IMU branches, whatever else the message
    // carries.
    if (main.hw_info) report_battery_level(main.hw_info->bat_level);
    if (!main.eeg) {
        // Neither EEG nor IMU: the message is dispatched as is.
        if (!main.imu) return true;
        if (!main.imu->data) {
            QLOG_DEBUG(kDataLogTarget, "ImuAcqResponse, {}", proto::to_json_or_empty(*main.imu, JsonForm::Log));
            return true;
        }
        // IMU samples are consumed here and not dispatched, while an IMU answer without data is
        // logged and dispatched.
        handle_imu_data(*main.imu->data);
        return false;
    }
    const qp::EegAcqResponse& eeg = *main.eeg;
    // A configuration is applied even when the same response also carries data.
    if (eeg.config) apply_eeg_config(*eeg.config);
    if (!eeg.data) {
        QLOG_DEBUG(kDataLogTarget, "EegAcqResponse, {}", proto::to_json_or_empty(eeg, JsonForm::Log));
        return true;
    }
    // Lead-off frames feed the impedance cycle and are still dispatched, unlike plain EEG data,
    // which handle_eeg_data consumes.
    if (eeg.data->lead_off_chip != 0) {
        handle_leadoff_data(*eeg.data);
        return true;
    }
    handle_eeg_data(*eeg.data);
    return false;
}

bool route(const ProtoMessage& message) {
    switch (message.kind()) {
        case ProtoMessage::Kind::Mcu2App:
            return route_mcu_message(*message.mcu2app());
        case ProtoMessage::Kind::Ble2App: {
            const qp::BleApp& ble = *message.ble2app();
            if (ble.ota_resp) return false;
            QLOG_DEBUG(kDataLogTarget, "Ble2App message: {}", proto::to_json_or_empty(ble, JsonForm::Log));
            return true;
        }
        case ProtoMessage::Kind::App2Ble:
        case ProtoMessage::Kind::App2Mcu:
            QLOG_DEBUG(kDataLogTarget, "Received message: {}", proto::to_json_or_empty(message, JsonForm::Log));
            return true;
    }
    // Reached only for a kind outside the listed cases; such a message is dispatched.
    return true;
}

void report_handling_failure(const std::exception* error) {
    if (error != nullptr) {
        QLOG_ERROR(kDataLogTarget, "failed to handle a device message: {}", error->what());
    } else {
        QLOG_ERROR(kDataLogTarget, "failed to handle a device message");
    }
}

}  // namespace

void handle_device_message(std::string device_id, const ProtoMessage& message) {
    // The parser's frame loop must go on whatever happens here.
    async::run_at_fault_boundary(
        [&] {
            // route runs first, so the handlers see a message before the dispatcher's consumers;
            // device_id is moved only when dispatching.
            if (route(message)) dispatch(std::move(device_id), message);
        },
        report_handling_failure);
}

QUELT_FRAME_PATH void handle_eeg_frame(const proto::EegFrameView& frame) {
    // The frame's stated freq and gain codes travel with the samples into the EEG path.
    async::run_at_fault_boundary([&] { handle_eeg_samples(frame.view(), StatedEegCodes{frame.freq, frame.gain}); },
                                 report_handling_failure);
}

void set_device_battery_callback(DeviceBatteryCallback callback) {
    BatteryHookSlot& slot = DEVICE_BATTERY_CALLBACK();
    std::unique_lock lock(slot.mutex);
    // nullptr empties the slot; the exclusive lock waits out any reader copying the hook.
    slot.hook = callback;
}

}  // namespace quelt::quelt
