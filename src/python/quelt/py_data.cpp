/*
 * Wraps the signal pipeline's buffer settings, clears and readers as Python module functions. Each
 * one runs inside object_frame, parses its arguments against its compile-time row, converts each
 * argument by name and then calls the quelt function. The two readers turn the returned rows into
 * a list of lists of float. At the end each row is paired with its C function to make its
 * PyMethodDef.
 */
#include "python/quelt/py_data.h"

#include <cstddef>
#include <vector>

#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_path.h"
#include "quelt/imu.h"
#include "quelt/leadoff.h"

namespace quelt::python {
namespace {

using capi::PyRef;

// These six have no description record (no `.described_in`); the stub
// generator declares them from their text signatures, typed by these rows.
constexpr auto kSetCfg = capi::module_function("set_cfg",
    {"eeg_buffer_len: int", "imu_buffer_len: int", "imp_win_len: int"}, 3);
constexpr auto kClearEegBuffer = capi::module_function("clear_eeg_buffer");
constexpr auto kClearImuBuffer = capi::module_function("clear_imu_buffer");
constexpr auto kClearImpEegBuffers = capi::module_function("clear_imp_eeg_buffers");
// Neither parameter has a default here, and the trailing count equals the list's length. The
// mdns_start_scan row, whose only parameter defaults to None, has 0 there.
constexpr auto kGetEegBuffer = capi::module_function("get_eeg_buffer", {"take: int", "clean: bool"}, 2)
    .returns("list[list[float]]");
constexpr auto kGetImuBuffer = capi::module_function("get_imu_buffer", {"take: int", "clean: bool"}, 2)
    .returns("list[list[float]]");

// A list of lists of float. Built after the pipeline's locks are released.
PyObject* rows_to_list(const std::vector<std::vector<double>>& rows) {
    // The list is pre-sized and filled with PyList_SET_ITEM, which takes over each row's reference
    // without checks. If a row conversion throws, the PyRef drops the partly filled list together
    // with its still-null slots.
    PyRef list = PyRef::steal(capi::check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), capi::from_f64_vec(rows[i]));
    }
    return list.release();
}

PyObject* set_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSetCfg>(args, nargs, kwnames);
        // The lengths are converted in order, so a bad eeg_buffer_len is reported before the other
        // two are looked at.
        const std::size_t eeg = capi::arg("eeg_buffer_len", [&] { return capi::to_size(parsed[0]); });
        const std::size_t imu = capi::arg("imu_buffer_len", [&] { return capi::to_size(parsed[1]); });
        const std::size_t imp = capi::arg("imp_win_len", [&] { return capi::to_size(parsed[2]); });
        // This is reached only after all three conversions succeed, so a call with any bad
        // argument leaves the settings untouched.
        quelt::set_cfg(eeg, imu, imp);
        Py_RETURN_NONE;
    });
}

PyObject* clear_eeg_buffer(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        quelt::clear_eeg_packet_buffer();
        Py_RETURN_NONE;
    });
}

PyObject* clear_imu_buffer(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        quelt::clear_imu_buffer();
        Py_RETURN_NONE;
    });
}

PyObject* clear_imp_eeg_buffers(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        quelt::clear_leadoff_buffers();
        Py_RETURN_NONE;
    });
}

// (take, clean) of both buffer readers.
template <const auto& Row, class Read>
PyObject* read_buffer(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read) {
    // Row is bound by reference, so each instantiation parses with its own function's row. read
    // receives take and clean exactly as they were converted.
    auto parsed = capi::parse<Row>(args, nargs, kwnames);
    const std::size_t take = capi::arg("take", [&] { return capi::to_size(parsed[0]); });
    const bool clean = capi::arg("clean", [&] { return capi::to_bool(parsed[1]); });
    // The rows returned by read live as a temporary until rows_to_list has copied every value into
    // Python floats.
    return rows_to_list(read(take, clean));
}

PyObject* get_eeg_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame(
        [&]() -> PyObject* { return read_buffer<kGetEegBuffer>(args, nargs, kwnames, quelt::get_eeg_buffer); });
}

PyObject* get_imu_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame(
        [&]() -> PyObject* { return read_buffer<kGetImuBuffer>(args, nargs, kwnames, quelt::get_imu_buffer); });
}

}  // namespace

// These namespace-scope definitions are made at static initialisation and are referred to by the
// module's registration table.
PyMethodDef set_cfg_def = capi::method_def<kSetCfg>(set_cfg);
PyMethodDef clear_eeg_buffer_def = capi::method_def<kClearEegBuffer>(clear_eeg_buffer);
PyMethodDef clear_imu_buffer_def = capi::method_def<kClearImuBuffer>(clear_imu_buffer);
PyMethodDef clear_imp_eeg_buffers_def = capi::method_def<kClearImpEegBuffers>(clear_imp_eeg_buffers);
PyMethodDef get_eeg_buffer_def = capi::method_def<kGetEegBuffer>(get_eeg_buffer);
PyMethodDef get_imu_buffer_def = capi::method_def<kGetImuBuffer>(get_imu_buffer);

}  // namespace quelt::python
