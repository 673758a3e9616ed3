#include "quelt/leadoff_switch_sender.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "hv_ble_core/runtime.h"
#include "proto/quelt/quelt_msg_builder.h"

namespace quelt::quelt {
namespace {

// One chip switch: the lead-off pair, written in the turn taken for it.
asio::awaitable<void> switch_task(utils::TcpClientHandle client, async::TicketMutex::Ticket place, proto::Frame pair,
                                  LeadoffSwitchFailure report) {
    std::optional<std::string> failure;
    // Only a standard exception is a failure of the switch; anything else, the
    // forced unwind included, goes on to the task's own fault boundary.
    try {
        // The pair starts lead-off data on the next chip.
        auto sent = co_await utils::send_frame_body(std::move(client), std::move(place), std::move(pair),
                                                    utils::StartsData::Yes);
        if (!sent) failure = sent.error().message();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure && report) report(*failure);
}

}  // namespace

LeadoffSwitchCallback tcp_leadoff_switch_sender(utils::TcpClientHandle client, LeadoffSwitchFailure report) {
    return [client = std::move(client), report = std::move(report)](std::uint8_t chip, std::uint8_t freq,
                                                                    std::uint8_t current) {
        // The place and the ids are taken now, before the pipeline goes on: a
        // task that took them when it starts could be overtaken by a command
        // requested in between.
        async::TicketMutex::Ticket place = client->lock.take_ticket();
        proto::EncodeResult pair = proto::encode_leadoff_check_start(chip, freq, current);
        // A few bytes of envelope: a frame error would be a fault of ours (the
        // pipeline logs what the switch throws; the place is given up).
        if (!pair) throw std::logic_error(pair.error().message());
        auto body = [client, place = std::move(place), frame = std::move(pair->frame), report]() mutable {
            return switch_task(client, std::move(place), std::move(frame), report);
        };
        hv_ble_core::runtime::spawn(std::move(body));
    };
}

}  // namespace quelt::quelt
