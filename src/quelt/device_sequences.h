#pragma once
// The headset's multi-frame EEG sequences over a TCP link: a configuration
// written in its turn, the configuration change while streaming ("stop, wait
// 150 ms, configure, wait, start") and the start of a stream (connect, EEG
// configuration when asked for, EEG start, IMU configuration, IMU start).
//
// Each sequence has a call-time half, which takes the place in the client's
// FIFO lock (and the id where the frame is built then), and a body coroutine
// that takes that place's ticket and holds the guard from its first frame to
// its last, pauses included. Ordering and threading as in device_commands.h.

#include <cstdint>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "proto/msg_parser.h"
#include "quelt/device_commands.h"
#include "quelt/device_settings.h"
#include "utils/tcp_client.h"

namespace quelt::quelt {

// A configuration framed and placed at call time, with the rate it sets.
struct PlacedEegConfiguration {
    PlacedCommand command;
    EegSampleRate freq;
};

PlacedEegConfiguration place_eeg_configuration(const utils::TcpClientHandle& client, const EegConfig& config);

// Writes the configuration in its turn and records its rate as the stream's;
// resolves to its id.
asio::awaitable<CommandResult<std::uint32_t>> set_eeg_config_body(utils::TcpClientHandle client,
                                                                  PlacedEegConfiguration configuration);

// Pause, apply, resume, in the turn of `place` (place_sequence): EEG off, wait
// EEG_CONFIG_PAUSE, `config`, wait, EEG on. Resolves to the last frame's id.
asio::awaitable<CommandResult<std::uint32_t>> update_eeg_config_body(utils::TcpClientHandle client,
                                                                     async::TicketMutex::Ticket place,
                                                                     EegConfig config);

// In the turn of `place`: the receive task feeding `parser` (subscribed before
// the connection exists, so no chunk is missed) and the connection. Then, in a
// new turn held to the end: the EEG configuration (the given values filled in
// with the defaults) only when any value was given, followed by
// EEG_CONFIG_PAUSE; EEG on; the IMU at STREAM_START_IMU_SAMPLE_RATE, wait
// IMU_CONFIG_PAUSE; IMU on. Resolves to the EEG start's id.
asio::awaitable<CommandResult<std::uint32_t>> start_stream_body(utils::TcpClientHandle client,
                                                                async::TicketMutex::Ticket place,
                                                                proto::MessageParser parser, PartialEegConfig config);

}  // namespace quelt::quelt
