#include "quelt/leadoff_switch_sender.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <cxxabi.h>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "hv_ble_core/runtime.h"
#include "proto/quelt/quelt_msg_builder.h"

namespace quelt::quelt {
namespace {

// One chip switch: the lead-off pair for `chip`, written in the client's turn.
asio::awaitable<void> switch_task(utils::TcpClientHandle client, std::uint8_t chip, std::uint8_t freq,
                                  std::uint8_t current, LeadoffSwitchFailure report) {
    std::optional<std::string> failure;
    try {
        async::TicketMutex::Ticket place = client->lock.take_ticket();
        proto::EncodeResult pair = proto::encode_leadoff_check_start(chip, freq, current);
        if (!pair) throw std::logic_error(pair.error().message());
        auto sent = co_await utils::send_frame_body(std::move(client), std::move(place), std::move(pair->frame));
        if (!sent) failure = sent.error().message();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure && report) report(*failure);
}

}  // namespace

LeadoffSwitchCallback tcp_leadoff_switch_sender(utils::TcpClientHandle client, LeadoffSwitchFailure report) {
    return [client = std::move(client), report = std::move(report)](std::uint8_t chip, std::uint8_t freq,
                                                                    std::uint8_t current) {
        auto body = [client, report, chip, freq, current]() {
            return switch_task(client, chip, freq, current, report);
        };
        hv_ble_core::runtime::spawn(std::move(body));
    };
}

}  // namespace quelt::quelt
