// QueltClient's IMU calibration: collection started and ended through the
// signal pipeline's collectors, corrections sent to the headset.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/pyref.h"
#include "python/quelt/quelt_client_commands.h"
#include "python/quelt/quelt_client_rows.h"
#include "quelt/imu_calibration.h"

namespace quelt::python::quelt_client {
namespace {

using async::TicketMutex;
using quelt::CalibrationTriple;

// The two sensors that are calibrated here, and where each one's texts differ.
struct Sensor {
    std::int32_t qp::ImuConfig::*type;
    const char* correction_failed;
    const char* switch_failed;
};

constexpr Sensor kGyro{&qp::ImuConfig::gyro_type, "Failed to send gyro calibration correction: {}",
                       "Failed to switch gyro to calibrated output: {}"};
constexpr Sensor kMag{&qp::ImuConfig::mag_type, "Failed to send mag calibration correction: {}",
                      "Failed to switch mag to calibrated output: {}"};
constexpr const char* kAdvancedFailed = "Failed to send advanced mag calibration matrix: {}";

// imu { config { <sensor> type }, enable true }: also turns the IMU stream on.
qp::AppMain sensor_output_message(const Sensor& sensor, std::int32_t type) {
    qp::AppMain envelope;
    qp::ImuAcqRequest& imu = envelope.imu.emplace();
    imu.config.emplace().*sensor.type = type;
    imu.enable = qp::BoolValue{true};
    return envelope;
}

// imu { config { correction } } (no enable).
qp::AppMain correction_message(qp::ImuCalibrationConfig correction) {
    qp::AppMain envelope;
    envelope.imu.emplace().config.emplace().correction = std::move(correction);
    return envelope;
}

qp::Xyz xyz(const CalibrationTriple& t) { return qp::Xyz{t[0], t[1], t[2]}; }

PyObject* triple_result(const CalibrationTriple& t) {
    return capi::check(Py_BuildValue("(ddd)", static_cast<double>(t[0]), static_cast<double>(t[1]),
                                     static_cast<double>(t[2])));
}

PyObject* optional_triple_result(std::optional<CalibrationTriple> offset) {
    if (!offset) Py_RETURN_NONE;
    return triple_result(*offset);
}

// Correction, pause, calibrated output: the lock is held for each write
// only, so other commands may go out during the pause.
asio::awaitable<std::monostate> send_correction(utils::TcpClientHandle client, PlacedCommand correction,
                                                const char* correction_failed, Sensor sensor) {
    {
        TicketMutex::Guard guard = co_await correction.place.acquire();
        co_await write_frame(client->client, std::move(correction.frame), correction_failed);
    }
    co_await pause(CALIBRATION_PAUSE);
    qp::AppMain calibrated = sensor_output_message(sensor, qp::ImuDataType::CALIBRATED_DATA);
    co_await write_command_alone(client, std::move(calibrated), sensor.switch_failed);
    co_return std::monostate{};
}

asio::awaitable<std::optional<CalibrationTriple>> finish_body(utils::TcpClientHandle client,
                                                              std::optional<PlacedCommand> correction, Sensor sensor,
                                                              std::optional<CalibrationTriple> offset) {
    if (correction) co_await send_correction(std::move(client), std::move(*correction), sensor.correction_failed, sensor);
    co_return offset;
}

PyObject* start_calibration(PyObject* self, const Sensor& sensor, void (*begin)()) {
    return capi::object_frame([&]() -> PyObject* {
        utils::TcpClientHandle client = client_of(self);
        PlacedCommand command = place_command(client, sensor_output_message(sensor, qp::ImuDataType::RAW_DATA));
        begin();
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

// The offset is computed (and the collection ended) now; the correction is
// placed in the client's line now too, and written by the body.
PyObject* stop_calibration(PyObject* self, const Sensor& sensor, std::optional<CalibrationTriple> (*finish)(),
                           qp::ImuCalibrationConfig (*correction_of)(const CalibrationTriple&)) {
    return capi::object_frame([&]() -> PyObject* {
        utils::TcpClientHandle client = client_of(self);
        const std::optional<CalibrationTriple> offset = finish();
        std::optional<PlacedCommand> correction;
        if (offset) correction = place_command(client, correction_message(correction_of(*offset)));
        auto body = [client = std::move(client), correction = std::move(correction), sensor, offset]() mutable {
            return finish_body(std::move(client), std::move(correction), sensor, offset);
        };
        return capi::start_awaitable(std::move(body), optional_triple_result);
    });
}

qp::ImuCalibrationConfig gyro_correction(const CalibrationTriple& offset) {
    qp::ImuCalibrationConfig correction;
    correction.gyro = xyz(offset);
    return correction;
}

qp::ImuCalibrationConfig mag_correction(const CalibrationTriple& offset) {
    qp::ImuCalibrationConfig correction;
    correction.mag_hard_iron = xyz(offset);
    return correction;
}

PyObject* count_result(std::size_t count) { return capi::check(PyLong_FromSize_t(count)); }

}  // namespace

PyObject* start_imu_gyro_calibration(PyObject* self, PyObject*) {
    return start_calibration(self, kGyro, quelt::begin_gyro_calibration);
}

PyObject* start_imu_mag_calibration(PyObject* self, PyObject*) {
    return start_calibration(self, kMag, quelt::begin_mag_calibration);
}

PyObject* stop_imu_gyro_calibration(PyObject* self, PyObject*) {
    return stop_calibration(self, kGyro, quelt::finish_gyro_calibration, gyro_correction);
}

PyObject* stop_imu_mag_calibration(PyObject* self, PyObject*) {
    return stop_calibration(self, kMag, quelt::finish_mag_calibration, mag_correction);
}

PyObject* get_imu_calibration_sample_count(PyObject*, PyObject*) {
    return capi::object_frame([&] { return count_result(quelt::gyro_calibration_sample_count()); });
}

PyObject* get_imu_mag_calibration_sample_count(PyObject*, PyObject*) {
    return capi::object_frame([&] { return count_result(quelt::mag_calibration_sample_count()); });
}

// Takes the samples and ends the collection in one step, so a sample that
// arrives meanwhile is either returned or not collected at all.
PyObject* pop_imu_mag_calibration_raw_samples(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        const quelt::MagCalibrationOutcome outcome = quelt::finish_mag_calibration_with_samples();
        capi::PyRef list = capi::PyRef::steal(capi::check(PyList_New(static_cast<Py_ssize_t>(outcome.samples.size()))));
        for (std::size_t i = 0; i < outcome.samples.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), triple_result(outcome.samples[i]));
        }
        return list.release();
    });
}

PyObject* set_imu_mag_calibration_advanced(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                           PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kSetImuMagCalibrationAdvanced>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const auto& names = capi::parameter_names<rows::kSetImuMagCalibrationAdvanced>;
        std::array<float, 12> v{};
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<float>(capi::arg(names[i], [&] { return capi::to_f64(parsed[i]); }));
        }
        qp::ImuCalibrationConfig correction;
        correction.mag_hard_iron = qp::Xyz{v[0], v[1], v[2]};
        correction.mag_soft_iron_a = qp::Xyz{v[3], v[4], v[5]};
        correction.mag_soft_iron_b = qp::Xyz{v[6], v[7], v[8]};
        correction.mag_soft_iron_c = qp::Xyz{v[9], v[10], v[11]};
        PlacedCommand command = place_command(client, correction_message(std::move(correction)));
        auto body = [client = std::move(client), command = std::move(command)]() mutable {
            return send_correction(std::move(client), std::move(command), kAdvancedFailed, kMag);
        };
        return capi::start_awaitable(std::move(body), [](std::monostate) { return capi::unit_result(); });
    });
}

}  // namespace quelt::python::quelt_client
