#pragma once
// What the QueltClient method files share: reading the client handle and the
// optional enumeration arguments, starting the awaitable of a placed command
// or of a domain sequence, and the entry points defined in the other
// QueltClient files. The commands and sequences themselves are domain code
// (quelt/device_commands.h and the files beside it).
//
// Order of writes: a method takes its place in the client's FIFO lock and its
// message id(s) together at call time, on the calling thread, with the
// interpreter lock held and nothing in between that could let another Python
// thread in (quelt/device_commands.h, utils/tcp_client.h "Order of writes").
// Arguments are converted before the place is taken.
//
// Threading: helpers that take PyObject run on the calling Python thread with
// the interpreter lock held; value_or_raise runs on the awaitable runtime
// without it.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "capi/awaitable.h"
#include "quelt/device_commands.h"
#include "quelt/device_settings.h"
#include "utils/tcp_client.h"

namespace quelt::python::quelt_client {

// The client handle of `self` (a QueltClient), read under a shared borrow.
utils::TcpClientHandle client_of(PyObject* self);

// Optional enumeration arguments: nothing when missing or None.
std::optional<quelt::EegSampleRate> optional_eeg_sample_rate(PyObject* value);
std::optional<quelt::EegSignalGain> optional_eeg_signal_gain(PyObject* value);
std::optional<quelt::EegSignalSource> optional_eeg_signal_source(PyObject* value);

PyObject* id_result(std::uint32_t msg_id);

// The outcome of a domain body as the awaitable's: its value, or RuntimeError
// with the failure's text (capi::AwaitableError).
template <class T>
asio::awaitable<T> value_or_raise(asio::awaitable<quelt::CommandResult<T>> body) {
    quelt::CommandResult<T> result = co_await std::move(body);
    if (!result) throw capi::AwaitableError(result.error().message());
    co_return std::move(result).value();
}
asio::awaitable<void> value_or_raise(asio::awaitable<quelt::CommandResult<void>> body);

// The awaitable of one placed command: writes it in its turn and resolves to
// its id, or raises RuntimeError "Failed to send command to TCP server: {}".
PyObject* single_command_awaitable(utils::TcpClientHandle client, quelt::PlacedCommand command);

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
