/*
 * Builds the headset's command envelopes, frames each with a fresh message id, and writes it over
 * a TCP client. Link errors come back as a CommandError that names the failed step. The envelope
 * builders fill only the eeg or imu sub-request, or one top-level request flag, and leave msg_id
 * unset. The placing functions take a ticket in the client's FIFO lock before drawing the id, so
 * ids follow ticket order. The writers either wait for that ticket or assume the caller already
 * holds the guard. A frame that turns acquisition on is written only after the link resumes
 * reading, and a successful EEG configuration also records its rate.
 */
#include "quelt/device_commands.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "proto/quelt/quelt_msg_builder.h"
#include "quelt/buffer_settings.h"
#include "quelt/stream_rate.h"

namespace quelt::quelt {
namespace {

// "{}" is the link's error text.
const char* failure_format(CommandStep step) {
    // Each enumerator has its own case. Control falls past the switch only for a step value
    // outside the enumerators, which gets the generic send text.
    switch (step) {
        case CommandStep::SendCommand: return "Failed to send command to TCP server: {}";
        case CommandStep::Connect: return "Failed to connect to TCP server: {}";
        case CommandStep::EegConfiguration: return "Failed to send EEG configuration: {}";
        case CommandStep::EegStart: return "Failed to start EEG stream: {}";
        case CommandStep::EegStop: return "Failed to stop EEG stream: {}";
        case CommandStep::EegResume: return "Failed to resume EEG stream: {}";
        case CommandStep::ImpedanceStart: return "Failed to start impedance detection: {}";
        case CommandStep::ImpedanceStop: return "Failed to stop impedance detection: {}";
        case CommandStep::ImuConfiguration: return "Failed to send default IMU configuration: {}";
        case CommandStep::ImuStart: return "Failed to start IMU stream: {}";
        case CommandStep::GyroCorrection: return "Failed to send gyro calibration correction: {}";
        case CommandStep::GyroCalibratedOutput: return "Failed to switch gyro to calibrated output: {}";
        case CommandStep::MagCorrection: return "Failed to send mag calibration correction: {}";
        case CommandStep::MagCalibratedOutput: return "Failed to switch mag to calibrated output: {}";
        case CommandStep::MagCalibrationMatrix: return "Failed to send advanced mag calibration matrix: {}";
    }
    return "Failed to send command to TCP server: {}";
}

// Our envelopes are a few bytes long: a frame error would be a fault of ours.
proto::EncodedCommand encode(qp::AppMain envelope) {
    // The envelope already carries its msg_id. The encoder only frames it, and a framing error
    // surfaces as std::logic_error with the encoder's message.
    proto::EncodeResult encoded = proto::encode_app_to_mcu(std::move(envelope));
    if (!encoded) throw std::logic_error(encoded.error().message());
    return std::move(encoded).value();
}

// Only the link error's text is kept, so the CommandError outlives the IoError.
CommandError failure(CommandStep step, const utils::IoError& error) { return CommandError{step, error.message()}; }

// emplace builds a default sub-request. Every caller passes a fresh envelope, so nothing set
// earlier is replaced.
qp::EegAcqRequest& eeg_of(qp::AppMain& envelope) { return envelope.eeg.emplace(); }
qp::ImuAcqRequest& imu_of(qp::AppMain& envelope) { return envelope.imu.emplace(); }

}  // namespace

// The format string is picked at run time, hence fmt::runtime. For example, EegStop with "No
// active connection" gives "Failed to stop EEG stream: No active connection".
std::string CommandError::message() const { return fmt::format(fmt::runtime(failure_format(step)), link_error); }

qp::AppMain configuration_message(const EegConfig& config) {
    qp::AppMain envelope;
    qp::EegAcqRequest& eeg = eeg_of(envelope);
    // Each setting is sent as its numeric code via code_of.
    eeg.config = qp::EegConfig{code_of(config.freq), code_of(config.gain), code_of(config.source)};
    // enable false rides in the same envelope, so configuring also stops EEG. note_eeg_sample_rate
    // relies on this.
    eeg.enable = qp::BoolValue{false};
    return envelope;
}

qp::AppMain start_message() {
    qp::AppMain envelope;
    qp::EegAcqRequest& eeg = eeg_of(envelope);
    eeg.enable = qp::BoolValue{true};
    // The start also sets the normal mode, so a mode left from an earlier request does not carry
    // over.
    eeg.mode = qp::EegMode::EEG_MODE_NORMAL;
    return envelope;
}

qp::AppMain stop_message() {
    qp::AppMain envelope;
    eeg_of(envelope).enable = qp::BoolValue{false};
    return envelope;
}

qp::AppMain eeg_query_message() {
    qp::AppMain envelope;
    qp::EegAcqRequest& eeg = eeg_of(envelope);
    eeg.config_req = qp::BoolValue{true};
    eeg.lead_off_req = qp::BoolValue{true};
    eeg.mode_req = qp::BoolValue{true};
    return envelope;
}

qp::AppMain imu_configuration_message(ImuSampleRate freq) {
    qp::AppMain envelope;
    // Only freq is set in the new IMU config; its other fields keep their defaults.
    imu_of(envelope).config.emplace().freq = code_of(freq);
    return envelope;
}

qp::AppMain imu_enable_message(bool enable) {
    qp::AppMain envelope;
    imu_of(envelope).enable = qp::BoolValue{enable};
    return envelope;
}

qp::AppMain imu_start_message() { return imu_enable_message(true); }
qp::AppMain imu_stop_message() { return imu_enable_message(false); }

qp::AppMain imu_query_message() {
    qp::AppMain envelope;
    imu_of(envelope).config_req = qp::BoolValue{true};
    return envelope;
}

qp::AppMain device_info_request() {
    qp::AppMain envelope;
    envelope.device_info_req = qp::BoolValue{true};
    return envelope;
}

qp::AppMain battery_level_request() {
    qp::AppMain envelope;
    envelope.hw_info_req = qp::BoolValue{true};
    return envelope;
}

utils::StartsData starts_data_of(const qp::AppMain& envelope) {
    // A missing enable counts as off. stop_message and imu_query_message give No, while
    // start_message and imu_start_message give Yes.
    const auto on = [](const auto& enable) { return enable && enable->value; };
    const bool starts = (envelope.eeg && on(envelope.eeg->enable)) || (envelope.imu && on(envelope.imu->enable));
    return starts ? utils::StartsData::Yes : utils::StartsData::No;
}

PlacedCommand place_command(const utils::TcpClientHandle& client, qp::AppMain envelope) {
    // This is read before the envelope is moved into the encoder.
    const utils::StartsData starts_data = starts_data_of(envelope);
    // Nothing between the place and the id may let another caller in.
    async::TicketMutex::Ticket place = client->lock.take_ticket();
    // The id is drawn after the ticket, so among commands placed this way a later place never
    // carries an earlier id.
    envelope.msg_id = proto::next_msg_id();
    proto::EncodedCommand command = encode(std::move(envelope));
    // The ticket is not acquired here. send_placed waits for it, so the frame and id are fixed now
    // and written later in turn.
    return PlacedCommand{std::move(place), command.msg_id, std::move(command.frame), starts_data};
}

PlacedCommand place_leadoff_pair(const utils::TcpClientHandle& client, LeadOffChip chip, LeadOffSettings settings) {
    // The lead-off encoder draws both ids itself, so only the ticket is taken before it.
    async::TicketMutex::Ticket place = client->lock.take_ticket();
    proto::EncodeResult pair =
        proto::encode_leadoff_check_start(code_of(chip), code_of(settings.freq), code_of(settings.current));
    if (!pair) throw std::logic_error(pair.error().message());
    // The pair always counts as starting data, so the read loop is resumed before it is sent.
    return PlacedCommand{std::move(place), pair->msg_id, std::move(pair->frame), utils::StartsData::Yes};
}

// Only the turn is fixed here. The body acquires it and draws each id as it writes.
async::TicketMutex::Ticket place_sequence(const utils::TcpClientHandle& client) { return client->lock.take_ticket(); }

asio::awaitable<CommandResult<std::uint32_t>> send_placed(utils::TcpClientHandle client, PlacedCommand command,
                                                          CommandStep step) {
    auto sent = co_await utils::send_frame_body(std::move(client), std::move(command.place), std::move(command.frame),
                                                command.starts_data);
    // A refused send becomes the failure of the given step. Otherwise the id drawn at placing time
    // is returned.
    if (!sent) co_return base::unexpected(failure(step, sent.error()));
    co_return command.msg_id;
}

asio::awaitable<CommandResult<std::uint32_t>> write_command(utils::TcpClient& link, qp::AppMain envelope,
                                                            CommandStep step) {
    // No lock is taken here. The id is drawn at write time, so within a sequence ids follow frame
    // order.
    const utils::StartsData starts_data = starts_data_of(envelope);
    envelope.msg_id = proto::next_msg_id();
    proto::EncodedCommand command = encode(std::move(envelope));
    auto written = co_await write_frame(link, std::move(command.frame), step, starts_data);
    // write_frame's error already names the step and is passed on unchanged.
    if (!written) co_return base::unexpected(std::move(written).error());
    co_return command.msg_id;
}

asio::awaitable<CommandResult<void>> write_frame(utils::TcpClient& link, proto::Frame frame, CommandStep step,
                                                 utils::StartsData starts_data) {
    // Reading resumes before the send, so the reader is back before the headset's first data can
    // arrive.
    if (starts_data == utils::StartsData::Yes) co_await link.resume_reading();
    auto sent = co_await link.send(frame);
    if (!sent) co_return base::unexpected(failure(step, sent.error()));
    co_return CommandResult<void>{};
}

asio::awaitable<CommandResult<std::uint32_t>> write_command_alone(utils::TcpClientHandle client,
                                                                  qp::AppMain envelope, CommandStep step) {
    const utils::StartsData starts_data = starts_data_of(envelope);
    // The ticket, the id and the framing all happen before the wait. The id is therefore fixed at
    // call time, however long the turn takes to come.
    async::TicketMutex::Ticket place = client->lock.take_ticket();
    envelope.msg_id = proto::next_msg_id();
    proto::EncodedCommand command = encode(std::move(envelope));
    // The guard is held to the end of the coroutine, so it is released after the write whether it
    // succeeded or not.
    async::TicketMutex::Guard guard = co_await place.acquire();
    auto written = co_await write_frame(client->client, std::move(command.frame), step, starts_data);
    if (!written) co_return base::unexpected(std::move(written).error());
    co_return command.msg_id;
}

asio::awaitable<CommandResult<std::uint32_t>> write_eeg_configuration(utils::TcpClient& link, EegConfig config) {
    qp::AppMain configuration = configuration_message(config);
    auto written = co_await write_command(link, std::move(configuration), CommandStep::EegConfiguration);
    // Only a written configuration updates the recorded rate. A failed write leaves the previous
    // one in place.
    if (written) note_eeg_sample_rate(link, config.freq);
    co_return written;
}

void note_eeg_sample_rate(const utils::TcpClient& link, EegSampleRate freq) {
    // The configuration frame also stops the headset's EEG (enable false), so
    // nothing at the new rate has come in yet: a recording of the old rate
    // ends here, at its last whole second.
    const std::uint64_t rate_hz = eeg_sample_rate_hz_of_code(code_of(freq));
    if (freq == EegSampleRate::SR_None) {
        // No rate is sent: the headset keeps its own, and what it states of it
        // is its word, not a leftover of an earlier rate.
        note_eeg_stream_rate(rate_hz);
    } else {
        // Any other rate is passed on together with this link's link_identity().
        note_written_eeg_rate(rate_hz, link.link_identity());
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    // The timer runs on the coroutine's own executor, so the pause suspends only this coroutine
    // and not the thread. A guard held across it stays held.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quelt::quelt
