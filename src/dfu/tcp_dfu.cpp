/*
 * Starts an MCU-mode update over a TCP client. tcp_start_dfu_body checks the path and takes the
 * one-update guard. It then waits for its turn on the client lock, checks the connection and loads
 * the image on a blocking thread. Next it builds a publish-only parser fed from the client's
 * chunks and spawns tcp_dfu_task detached. That task runs a receive task beside dfu_run_loop. When
 * the loop returns, it destroys the manager, aborts the receiver and releases the guard, in that
 * order.
 */
#include "dfu/tcp_dfu.h"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "dfu/dfu_manager.h"
#include "dfu/dfu_run.h"
#include "dfu/update_guard.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"
#include "proto/msg_parser.h"

namespace quelt::dfu {

namespace {

constexpr std::string_view kTcpTarget = "quelt_sdk::utils::tcp_client";

// A positive test duration replaces the default; zero or a negative value keeps 60 s for answers
// and 120 s for reboots.
DfuTimeouts timeouts_of(const utils::LockedTcpClient& client) {
    DfuTimeouts timeouts;
    if (client.dfu_answer_timeout_for_tests > DfuClock::duration::zero()) {
        timeouts.answer = client.dfu_answer_timeout_for_tests;
    }
    if (client.dfu_reboot_timeout_for_tests > DfuClock::duration::zero()) {
        timeouts.reboot = client.dfu_reboot_timeout_for_tests;
    }
    return timeouts;
}

// The update after its start: the run loop, with the receive task that feeds
// the update's parser alongside it and stopped when the run ends.
// The headset closed the link, a read failed or the program disconnected: no
// answer can come any more. Asked in the client's turn, like its commands.
DfuLinkCheck link_check(utils::TcpClientHandle client) {
    // Queues for the client's lock like any command, then asks connection_lost while the turn is
    // held.
    return [client = std::move(client)]() -> asio::awaitable<bool> {
        auto place = client->lock.take_ticket();
        auto turn = co_await place.acquire();
        co_return co_await client->client.connection_lost();
    };
}

asio::awaitable<void> tcp_dfu_task(std::shared_ptr<DfuUpdateGuard> guard, FirmwareImage image,
                                   DfuFrameSender sender, DfuLinkCheck link_lost, DfuTimeouts timeouts,
                                   proto::MessageReceiver messages, utils::TcpChunkReceiver chunks,
                                   std::shared_ptr<utils::AsyncLockedMessageParser> parser) {
    auto receive = [chunks = std::move(chunks), parser = std::move(parser)]() mutable {
        return utils::tcp_dfu_receive_task(std::move(chunks), std::move(parser));
    };
    auto receiver_task = hv_ble_core::runtime::spawn_with_handle(std::move(receive));
    {
        // Scoped so the manager is destroyed before the receiver stops and the guard is released.
        DfuManager manager(true, std::move(sender), timeouts);
        auto result = co_await dfu_run_loop(manager, std::move(image), std::move(messages), std::move(link_lost));
        // Only logged: the caller of tcp_start_dfu_body has already received success.
        if (!result.has_value()) QLOG_ERROR(kTcpTarget, "Failed to start TCP DFU: {}", result.error());
    }
    receiver_task.abort();
    // Released last, so a new update cannot start while this one's manager or receiver still
    // exists.
    guard->release();
}

}  // namespace

asio::awaitable<base::Expected<void, std::string>> tcp_start_dfu_body(utils::TcpClientHandle client,
                                                                      async::TicketMutex::Ticket place,
                                                                      std::string ota_path) {
    // A path that cannot hold an image is refused before the guard is taken: a
    // FIFO would otherwise hold the guard while its open waits for a writer.
    if (auto refusal = dfu_file_kind_refusal(ota_path)) co_return base::unexpected(std::move(*refusal));
    // Taken before waiting for the client's turn, so a second update is refused without queuing on
    // the lock.
    auto guard = std::make_shared<DfuUpdateGuard>(DfuUpdateGuard::try_acquire());
    if (!guard->held()) co_return base::unexpected(std::string("DFU already in progress"));
    // The turn is held until the body returns, covering the connection check, the load and the
    // subscriptions.
    auto turn = co_await place.acquire();
    if (!co_await client->client.connected()) co_return base::unexpected(std::string("No active connection"));

    std::error_code error;
    (void)std::filesystem::status(ota_path, error);
    // The error_code overloads do not throw; any error while querying the path is reported as a
    // missing file.
    if (error || !std::filesystem::exists(ota_path, error)) {
        co_return base::unexpected("OTA file does not exist: " + ota_path);
    }
    auto load = [path = ota_path] { return load_dfu_file(path); };
    // load_dfu_file does blocking file I/O, so it runs off the event loop.
    auto image = co_await hv_ble_core::runtime::spawn_blocking(std::move(load));
    if (!image.has_value()) co_return base::unexpected(std::move(image).error());

    proto::MessageParser parser(client->client.address_text(), proto::MsgType::Quelt);
    // The client's own receive task already hands every message to the signal pipeline; this
    // parser only publishes to its subscribers.
    parser.set_publish_only(true);
    // Subscribed before the task is spawned and the start request is sent, so no answer can be
    // missed.
    proto::MessageReceiver messages = parser.subscribe();
    QLOG_DEBUG(kTcpTarget, "tcp data stream subscribe");
    utils::TcpChunkReceiver chunks = client->client.subscribe();
    auto shared_parser = std::make_shared<utils::AsyncLockedMessageParser>(std::move(parser));

    QLOG_INFO(kTcpTarget, "Starting TCP DFU...");
    auto task = [guard, image = std::move(image).value(), sender = DfuFrameSender(utils::tcp_send_closure(client)),
                 link_lost = link_check(client), timeouts = timeouts_of(*client), messages = std::move(messages),
                 chunks = std::move(chunks), shared_parser]() mutable {
        return tcp_dfu_task(guard, std::move(image), std::move(sender), std::move(link_lost), timeouts,
                            std::move(messages), std::move(chunks), std::move(shared_parser));
    };
    // Detached: the body reports success as soon as the update is under way, and the task reports
    // the outcome only through logs and callbacks.
    hv_ble_core::runtime::spawn(std::move(task));
    co_return base::Expected<void, std::string>();
}

}  // namespace quelt::dfu
