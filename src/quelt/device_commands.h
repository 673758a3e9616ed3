#pragma once
// The headset's commands over a TCP link: the envelopes sent to its MCU, the
// vocabulary of their failures, and the single-command steps that the
// multi-frame sequences (device_sequences.h, leadoff_sequences.h,
// imu_calibration_commands.h) are made of.
//
// Order of writes: a command that is written by itself takes its place in the
// client's FIFO lock and its message id together at call time (place_command),
// so commands reach the wire in the order the program asked for them. A
// sequence takes its place at call time (place_sequence), holds its guard from
// its first frame to its last and takes each id just before building that
// frame. Callers from Python take the place on the calling thread with the
// interpreter lock held and nothing in between that could let another thread
// in (see utils/tcp_client.h, "Order of writes").
//
// Data after a pause: a frame that turns EEG or IMU acquisition on (`enable`
// true, which the lead-off pair's second frame and the calibration's sensor
// output frames carry too) makes the headset send data again; it is written
// as StartsData::Yes, so that a read loop that ended by its time-out during
// the pause reads again first (utils::TcpClient::resume_reading).
//
// Failures: a write the link refuses is an ordinary outcome, returned as a
// CommandError naming the step; an envelope that cannot be framed would be a
// fault of ours and throws std::logic_error.
//
// Threading: place_* helpers run on the caller's thread; the coroutines run on
// the caller's runtime and touch the link only under a guard of its lock.

#include <chrono>
#include <cstdint>
#include <string>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "base/expected.h"
#include "generated/quelt_proto.h"
#include "proto/msg_builder.h"
#include "quelt/device_settings.h"
#include "utils/tcp_client.h"

namespace quelt::quelt {

namespace qp = generated::quelt_proto;

// Pauses that give the headset time to apply a command before the next one.
inline constexpr std::chrono::milliseconds EEG_CONFIG_PAUSE{150};   // after a configuration or stop message
inline constexpr std::chrono::milliseconds IMU_CONFIG_PAUSE{100};   // after the stream start's IMU configuration
inline constexpr std::chrono::milliseconds CALIBRATION_PAUSE{500};  // correction, then calibrated output

// The step of a command or sequence that failed; each has its own text.
enum class CommandStep : std::uint8_t {
    SendCommand,           // a command written by itself
    Connect,               // the connection of a stream start
    EegConfiguration,      // an EEG configuration message
    EegStart,              // EEG acquisition on
    EegStop,               // EEG acquisition off before a change
    EegResume,             // EEG acquisition on again after a configuration change
    ImpedanceStart,        // the lead-off pair that starts the impedance mode
    ImpedanceStop,         // acquisition off on the way back to normal EEG
    ImuConfiguration,      // the stream start's IMU configuration
    ImuStart,              // the stream start's IMU acquisition on
    GyroCorrection,        // the gyroscope offset
    GyroCalibratedOutput,  // the gyroscope switched to calibrated output
    MagCorrection,         // the magnetometer hard-iron offset
    MagCalibratedOutput,   // the magnetometer switched to calibrated output
    MagCalibrationMatrix,  // the magnetometer's hard- and soft-iron matrix
};

// Why a command or sequence did not complete: its step and the link's error
// text (e.g. "No active connection").
struct CommandError {
    CommandStep step;
    std::string link_error;

    // The failure as the caller reports it, e.g.
    // "Failed to send EEG configuration: No active connection".
    std::string message() const;
};

template <class T>
using CommandResult = base::Expected<T, CommandError>;

// ---- envelopes (msg_id left 0) ----

qp::AppMain configuration_message(const EegConfig& config);  // eeg { config, enable false }
qp::AppMain start_message();                                 // eeg { enable true, mode NORMAL }
qp::AppMain stop_message();                                  // eeg { enable false }
qp::AppMain eeg_query_message();                             // eeg { config_req, lead_off_req, mode_req }
qp::AppMain imu_configuration_message(ImuSampleRate freq);   // imu { config { freq } }
qp::AppMain imu_enable_message(bool enable);                 // imu { enable }
qp::AppMain imu_start_message();                             // imu { enable true }
qp::AppMain imu_stop_message();                              // imu { enable false }
qp::AppMain imu_query_message();                             // imu { config_req }
qp::AppMain device_info_request();                           // device_info_req true
qp::AppMain battery_level_request();                         // hw_info_req true

// Yes for an envelope that turns EEG or IMU acquisition on (`enable` true).
utils::StartsData starts_data_of(const qp::AppMain& envelope);

// ---- call time ----

// A frame whose place in the client's line and whose message id(s) were taken together.
struct PlacedCommand {
    async::TicketMutex::Ticket place;
    std::uint32_t msg_id;
    proto::Frame frame;
    utils::StartsData starts_data = utils::StartsData::No;
};

// Takes a place, then the next id, and frames `envelope` for the MCU.
PlacedCommand place_command(const utils::TcpClientHandle& client, qp::AppMain envelope);
// The same for the lead-off pair of `chip` (two ids; the second one is kept),
// which starts lead-off data.
PlacedCommand place_leadoff_pair(const utils::TcpClientHandle& client, LeadOffChip chip, LeadOffSettings settings);
// The place of a multi-frame sequence, whose body takes its ids as it goes.
async::TicketMutex::Ticket place_sequence(const utils::TcpClientHandle& client);

// ---- body steps ----

// A placed command, written in its turn; resolves to its id, or to `step`'s failure.
asio::awaitable<CommandResult<std::uint32_t>> send_placed(utils::TcpClientHandle client, PlacedCommand command,
                                                          CommandStep step = CommandStep::SendCommand);

// The caller holds the client's lock for these two. Frames `envelope` with the
// next id, writes it (resuming reading first when it starts data), and gives
// back the id.
asio::awaitable<CommandResult<std::uint32_t>> write_command(utils::TcpClient& link, qp::AppMain envelope,
                                                            CommandStep step);
// Writes already framed bytes, with the same rules.
asio::awaitable<CommandResult<void>> write_frame(utils::TcpClient& link, proto::Frame frame, CommandStep step,
                                                 utils::StartsData starts_data = utils::StartsData::No);

// The same as write_command, but takes the client's lock (a new place at the
// end of the line, then the id) and lets it go after the write.
asio::awaitable<CommandResult<std::uint32_t>> write_command_alone(utils::TcpClientHandle client,
                                                                  qp::AppMain envelope, CommandStep step);

// The caller holds the client's lock. Writes `config` and, once the headset
// has it, records its rate as the stream's (EEG_SAMPLE_RATE_HZ, which the EDF
// recording start reads).
asio::awaitable<CommandResult<std::uint32_t>> write_eeg_configuration(utils::TcpClient& link, EegConfig config);
// Records the rate of a configuration written on `link` as the stream's, and
// ends a running EDF recording of another rate (note_written_eeg_rate; for
// SR_None, which sends no rate, note_eeg_stream_rate with 250 Hz).
void note_eeg_sample_rate(const utils::TcpClient& link, EegSampleRate freq);

// Waits `duration` on the caller's runtime.
asio::awaitable<void> pause(std::chrono::milliseconds duration);

}  // namespace quelt::quelt
