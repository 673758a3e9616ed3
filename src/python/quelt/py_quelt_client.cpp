#include "python/quelt/py_quelt_client.h"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "capi/method.h"
#include "capi/module.h"
#include "proto/msg_parser.h"
#include "python/enum_classes.h"
#include "python/py_message_parser.h"
#include "python/py_tcp_client.h"
#include "python/quelt/quelt_client_commands.h"

namespace quelt::python {
namespace {

using namespace quelt_client;
using async::TicketMutex;

constexpr std::uint8_t kStartStreamImuRate = 1;  // ImuSampleRate.SR_50Hz
constexpr const char* kImuConfigFailed = "Failed to send default IMU configuration: {}";
constexpr const char* kImuStartFailed = "Failed to start IMU stream: {}";
constexpr const char* kEegResumeFailed = "Failed to resume EEG stream: {}";

// ---- link operations shared with PyTcpClient ----

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return tcp_link::construct(kClassName, type, args, kwargs);
}

PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::send_command(kClassName, self, args, nargsf, kwnames);
}

PyObject* start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::start_data_stream(kClassName, self, args, nargsf, kwnames);
}

PyObject* disconnect_tcp(PyObject* self, PyObject*) { return tcp_link::disconnect_tcp(self); }
PyObject* disconnect_tcp_blocking(PyObject* self, PyObject*) { return tcp_link::disconnect_tcp_blocking(self); }

// ---- single-frame commands ----

qp::AppMain imu_start_message() { return imu_enable_message(true); }
qp::AppMain imu_stop_message() { return imu_enable_message(false); }

