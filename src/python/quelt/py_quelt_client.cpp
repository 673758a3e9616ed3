/*
 * Defines the Python class QueltClient by wiring C++ entry points into a CPython heap type. Each
 * command entry converts its arguments, copies the client handle out of the instance, places its
 * command or sequence, and hands a body to capi::start_awaitable, whose result becomes the Python
 * value, usually a message id through id_result. Link operations (construction, send_command,
 * start_data_stream and the disconnects) forward to tcp_link code shared with PyTcpClient. The
 * type is built on the first quelt_client_type() call through g_type. The same rows that fill the
 * method table also feed the description records, which are submitted at static initialization.
 */
#include "python/quelt/py_quelt_client.h"

#include <array>
#include <cstdint>
#include <utility>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/instance.h"
#include "capi/interface_record.h"
#include "capi/method.h"
#include "capi/module.h"
#include "proto/msg_parser.h"
#include "python/enum_classes.h"
#include "python/py_message_parser.h"
#include "python/py_tcp_client.h"
#include "python/quelt/quelt_client_methods.h"
#include "python/quelt/quelt_client_rows.h"
#include "python/record_sources.h"
#include "quelt/device_commands.h"
#include "quelt/device_sequences.h"

namespace quelt::python {
namespace {

using namespace quelt_client;

// One name serves as the type's tp_name in type_spec and as the owner of the class and method
// records below, so the two cannot drift apart.
constexpr const char* kQualifiedName = "quelt_sdk._quelt_sdk.QueltClient";

// ---- link operations shared with PyTcpClient ----

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Construction is delegated whole to the shared tcp_link code; only the signature comes from
    // this class's constructor row.
    return tcp_link::construct(capi::signature_of<rows::kConstructor>, type, args, kwargs);
}

PyObject* send_command(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Same pattern as client_new: the shared implementation, given the signature from this class's
    // row.
    return tcp_link::send_command(capi::signature_of<rows::kSendCommand>, self, args, nargsf, kwnames);
}

PyObject* start_data_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return tcp_link::start_data_stream(capi::signature_of<rows::kStartDataStream>, self, args, nargsf, kwnames);
}

// Both disconnects take no arguments and have nothing specific to this class, so they forward only
// self.
PyObject* disconnect_tcp(PyObject* self, PyObject*) { return tcp_link::disconnect_tcp(self); }
PyObject* disconnect_tcp_blocking(PyObject* self, PyObject*) { return tcp_link::disconnect_tcp_blocking(self); }

// ---- single-frame commands ----

