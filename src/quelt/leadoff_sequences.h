#pragma once
// The headset's lead-off commands over a TCP link: the start of a lead-off
// check, the impedance mode (EEG off, wait, the lead-off pair for the first
// chip) and the way back to normal EEG (acquisition off, wait, optionally a
// configuration and a wait, EEG on), and the installation of the check that
// the pipeline cycles through chip by chip.
//
// Call-time halves and bodies as in device_sequences.h; ordering and threading
// as in device_commands.h.

#include <cstdint>
#include <optional>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "quelt/device_commands.h"
#include "quelt/device_settings.h"
#include "utils/tcp_client.h"

namespace quelt::quelt {

// Configures the pipeline's check (`loop_check`, `settings`, from the first
// chip) and installs the switch that, in loop mode, moves `client`'s headset
// from chip to chip. A switch whose pair cannot be written is logged as
// "Failed to send switch_and_start_leadoff_check command in multi-chip
// polling: {}" (error, the QueltClient's target). Call before placing the
// sequence's first frame.
void install_leadoff_check(const utils::TcpClientHandle& client, bool loop_check, LeadOffSettings settings);

// The lead-off pair of the first chip, placed at call time; written with
// send_placed, it resolves to the pair's second id.
PlacedCommand place_leadoff_check_start(const utils::TcpClientHandle& client, LeadOffSettings settings);

// In the turn of `place` (place_sequence): EEG off, wait EEG_CONFIG_PAUSE, the
// lead-off pair of the first chip (its ids taken then). Resolves to the
// pair's second id.
asio::awaitable<CommandResult<std::uint32_t>> enable_impedance_mode_body(utils::TcpClientHandle client,
                                                                         async::TicketMutex::Ticket place,
                                                                         LeadOffSettings settings);

// In the turn of `place`: acquisition off, wait EEG_CONFIG_PAUSE, then, when
// `config` is given, that configuration and another wait, then EEG on.
// Resolves to the EEG start's id.
asio::awaitable<CommandResult<std::uint32_t>> normal_eeg_mode_body(utils::TcpClientHandle client,
                                                                   async::TicketMutex::Ticket place,
                                                                   std::optional<EegConfig> config);

}  // namespace quelt::quelt
