#pragma once
// What the QueltClient methods have in common: the command envelopes they
// send to the headset's MCU, the steps their awaitable bodies are made of,
// and the entry points of the methods defined in the other QueltClient files.
//
// Order of writes: a command that is written by itself takes its place in the
// client's FIFO lock and its message id together at call time (place_command),
// so commands reach the wire in the order the program asked for them. A
// sequence holds its guard from its first frame to its last and takes each id
// just before building that frame.
//
// Data after a pause: a frame that turns EEG or IMU acquisition on (`enable`
// true, which the lead-off pair's second frame and the calibration's sensor
// output frames carry too) makes the headset send data again; it is written
// as StartsData::Yes, so that a read loop that ended by its time-out during
// the pause reads again first (utils::TcpClient::resume_reading).
//
// Threading: call-time helpers run on the calling Python thread with the
// interpreter lock held; body steps run on the awaitable runtime without it.

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "generated/quelt_proto.h"
#include "proto/msg_builder.h"
#include "utils/tcp_client.h"

namespace quelt::python::quelt_client {

namespace qp = generated::quelt_proto;

// Pauses that give the headset time to apply a command before the next one.
inline constexpr std::chrono::milliseconds EEG_CONFIG_PAUSE{150};   // after a configuration or stop message
inline constexpr std::chrono::milliseconds IMU_CONFIG_PAUSE{100};   // after start_stream's IMU configuration
inline constexpr std::chrono::milliseconds CALIBRATION_PAUSE{500};  // correction, then calibrated output

// Failure texts of the awaitables ("{}" is the link's error text).
inline constexpr const char* kSendFailed = "Failed to send command to TCP server: {}";
inline constexpr const char* kConnectFailed = "Failed to connect to TCP server: {}";
inline constexpr const char* kEegConfigFailed = "Failed to send EEG configuration: {}";
inline constexpr const char* kEegStartFailed = "Failed to start EEG stream: {}";
inline constexpr const char* kEegStopFailed = "Failed to stop EEG stream: {}";
inline constexpr const char* kImpedanceStopFailed = "Failed to stop impedance detection: {}";

// EegSampleRate, EegSignalGain and EegSignalSource codes of one configuration.
struct EegConfigCodes {
    std::uint8_t freq;
    std::uint8_t gain;
    std::uint8_t source;
};

// Stands in for a value left out; fill_in() completes it.
struct PartialEegConfig {
    std::optional<std::uint8_t> freq, gain, source;
    bool any() const { return freq || gain || source; }
    // SR_250Hz, GAIN_6, NORMAL for the codes not given.
    EegConfigCodes fill_in() const;
};

// ---- envelopes (msg_id left 0) ----

qp::AppMain configuration_message(EegConfigCodes codes);  // eeg { config, enable false }
qp::AppMain start_message();                              // eeg { enable true, mode NORMAL }
qp::AppMain stop_message();                               // eeg { enable false }
qp::AppMain eeg_query_message();                          // eeg { config_req, lead_off_req, mode_req }
qp::AppMain imu_configuration_message(std::uint8_t freq); // imu { config { freq } }
qp::AppMain imu_enable_message(bool enable);              // imu { enable }
qp::AppMain imu_query_message();                          // imu { config_req }
qp::AppMain device_info_request();                        // device_info_req true
qp::AppMain battery_level_request();                      // hw_info_req true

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
PlacedCommand place_leadoff_pair(const utils::TcpClientHandle& client, std::uint8_t chip, std::uint8_t freq,
                                 std::uint8_t current);

// The awaitable of one placed command: writes it in its turn and resolves to
// its id, or raises RuntimeError `failure` with the link's error text.
PyObject* single_command_awaitable(utils::TcpClientHandle client, PlacedCommand command,
                                   const char* failure = kSendFailed);

// The client handle of `self` (a QueltClient), read under a shared borrow.
utils::TcpClientHandle client_of(PyObject* self);

// Optional enumeration arguments: nothing when missing or None.
std::optional<std::uint8_t> optional_eeg_sample_rate(PyObject* value);
std::optional<std::uint8_t> optional_eeg_signal_gain(PyObject* value);
std::optional<std::uint8_t> optional_eeg_signal_source(PyObject* value);

PyObject* id_result(std::uint32_t msg_id);

// ---- body steps (the caller holds the client's lock unless said otherwise) ----

// Frames `envelope` with the next id, writes it (resuming reading first when
// it starts data), and gives back the id; a failed write throws
// capi::AwaitableError(`failure` with the error text).
asio::awaitable<std::uint32_t> write_command(utils::TcpClient& client, qp::AppMain envelope, const char* failure);
// Writes already framed bytes, with the same rules.
asio::awaitable<void> write_frame(utils::TcpClient& client, proto::Frame frame, const char* failure,
                                  utils::StartsData starts_data = utils::StartsData::No);
// The same as write_command, but takes the client's lock (a new place at the
// end of the line, then the id) and lets it go after the write.
asio::awaitable<std::uint32_t> write_command_alone(utils::TcpClientHandle client, qp::AppMain envelope,
                                                   const char* failure);

asio::awaitable<void> pause(std::chrono::milliseconds duration);

// EEG_SAMPLE_RATE_HZ from a written configuration's EegSampleRate code.
void note_sample_rate(std::uint8_t freq_code);

// ---- entry points defined in the other QueltClient files ----

// py_quelt_client_leadoff.cpp
PyObject* start_leadoff_check(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* enable_impedance_detection_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                          PyObject* kwnames);
PyObject* disable_impedance_detection_mode(PyObject* self, PyObject*);
PyObject* enable_eeg_stream_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

// py_quelt_client_imu.cpp
PyObject* start_imu_gyro_calibration(PyObject* self, PyObject*);
PyObject* stop_imu_gyro_calibration(PyObject* self, PyObject*);
PyObject* get_imu_calibration_sample_count(PyObject* self, PyObject*);
PyObject* start_imu_mag_calibration(PyObject* self, PyObject*);
PyObject* stop_imu_mag_calibration(PyObject* self, PyObject*);
PyObject* get_imu_mag_calibration_sample_count(PyObject* self, PyObject*);
PyObject* pop_imu_mag_calibration_raw_samples(PyObject* self, PyObject*);
PyObject* set_imu_mag_calibration_advanced(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                           PyObject* kwnames);

}  // namespace quelt::python::quelt_client
