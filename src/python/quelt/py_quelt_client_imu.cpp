// QueltClient's IMU calibration: collection started and ended through the
// signal pipeline's collectors, corrections sent to the headset. The commands
// are domain code (quelt/imu_calibration_commands.h); these entries take the
// place, start the awaitable and build the Python results.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/pyref.h"
#include "python/quelt/quelt_client_methods.h"
#include "python/quelt/quelt_client_rows.h"
#include "quelt/imu_calibration.h"
#include "quelt/imu_calibration_commands.h"

namespace quelt::python::quelt_client {
namespace {

using quelt::CalibrationTriple;
using quelt::ImuSensor;

// Widens each float of the triple to double for Py_BuildValue's "(ddd)", giving a Python tuple of
// three floats; the result goes through capi::check.
PyObject* triple_result(const CalibrationTriple& t) {
    return capi::check(Py_BuildValue("(ddd)", static_cast<double>(t[0]), static_cast<double>(t[1]),
                                     static_cast<double>(t[2])));
}

PyObject* optional_triple_result(std::optional<CalibrationTriple> offset) {
    // An empty optional from the body becomes None; otherwise the triple becomes a tuple.
    if (!offset) Py_RETURN_NONE;
    return triple_result(*offset);
}

// Shared by the gyro and mag start entries; only the sensor differs.
PyObject* start_calibration(PyObject* self, ImuSensor sensor) {
    return capi::object_frame([&]() -> PyObject* {
        utils::TcpClientHandle client = client_of(self);
        quelt::PlacedCommand command = quelt::place_calibration_start(client, sensor);
        return single_command_awaitable(std::move(client), std::move(command));
    });
}

// The offset is computed (and the collection ended) now; the correction is
// placed in the client's line now too, and written by the body.
PyObject* stop_calibration(PyObject* self, ImuSensor sensor) {
    return capi::object_frame([&]() -> PyObject* {
        utils::TcpClientHandle client = client_of(self);
        quelt::CalibrationStop stop = quelt::place_calibration_stop(client, sensor);
        auto body = [client = std::move(client), stop = std::move(stop)]() mutable {
            return value_or_raise(quelt::finish_calibration_body(std::move(client), std::move(stop)));
        };
        // The body owns the handle and the CalibrationStop, and its result reaches Python through
        // optional_triple_result as a tuple or None.
        return capi::start_awaitable(std::move(body), optional_triple_result);
    });
}

PyObject* count_result(std::size_t count) { return capi::check(PyLong_FromSize_t(count)); }

}  // namespace

// These four entries ignore their argument and differ only in the sensor they pass on.
PyObject* start_imu_gyro_calibration(PyObject* self, PyObject*) { return start_calibration(self, ImuSensor::Gyro); }

PyObject* start_imu_mag_calibration(PyObject* self, PyObject*) { return start_calibration(self, ImuSensor::Mag); }

PyObject* stop_imu_gyro_calibration(PyObject* self, PyObject*) { return stop_calibration(self, ImuSensor::Gyro); }

PyObject* stop_imu_mag_calibration(PyObject* self, PyObject*) { return stop_calibration(self, ImuSensor::Mag); }

// self is not used. The count comes from a function that takes no client, so every instance
// reports the same count.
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
        // PyRef owns the list until release(). If building a tuple throws part way, the list is
        // released, and CPython's list deallocation skips the slots that are still empty.
        capi::PyRef list = capi::PyRef::steal(capi::check(PyList_New(static_cast<Py_ssize_t>(outcome.samples.size()))));
        for (std::size_t i = 0; i < outcome.samples.size(); ++i) {
            // PyList_SET_ITEM takes over the tuple's reference and does no bounds check; i stays
            // below the size the list was created with.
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
        // The twelve parameters are read in row order. Each is converted to double under its own
        // name and then narrowed to float.
        const auto& names = capi::parameter_names<rows::kSetImuMagCalibrationAdvanced>;
        std::array<float, 12> v{};
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<float>(capi::arg(names[i], [&] { return capi::to_f64(parsed[i]); }));
        }
        // The values fill the matrix three at a time: v[0..2], v[3..5], v[6..8] and v[9..11] form
        // its four groups in order.
        const quelt::MagCalibrationMatrix matrix{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]},
                                                 {v[9], v[10], v[11]}};
        // Every argument is converted before placing, so one bad value raises without taking a
        // place.
        quelt::PlacedCommand command = quelt::place_mag_calibration_matrix(client, matrix);
        auto body = [client = std::move(client), command = std::move(command)]() mutable {
            return value_or_raise(quelt::send_mag_calibration_matrix_body(std::move(client), std::move(command)));
        };
        // No result converter is passed here, unlike the methods that return an id.
        return capi::start_awaitable(std::move(body));
    });
}

}  // namespace quelt::python::quelt_client
