/*
 * Runs the headset's EEG command sequences as coroutines that first acquire a FIFO ticket taken
 * earlier at call time. Each then writes its frames through the device_commands writers while
 * holding the guard. set_eeg_config_body writes a frame built and numbered at placing time.
 * update_eeg_config_body and start_stream_body draw each id as they write. A failed step ends its
 * sequence at once with that step's error, and later frames are not sent.
 */
#include "quelt/device_sequences.h"

#include <utility>

namespace quelt::quelt {

using async::TicketMutex;

// The rate travels beside the already framed command because the body cannot read it back from the
// encoded bytes.
PlacedEegConfiguration place_eeg_configuration(const utils::TcpClientHandle& client, const EegConfig& config) {
    return PlacedEegConfiguration{place_command(client, configuration_message(config)), config.freq};
}

asio::awaitable<CommandResult<std::uint32_t>> set_eeg_config_body(utils::TcpClientHandle client,
                                                                  PlacedEegConfiguration configuration) {
    PlacedCommand& command = configuration.command;
    // This waits for the turn taken at placing time. The guard lasts until the coroutine returns.
    TicketMutex::Guard guard = co_await command.place.acquire();
    auto written = co_await write_frame(client->client, std::move(command.frame), CommandStep::EegConfiguration,
                                        command.starts_data);
    if (!written) co_return base::unexpected(std::move(written).error());
    // The rate is recorded only after a successful write, from the freq kept at placing time.
    note_eeg_sample_rate(client->client, configuration.freq);
    co_return command.msg_id;
}

// Each envelope is built into a local before its co_await: g++ 12 miscompiles
// objects with non-trivial members created inside a co_await expression.
asio::awaitable<CommandResult<std::uint32_t>> update_eeg_config_body(utils::TcpClientHandle client,
                                                                     TicketMutex::Ticket place, EegConfig config) {
    // One guard covers the stop, both pauses, the configuration and the resume, so no other
    // command lands between them.
    TicketMutex::Guard guard = co_await place.acquire();
    utils::TcpClient& link = client->client;
    qp::AppMain stop = stop_message();
    auto stopped = co_await write_command(link, std::move(stop), CommandStep::EegStop);
    if (!stopped) co_return base::unexpected(std::move(stopped).error());
    co_await pause(EEG_CONFIG_PAUSE);
    // write_eeg_configuration also records the new rate when the write succeeds.
    auto configured = co_await write_eeg_configuration(link, config);
    if (!configured) co_return base::unexpected(std::move(configured).error());
    co_await pause(EEG_CONFIG_PAUSE);
    qp::AppMain start = start_message();
    // The result is the resume frame's id or its failure.
    co_return co_await write_command(link, std::move(start), CommandStep::EegResume);
}

asio::awaitable<CommandResult<std::uint32_t>> start_stream_body(utils::TcpClientHandle client,
                                                                TicketMutex::Ticket place,
                                                                proto::MessageParser parser, PartialEegConfig config) {
    {
        // The receive task subscribes before the connection exists: no chunk is missed.
        TicketMutex::Guard guard = co_await place.acquire();
        client->client.start_listen(std::move(parser));
        auto connected = co_await client->client.connect();
        // A failed connect is reported under the Connect step. Leaving the block drops the first
        // guard before the second lock is awaited.
        if (!connected) co_return base::unexpected(CommandError{CommandStep::Connect, connected.error().message()});
    }
    // Held through the whole command sequence, pauses included.
    TicketMutex::Guard guard = co_await client->lock.lock();
    utils::TcpClient& link = client->client;
    // When no value was given, neither a configuration nor its pause is sent. Given only a gain,
    // fill_in yields SR_250Hz, that gain and NORMAL.
    if (config.any()) {
        auto configured = co_await write_eeg_configuration(link, config.fill_in());
        if (!configured) co_return base::unexpected(std::move(configured).error());
        co_await pause(EEG_CONFIG_PAUSE);
    }
    qp::AppMain start = start_message();
    auto started = co_await write_command(link, std::move(start), CommandStep::EegStart);
    // A failed EEG start returns at once, and neither IMU frame is sent.
    if (!started) co_return started;
    qp::AppMain imu_configuration = imu_configuration_message(STREAM_START_IMU_SAMPLE_RATE);
    auto imu_configured = co_await write_command(link, std::move(imu_configuration), CommandStep::ImuConfiguration);
    if (!imu_configured) co_return imu_configured;
    co_await pause(IMU_CONFIG_PAUSE);
    qp::AppMain imu_start = imu_start_message();
    auto imu_started = co_await write_command(link, std::move(imu_start), CommandStep::ImuStart);
    if (!imu_started) co_return imu_started;
    // The EEG start's id is returned, not either IMU frame's.
    co_return started;
}

}  // namespace quelt::quelt