template <quelt::qp::AppMain (*Build)()>
PyObject* single_frame_command(PyObject* self, PyObject*) {
    // Build is a template argument, so each envelope builder yields its own plain function that
    // fits a no-argument method slot. The table below uses this template for nine methods, and
    // stop_message serves both kStopLeadoffCheck and kStopEegStream.
    return capi::object_frame([&]() -> PyObject* {
        utils::TcpClientHandle client = client_of(self);
        // Build() runs after the handle is read, and the command is placed here during the Python
        // call, before the awaitable exists.
        quelt::PlacedCommand command = quelt::place_command(client, Build());
        // Both values are moved, because the awaitable keeps the handle and the placed frame after
        // this call returns.
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

PyObject* set_imu_config(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kSetImuConfig>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        // fs is converted through the Python enumeration class and cast to the domain enum. This
        // happens before place_command, so a bad value raises with no place taken in the client's
        // line.
        const auto fs = static_cast<quelt::ImuSampleRate>(
            capi::arg("fs", [&] { return imu_sample_rate_class().convert(parsed[0]); }));
        quelt::PlacedCommand command = quelt::place_command(client, quelt::imu_configuration_message(fs));
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

// ---- configuration ----

quelt::EegConfig required_eeg_config(const std::array<PyObject*, 3>& parsed) {
    // All three arguments are required here. Each is converted through its enumeration class under
    // its Python parameter name and comes back as a one-byte code, which the return casts to the
    // matching domain enum.
    const std::uint8_t freq = capi::arg("fs", [&] { return eeg_sample_rate_class().convert(parsed[0]); });
    const std::uint8_t gain = capi::arg("gain", [&] { return eeg_signal_gain_class().convert(parsed[1]); });
    const std::uint8_t source = capi::arg("signal", [&] { return eeg_signal_source_class().convert(parsed[2]); });
    return quelt::EegConfig{static_cast<quelt::EegSampleRate>(freq), static_cast<quelt::EegSignalGain>(gain),
                            static_cast<quelt::EegSignalSource>(source)};
}

PyObject* set_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kSetEegConfig>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        // Conversion comes before placing, so an invalid fs, gain or signal raises before the
        // configuration holds a place.
        const quelt::EegConfig config = required_eeg_config(parsed);
        quelt::PlacedEegConfiguration configuration = quelt::place_eeg_configuration(client, config);
        // The body lambda owns the handle and the placed configuration. It is mutable so it can
        // move them on into set_eeg_config_body.
        auto body = [client = std::move(client), configuration = std::move(configuration)]() mutable {
            return value_or_raise(quelt::set_eeg_config_body(std::move(client), std::move(configuration)));
        };
        // id_result makes the resolved message id a Python int.
        return capi::start_awaitable(std::move(body), id_result);
    });
}

PyObject* update_eeg_config(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kUpdateEegConfig>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const quelt::EegConfig config = required_eeg_config(parsed);
        // Unlike set_eeg_config, nothing is framed here. Only a place in the client's line is
        // taken, and update_eeg_config_body receives the configuration as plain codes.
        async::TicketMutex::Ticket place = quelt::place_sequence(client);
        // config is a small value and is copied into the lambda; the handle and the ticket are
        // moved.
        auto body = [client = std::move(client), place = std::move(place), config]() mutable {
            return value_or_raise(quelt::update_eeg_config_body(std::move(client), std::move(place), config));
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

// ---- start_stream ----

PyObject* start_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kStartStream>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        // The parser and the three EEG arguments are all converted before the place is taken, so
        // an unusable argument raises without queuing anything.
        proto::MessageParser parser = capi::arg("py_parser", [&] { return copy_message_parser(parsed[0]); });
        // Each EEG argument may be missing or None, which leaves that field empty for
        // start_stream_body to handle.
        quelt::PartialEegConfig config;
        config.freq = optional_eeg_sample_rate(parsed[1]);
        config.gain = optional_eeg_signal_gain(parsed[2]);
        config.source = optional_eeg_signal_source(parsed[3]);
        async::TicketMutex::Ticket place = quelt::place_sequence(client);
        auto body = [client = std::move(client), place = std::move(place), parser = std::move(parser),
                     config]() mutable {
            return value_or_raise(
                quelt::start_stream_body(std::move(client), std::move(place), std::move(parser), config));
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

// ---- the class ----

PyTypeObject* create_type() {
    // Static storage, because the type refers to its method table for as long as it exists; the
    // table is built once, on the first create_type call. Each entry pairs a row with its C
    // function, and the all-null entry ends the table.
    static PyMethodDef methods[] = {
        capi::method_def<rows::kStartDataStream>(start_data_stream),
        capi::method_def<rows::kStartStream>(start_stream),
        capi::method_def<rows::kDisconnectTcp>(disconnect_tcp),
        capi::method_def<rows::kDisconnectTcpBlocking>(disconnect_tcp_blocking),
        capi::method_def<rows::kSendCommand>(send_command),
        capi::method_def<rows::kGetBatteryLevel>(single_frame_command<quelt::battery_level_request>),
        capi::method_def<rows::kGetDeviceInfo>(single_frame_command<quelt::device_info_request>),
        capi::method_def<rows::kEnableEegStreamMode>(enable_eeg_stream_mode),
        capi::method_def<rows::kEnableImpedanceDetectionMode>(enable_impedance_detection_mode),
        capi::method_def<rows::kDisableImpedanceDetectionMode>(disable_impedance_detection_mode),
        capi::method_def<rows::kStartLeadoffCheck>(start_leadoff_check),
        capi::method_def<rows::kStopLeadoffCheck>(single_frame_command<quelt::stop_message>),
        capi::method_def<rows::kStartEegStream>(single_frame_command<quelt::start_message>),
        capi::method_def<rows::kStopEegStream>(single_frame_command<quelt::stop_message>),
        capi::method_def<rows::kStartImuStream>(single_frame_command<quelt::imu_start_message>),
        capi::method_def<rows::kStopImuStream>(single_frame_command<quelt::imu_stop_message>),
        capi::method_def<rows::kGetEegConfig>(single_frame_command<quelt::eeg_query_message>),
        capi::method_def<rows::kGetImuConfig>(single_frame_command<quelt::imu_query_message>),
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
    // Each instance stores a utils::TcpClientHandle, which dealloc_instance destroys. tp_doc comes
    // from the constructor row.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<rows::kConstructor>)},
        {Py_tp_new, reinterpret_cast<void*>(client_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<utils::TcpClientHandle>)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // basicsize is the whole TcpClientObject with no variable part. Without Py_TPFLAGS_BASETYPE
    // the class cannot be subclassed, and IMMUTABLETYPE stops its attributes from being reassigned
    // from Python.
    static PyType_Spec type_spec{kQualifiedName, static_cast<int>(sizeof(TcpClientObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

// The cell calls create_type on its first get(), so the type exists only once something asks for
// it.
capi::TypeCell g_type{create_type};

// ---- description records: the class and its methods, from the same rows ----

constexpr capi::ClassRecord kClassRecord{kQualifiedName, rows::kConstructor.summary, {}, {}};
// The method records list the constructor row and then the same twenty-nine rows as the method
// table, in the same order. A row added to only one of the two lists leaves the class and its
// description disagreeing.
constexpr capi::MethodBlockRecord kMethodBlock{
    kQualifiedName, {},
    capi::method_records<rows::kConstructor, rows::kStartDataStream, rows::kStartStream, rows::kDisconnectTcp,
                         rows::kDisconnectTcpBlocking, rows::kSendCommand, rows::kGetBatteryLevel,
                         rows::kGetDeviceInfo, rows::kEnableEegStreamMode, rows::kEnableImpedanceDetectionMode,
                         rows::kDisableImpedanceDetectionMode, rows::kStartLeadoffCheck, rows::kStopLeadoffCheck,
                         rows::kStartEegStream, rows::kStopEegStream, rows::kStartImuStream, rows::kStopImuStream,
                         rows::kGetEegConfig, rows::kGetImuConfig, rows::kSetEegConfig, rows::kUpdateEegConfig,
                         rows::kSetImuConfig, rows::kStartImuGyroCalibration, rows::kStopImuGyroCalibration,
                         rows::kGetImuCalibrationSampleCount, rows::kStartImuMagCalibration,
                         rows::kStopImuMagCalibration, rows::kGetImuMagCalibrationSampleCount,
                         rows::kPopImuMagCalibrationRawSamples, rows::kSetImuMagCalibrationAdvanced>,
    kQueltClientMethodsFile, capi::line_here()};
// Nothing refers to these two objects. [[gnu::used]] keeps them in the build, so their
// constructors run at static initialization and submit the records.
[[gnu::used]] const capi::RecordSubmission g_class_submitted{kClassRecord};
[[gnu::used]] const capi::RecordSubmission g_methods_submitted{kMethodBlock};

}  // namespace

// Hands out the type held by g_type, building it through create_type the first time.
PyTypeObject* quelt_client_type() { return g_type.get(); }

}  // namespace quelt::python
