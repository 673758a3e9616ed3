#include "python/quelt/py_quelt_client.h"

#include <array>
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
#include "python/quelt/quelt_client_rows.h"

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
    return tcp_link::construct(capi::signature_of<rows::kConstructor>, type, args, kwargs);
}

PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::send_command(capi::signature_of<rows::kSendCommand>, self, args, nargsf, kwnames);
}

PyObject* start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::start_data_stream(capi::signature_of<rows::kStartDataStream>, self, args, nargsf, kwnames);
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
        auto parsed = capi::parse<rows::kSetImuConfig>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const std::uint8_t fs = capi::arg("fs", [&] { return imu_sample_rate_class().convert(parsed[0]); });
        PlacedCommand command = place_command(client, imu_configuration_message(fs));
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

// ---- configuration ----

EegConfigCodes required_eeg_config(const std::array<PyObject*, 3>& parsed) {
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
        auto parsed = capi::parse<rows::kSetEegConfig>(args, nargsf, kwnames);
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
        auto parsed = capi::parse<rows::kUpdateEegConfig>(args, nargsf, kwnames);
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
        auto parsed = capi::parse<rows::kStartStream>(args, nargsf, kwnames);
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

PyTypeObject* create_type() {
    static PyMethodDef methods[] = {
        capi::method_def<rows::kStartDataStream>(start_data_stream),
        capi::method_def<rows::kStartStream>(start_stream),
        capi::method_def<rows::kDisconnectTcp>(disconnect_tcp),
        capi::method_def<rows::kDisconnectTcpBlocking>(disconnect_tcp_blocking),
        capi::method_def<rows::kSendCommand>(send_command),
        capi::method_def<rows::kGetBatteryLevel>(single_frame_command<battery_level_request>),
        capi::method_def<rows::kGetDeviceInfo>(single_frame_command<device_info_request>),
        capi::method_def<rows::kEnableEegStreamMode>(enable_eeg_stream_mode),
        capi::method_def<rows::kEnableImpedanceDetectionMode>(enable_impedance_detection_mode),
        capi::method_def<rows::kDisableImpedanceDetectionMode>(disable_impedance_detection_mode),
        capi::method_def<rows::kStartLeadoffCheck>(start_leadoff_check),
        capi::method_def<rows::kStopLeadoffCheck>(single_frame_command<stop_message>),
        capi::method_def<rows::kStartEegStream>(single_frame_command<start_message>),
        capi::method_def<rows::kStopEegStream>(single_frame_command<stop_message>),
        capi::method_def<rows::kStartImuStream>(single_frame_command<imu_start_message>),
        capi::method_def<rows::kStopImuStream>(single_frame_command<imu_stop_message>),
        capi::method_def<rows::kGetEegConfig>(single_frame_command<eeg_query_message>),
        capi::method_def<rows::kGetImuConfig>(single_frame_command<imu_query_message>),
        capi::method_def<rows::kSetEegConfig>(set_eeg_config),
        capi::method_def<rows::kUpdateEegConfig>(update_eeg_config),
        capi::method_def<rows::kSetImuConfig>(set_imu_config),
        capi::method_def<rows::kStartImuGyroCalibration>(start_imu_gyro_calibration),
        capi::method_def<rows::kStopImuGyroCalibration>(stop_imu_gyro_calibration),
        capi::method_def<rows::kGetImuCalibrationSampleCount>(get_imu_calibration_sample_count),
        capi::method_def<rows::kStartImuMagCalibration>(start_imu_mag_calibration),
        capi::method_def<rows::kStopImuMagCalibration>(stop_imu_mag_calibration),
        capi::method_def<rows::kGetImuMagCalibrationSampleCount>(get_imu_mag_calibration_sample_count),
        capi::method_def<rows::kPopImuMagCalibrationRawSamples>(pop_imu_mag_calibration_raw_samples),
        capi::method_def<rows::kSetImuMagCalibrationAdvanced>(set_imu_mag_calibration_advanced),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<rows::kConstructor>)},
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
