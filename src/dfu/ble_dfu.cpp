#include "dfu/ble_dfu.h"

#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ble/notification_tap.h"
#include "ble/peripheral_id.h"
#include "ble/slots.h"
#include "ble/write_value.h"
#include "dfu/dfu_manager.h"
#include "dfu/dfu_run.h"
#include "dfu/update_guard.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"
#include "proto/msg_parser.h"

namespace quelt::dfu {

namespace {

// Each frame is its own write task; its place in the peripheral's write line is
// taken before the sender returns, so frames leave in the order sent.
DfuFrameSender ble_dfu_send_closure(std::string device_id) {
    return [device_id = std::move(device_id)](std::vector<std::uint8_t> frame) {
        ble::ble_dfu_write_task(device_id, std::move(frame));
    };
}

// Runs on the notification task. The parser logs what it cannot decode; those
// records are written once its lock is released.
void feed_ble_message_parser(std::span<const std::uint8_t> value) {
    proto::LockedMessageParser& shared = proto::ble_message_parser();
    log::RecordHold hold;
    std::lock_guard lock(shared.mutex);
    shared.parser.receive_data(value);
}

// The peripheral is no longer connected (or no adapter is left to reach it).
DfuLinkCheck ble_link_check(std::string device_id) {
    return [device_id = std::move(device_id)]() -> asio::awaitable<bool> {
        std::optional<bluez::Adapter> adapter = ble::central_adapter();
        std::optional<bluez::PeripheralId> id = ble::peripheral_id_from_text(device_id);
        if (!adapter || !id) co_return true;
        auto peripheral = adapter->peripheral(*id);
        if (!peripheral) co_return true;
        std::optional<bluez::PeripheralProperties> props = peripheral->properties();
        co_return !props || !props->connected;
    };
}

proto::MessageReceiver subscribe_ble_message_parser() {
    proto::LockedMessageParser& shared = proto::ble_message_parser();
    std::lock_guard lock(shared.mutex);
    return shared.parser.subscribe();
}

}  // namespace

asio::awaitable<base::Expected<void, BleDfuError>> ble_start_dfu_body(std::string device_id, std::string ota_path) {
    // Before the guard, as over TCP: a FIFO's open would hold it waiting for a writer.
    if (auto refusal = dfu_file_kind_refusal(ota_path)) {
        co_return base::unexpected(BleDfuError{BleDfuError::Kind::Load, std::move(*refusal)});
    }
    DfuUpdateGuard guard = DfuUpdateGuard::try_acquire();
    if (!guard) co_return base::unexpected(BleDfuError{BleDfuError::Kind::Run, "DFU already in progress"});

    auto load = [path = std::move(ota_path)] { return load_dfu_file(path); };
    auto image = co_await hv_ble_core::runtime::spawn_blocking(std::move(load));
    if (!image.has_value()) co_return base::unexpected(BleDfuError{BleDfuError::Kind::Load, std::move(image).error()});

    DfuManager manager(false, ble_dfu_send_closure(device_id));
    // Subscribed before the tap is installed and before the start request goes
    // out, so that no answer can pass unseen.
    proto::MessageReceiver messages = subscribe_ble_message_parser();
    ble::NotificationTap tap(device_id, feed_ble_message_parser);
    auto result =
        co_await dfu_run_loop(manager, std::move(image).value(), std::move(messages), ble_link_check(device_id));
    if (!result.has_value()) co_return base::unexpected(BleDfuError{BleDfuError::Kind::Run, std::move(result).error()});
    co_return base::Expected<void, BleDfuError>();
}

}  // namespace quelt::dfu
