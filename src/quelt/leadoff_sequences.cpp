/*
 * Builds the headset's lead-off command sequences on a TCP link: installing the pipeline's check
 * with a switch that writes each next chip's lead-off pair, placing the first chip's pair at call
 * time, and two coroutine bodies that move between impedance mode and normal EEG. Each body first
 * waits for its ticket's turn in the client's FIFO lock and holds the guard through every write
 * and pause, so no other command is written between its steps. A failed write ends a body early
 * with that write's error; a pair that cannot be encoded throws std::logic_error.
 */
#include "quelt/leadoff_sequences.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "proto/quelt/quelt_msg_builder.h"
#include "quelt/leadoff.h"
#include "quelt/leadoff_switch_sender.h"

namespace quelt::quelt {
namespace {

using async::TicketMutex;

// The QueltClient module's log target: a failed switch is reported as that
// class's, wherever the code that sends it lives.
constexpr std::string_view kClientTarget = "quelt_sdk::python::quelt::py_tcp_client";

// The switch the pipeline calls after each window in loop mode.
LeadoffSwitchCallback polling_closure(utils::TcpClientHandle client) {
    return tcp_leadoff_switch_sender(std::move(client), [](const std::string& error_text) {
        QLOG_ERROR(kClientTarget, "Failed to send switch_and_start_leadoff_check command in multi-chip polling: {}",
                   error_text);
    });
}

}  // namespace

void install_leadoff_check(const utils::TcpClientHandle& client, bool loop_check, LeadOffSettings settings) {
    // The check is reset (chip 1, zero impedances, empty buffers) before the switch is replaced;
    // these are separate locked steps, one after the other.
    configure_leadoff_check(loop_check, code_of(settings.freq), code_of(settings.current));
    set_leadoff_switch_callback(polling_closure(client));
}

PlacedCommand place_leadoff_check_start(const utils::TcpClientHandle& client, LeadOffSettings settings) {
    // Always the first chip, matching the pipeline's cycle, which configure_leadoff_check starts
    // at chip 1.
    return place_leadoff_pair(client, FIRST_LEADOFF_CHIP, settings);
}

// Envelopes are built into locals before their co_await (see device_sequences.cpp).
asio::awaitable<CommandResult<std::uint32_t>> enable_impedance_mode_body(utils::TcpClientHandle client,
                                                                         TicketMutex::Ticket place,
                                                                         LeadOffSettings settings) {
    // The place was taken at call time; acquiring waits for the commands placed before it, and the
    // guard keeps the link until the body returns.
    TicketMutex::Guard guard = co_await place.acquire();
    utils::TcpClient& link = client->client;
    qp::AppMain stop = stop_message();
    auto stopped = co_await write_command(link, std::move(stop), CommandStep::EegStop);
    // A failed stop returns its error as is, and no lead-off pair is sent.
    if (!stopped) co_return stopped;
    co_await pause(EEG_CONFIG_PAUSE);
    // The pair's message ids are taken here, inside the turn, when it is encoded.
    proto::EncodeResult pair = proto::encode_leadoff_check_start(
        code_of(FIRST_LEADOFF_CHIP), code_of(settings.freq), code_of(settings.current));
    // A few bytes of envelope: a frame error would be a fault of ours.
    if (!pair) throw std::logic_error(pair.error().message());
    auto written =
        co_await write_frame(link, std::move(pair->frame), CommandStep::ImpedanceStart, utils::StartsData::Yes);
    // Only the frame write's error is carried over; on success the body resolves to pair->msg_id
    // instead.
    if (!written) co_return base::unexpected(std::move(written).error());
    co_return pair->msg_id;
}

asio::awaitable<CommandResult<std::uint32_t>> normal_eeg_mode_body(utils::TcpClientHandle client,
                                                                   TicketMutex::Ticket place,
                                                                   std::optional<EegConfig> config) {
    TicketMutex::Guard guard = co_await place.acquire();
    utils::TcpClient& link = client->client;
    qp::AppMain stop = stop_message();
    auto stopped = co_await write_command(link, std::move(stop), CommandStep::ImpedanceStop);
    if (!stopped) co_return stopped;
    co_await pause(EEG_CONFIG_PAUSE);
    // Without a config, only the stop, one wait and the start are written.
    if (config) {
        auto configured = co_await write_eeg_configuration(link, *config);
        if (!configured) co_return configured;
        co_await pause(EEG_CONFIG_PAUSE);
    }
    qp::AppMain start = start_message();
    // The EEG start's result, id or error, is the body's result.
    co_return co_await write_command(link, std::move(start), CommandStep::EegStart);
}

}  // namespace quelt::quelt