template <qp::AppMain (*Build)()>
PyObject* single_frame_command(PyObject* self, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        utils::TcpClientHandle client = client_of(self);
        PlacedCommand command = place_command(client, Build());
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"fs"};
        auto parsed = capi::parse<1>(capi::Signature{"QueltClient.set_imu_config()", kParams, 1}, args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const std::uint8_t fs = capi::arg("fs", [&] { return imu_sample_rate_class().convert(parsed[0]); });
        PlacedCommand command = place_command(client, imu_configuration_message(fs));
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

// ---- configuration ----

EegConfigCodes required_eeg_config(const capi::Args<3>& parsed) {
    EegConfigCodes codes{};
    codes.freq = capi::arg("fs", [&] { return eeg_sample_rate_class().convert(parsed[0]); });
    codes.gain = capi::arg("gain", [&] { return eeg_signal_gain_class().convert(parsed[1]); });
    codes.source = capi::arg("signal", [&] { return eeg_signal_source_class().convert(parsed[2]); });
    return codes;
}

asio::awaitable<std::uint32_t> set_eeg_config_body(utils::TcpClientHandle client, TicketMutex::Ticket place,
                                                   proto::Frame frame, std::uint32_t msg_id, std::uint8_t freq) {
    TicketMutex::Guard guard = co_await place.acquire();
    co_await write_frame(client->client, std::move(frame), kEegConfigFailed);
    note_sample_rate(freq);
    co_return msg_id;
}

PyObject* set_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"fs", "gain", "signal"};
        auto parsed = capi::parse<3>(capi::Signature{"QueltClient.set_eeg_config()", kParams, 3}, args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const EegConfigCodes codes = required_eeg_config(parsed);
        PlacedCommand command = place_command(client, configuration_message(codes));
        auto body = [client = std::move(client), place = std::move(command.place), frame = std::move(command.frame),
                     msg_id = command.msg_id, freq = codes.freq]() mutable {
            return set_eeg_config_body(std::move(client), std::move(place), std::move(frame), msg_id, freq);
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

// Pause, apply, resume: the guard is held from the stop to the start.
asio::awaitable<std::uint32_t> update_eeg_config_body(utils::TcpClientHandle client, TicketMutex::Ticket place,
                                                      EegConfigCodes codes) {
    TicketMutex::Guard guard = co_await place.acquire();
    utils::TcpClient& link = client->client;
    qp::AppMain stop = stop_message();
    co_await write_command(link, std::move(stop), kEegStopFailed);
    co_await pause(EEG_CONFIG_PAUSE);
    qp::AppMain configuration = configuration_message(codes);
    co_await write_command(link, std::move(configuration), kEegConfigFailed);
    note_sample_rate(codes.freq);
    co_await pause(EEG_CONFIG_PAUSE);
    qp::AppMain start = start_message();
    co_return co_await write_command(link, std::move(start), kEegResumeFailed);
}

PyObject* update_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"fs", "gain", "signal"};
        auto parsed =
            capi::parse<3>(capi::Signature{"QueltClient.update_eeg_config()", kParams, 3}, args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const EegConfigCodes codes = required_eeg_config(parsed);
        TicketMutex::Ticket place = client->lock.take_ticket();
        auto body = [client = std::move(client), place = std::move(place), codes]() mutable {
            return update_eeg_config_body(std::move(client), std::move(place), codes);
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

// ---- start_stream ----

asio::awaitable<std::uint32_t> start_stream_body(utils::TcpClientHandle client, TicketMutex::Ticket place,
                                                 proto::MessageParser parser, PartialEegConfig config) {
    {
        // The receive task subscribes before the connection exists: no chunk is missed.
        TicketMutex::Guard guard = co_await place.acquire();
        client->client.start_listen(std::move(parser));
        auto connected = co_await client->client.connect();
        if (!connected) {
            throw capi::AwaitableError(fmt::format(fmt::runtime(kConnectFailed), connected.error().message()));
        }
    }
    // Held through the whole command sequence, pauses included.
    TicketMutex::Guard guard = co_await client->lock.lock();
    utils::TcpClient& link = client->client;
    if (config.any()) {
        const EegConfigCodes codes = config.fill_in();
        qp::AppMain configuration = configuration_message(codes);
        co_await write_command(link, std::move(configuration), kEegConfigFailed);
        note_sample_rate(codes.freq);
        co_await pause(EEG_CONFIG_PAUSE);
    }
    qp::AppMain start = start_message();
    const std::uint32_t start_id = co_await write_command(link, std::move(start), kEegStartFailed);
    qp::AppMain imu_configuration = imu_configuration_message(kStartStreamImuRate);
    co_await write_command(link, std::move(imu_configuration), kImuConfigFailed);
    co_await pause(IMU_CONFIG_PAUSE);
    qp::AppMain imu_start = imu_start_message();
    co_await write_command(link, std::move(imu_start), kImuStartFailed);
    co_return start_id;
}

PyObject* start_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"py_parser", "fs", "gain", "signal"};
        auto parsed = capi::parse<4>(capi::Signature{"QueltClient.start_stream()", kParams, 1}, args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        proto::MessageParser parser = capi::arg("py_parser", [&] { return copy_message_parser(parsed[0]); });
        PartialEegConfig config;
        config.freq = optional_eeg_sample_rate(parsed[1]);
        config.gain = optional_eeg_signal_gain(parsed[2]);
        config.source = optional_eeg_signal_source(parsed[3]);
        TicketMutex::Ticket place = client->lock.take_ticket();
        auto body = [client = std::move(client), place = std::move(place), parser = std::move(parser),
                     config]() mutable {
            return start_stream_body(std::move(client), std::move(place), std::move(parser), config);
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

// ---- the class ----

constexpr int kNoArgs = METH_NOARGS;

PyTypeObject* create_type() {
    static PyMethodDef methods[] = {
        {"start_data_stream", capi::fastcall(start_data_stream), capi::kFastcallFlags,
         "start_data_stream($self, py_parser)\n--\n\n"},
        {"start_stream", capi::fastcall(start_stream), capi::kFastcallFlags,
         "start_stream($self, py_parser, fs=None, gain=None, signal=None)\n--\n\n"
         "One-key high-cohesion API to start EEG and IMU data streaming.\n\n"
         "Starts the background TCP reader (feeding a copy of py_parser), connects, configures the\n"
         "device and starts EEG and IMU streaming. When any of fs, gain, signal is given, the others\n"
         "are merged with the defaults (SR_250Hz, GAIN_6, NORMAL) and sent as the EEG configuration.\n"
         "Resolves to the message id of the start-EEG command."},
        {"disconnect_tcp", disconnect_tcp, kNoArgs,
         "disconnect_tcp($self)\n--\n\n"
         "Disconnect TCP connection and abort background tasks.\n\n"
         "Use it during shutdown, so that no background thread calls into Python while the\n"
         "interpreter is torn down. Resolves to ()."},
        {"disconnect_tcp_blocking", disconnect_tcp_blocking, kNoArgs,
         "disconnect_tcp_blocking($self)\n--\n\n"
         "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n\n"
         "Returns None once the reading tasks are aborted and the connection is shut down."},
        {"send_command", capi::fastcall(send_command), capi::kFastcallFlags,
         "send_command($self, msg_id, data)\n--\n\n"},
        {"get_battery_level", single_frame_command<battery_level_request>, kNoArgs,
         "get_battery_level($self)\n--\n\n"},
        {"get_device_info", single_frame_command<device_info_request>, kNoArgs, "get_device_info($self)\n--\n\n"},
        {"enable_eeg_stream_mode", capi::fastcall(enable_eeg_stream_mode), capi::kFastcallFlags,
         "enable_eeg_stream_mode($self, fs=None, gain=None, signal=None)\n--\n\n"
         "Enable normal EEG data stream mode in a high-cohesion, one-key manner.\n\n"
         "Sends stop_leadoff_check, waits 150 ms, applies the new configuration when any of fs, gain,\n"
         "signal is given (the others filled with SR_250Hz, GAIN_6, NORMAL) and waits another 150 ms,\n"
         "then sends start_eeg_stream. Resolves to the message id of the start command."},
        {"enable_impedance_detection_mode", capi::fastcall(enable_impedance_detection_mode), capi::kFastcallFlags,
         "enable_impedance_detection_mode($self, loop_check=False, freq=..., current=...)\n--\n\n"
         "Enable high-precision impedance detection mode in a high-cohesion, one-key manner.\n\n"
         "Saves the impedance configuration and registers the multi-chip polling callback, sends\n"
         "stop_eeg_stream, waits 150 ms and sends the switch-and-start lead-off command for chip 1.\n"
         "freq defaults to LeadOffFreq.Ac31p2hz, current to LeadOffCurrent.Cur6nA. Resolves to the\n"
         "message id of the lead-off command."},
        {"disable_impedance_detection_mode", disable_impedance_detection_mode, kNoArgs,
         "disable_impedance_detection_mode($self)\n--\n\n"
         "Disable impedance detection and gracefully switch back to normal EEG mode.\n\n"
         "Sends stop_leadoff_check, waits 150 ms and sends start_eeg_stream. Resolves to the message\n"
         "id of the start command."},
        {"start_leadoff_check", capi::fastcall(start_leadoff_check), capi::kFastcallFlags,
         "start_leadoff_check($self, loop_check, freq, current)\n--\n\n"},
        {"stop_leadoff_check", single_frame_command<stop_message>, kNoArgs, "stop_leadoff_check($self)\n--\n\n"},
        {"start_eeg_stream", single_frame_command<start_message>, kNoArgs, "start_eeg_stream($self)\n--\n\n"},
        {"stop_eeg_stream", single_frame_command<stop_message>, kNoArgs, "stop_eeg_stream($self)\n--\n\n"},
        {"start_imu_stream", single_frame_command<imu_start_message>, kNoArgs, "start_imu_stream($self)\n--\n\n"},
        {"stop_imu_stream", single_frame_command<imu_stop_message>, kNoArgs, "stop_imu_stream($self)\n--\n\n"},
        {"get_eeg_config", single_frame_command<eeg_query_message>, kNoArgs, "get_eeg_config($self)\n--\n\n"},
        {"get_imu_config", single_frame_command<imu_query_message>, kNoArgs, "get_imu_config($self)\n--\n\n"},
        {"set_eeg_config", capi::fastcall(set_eeg_config), capi::kFastcallFlags,
         "set_eeg_config($self, fs, gain, signal)\n--\n\n"},
        {"update_eeg_config", capi::fastcall(update_eeg_config), capi::kFastcallFlags,
         "update_eeg_config($self, fs, gain, signal)\n--\n\n"
         "One-key transactional Pause-Apply-Resume API to hot-reload EEG configuration.\n\n"
         "Unlike start_stream, all three parameters must be given. Stops EEG, waits 150 ms, sends\n"
         "the configuration, waits 150 ms and restarts EEG; resolves to the restart's message id."},
        {"set_imu_config", capi::fastcall(set_imu_config), capi::kFastcallFlags, "set_imu_config($self, fs)\n--\n\n"},
        {"start_imu_gyro_calibration", start_imu_gyro_calibration, kNoArgs,
         "start_imu_gyro_calibration($self)\n--\n\n"
         "Start IMU gyro zero-bias calibration.\n\n"
         "The device must already stream IMU data. Keep the headset still for a few seconds, then\n"
         "call stop_imu_gyro_calibration(). Resolves to the message id of the raw-output command."},
        {"stop_imu_gyro_calibration", stop_imu_gyro_calibration, kNoArgs,
         "stop_imu_gyro_calibration($self)\n--\n\n"
         "Stop IMU gyro calibration, compute offset, and send it to the device.\n\n"
         "Resolves to the offset as an (x, y, z) tuple of floats, or None when too few samples were\n"
         "collected."},
        {"get_imu_calibration_sample_count", get_imu_calibration_sample_count, kNoArgs,
         "get_imu_calibration_sample_count($self)\n--\n\n"
         "Return the number of gyro samples collected so far during calibration."},
        {"start_imu_mag_calibration", start_imu_mag_calibration, kNoArgs,
         "start_imu_mag_calibration($self)\n--\n\n"
         "Start IMU mag hard-iron calibration.\n\n"
         "The device must already stream IMU data. Rotate the headset in all directions (figure-8)\n"
         "to collect minimum and maximum readings, then call stop_imu_mag_calibration(). Resolves\n"
         "to the message id of the raw-output command."},
        {"stop_imu_mag_calibration", stop_imu_mag_calibration, kNoArgs,
         "stop_imu_mag_calibration($self)\n--\n\n"
         "Stop IMU mag calibration, compute hard-iron offset, and send it to the device.\n\n"
         "Resolves to the offset as an (x, y, z) tuple of floats, or None when fewer than 50 samples\n"
         "were collected."},
        {"get_imu_mag_calibration_sample_count", get_imu_mag_calibration_sample_count, kNoArgs,
         "get_imu_mag_calibration_sample_count($self)\n--\n\n"
         "Return the number of mag samples collected so far during calibration."},
        {"pop_imu_mag_calibration_raw_samples", pop_imu_mag_calibration_raw_samples, kNoArgs,
         "pop_imu_mag_calibration_raw_samples($self)\n--\n\n"
         "End mag calibration and return the raw (x, y, z) samples collected, without computing or\n"
         "sending a correction, for ellipsoid fitting in Python. Returns a list of tuples."},
        {"set_imu_mag_calibration_advanced", capi::fastcall(set_imu_mag_calibration_advanced), capi::kFastcallFlags,
         "set_imu_mag_calibration_advanced($self, h_x, h_y, h_z, s_a_x, s_a_y, s_a_z, s_b_x, s_b_y, s_b_z, "
         "s_c_x, s_c_y, s_c_z)\n--\n\n"
         "Send advanced mag soft-iron and hard-iron calibration matrices to the device.\n\n"
         "Sends the hard-iron vector h and the soft-iron rows s_a, s_b, s_c, waits 500 ms and switches\n"
         "the magnetometer to calibrated output. Resolves to ()."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("QueltClient(addr, port)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<utils::TcpClientHandle>)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    static PyType_Spec type_spec{"quelt_sdk._quelt_sdk.QueltClient", static_cast<int>(sizeof(TcpClientObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

capi::TypeCell g_type{create_type};

}  // namespace

PyTypeObject* quelt_client_type() { return g_type.get(); }

}  // namespace quelt::python
