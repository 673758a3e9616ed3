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

// A list of lists of float. Built after the pipeline's locks are released.
PyObject* rows_to_list(const std::vector<std::vector<double>>& rows) {
    PyRef list = PyRef::steal(capi::check(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), capi::from_f64_vec(rows[i]));
    }
    return list.release();
}

PyObject* set_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"eeg_buffer_len", "imu_buffer_len", "imp_win_len"};
        auto parsed = capi::parse<3>(capi::Signature{"set_cfg()", kParams, 3}, args, nargs, kwnames);
        const std::size_t eeg = capi::arg("eeg_buffer_len", [&] { return capi::to_size(parsed[0]); });
        const std::size_t imu = capi::arg("imu_buffer_len", [&] { return capi::to_size(parsed[1]); });
        const std::size_t imp = capi::arg("imp_win_len", [&] { return capi::to_size(parsed[2]); });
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
template <class Read>
PyObject* read_buffer(const char* display_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read) {
    static const char* const kParams[] = {"take", "clean"};
    auto parsed = capi::parse<2>(capi::Signature{display_name, kParams, 2}, args, nargs, kwnames);
    const std::size_t take = capi::arg("take", [&] { return capi::to_size(parsed[0]); });
    const bool clean = capi::arg("clean", [&] { return capi::to_bool(parsed[1]); });
    return rows_to_list(read(take, clean));
}

PyObject* get_eeg_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame(
        [&]() -> PyObject* { return read_buffer("get_eeg_buffer()", args, nargs, kwnames, quelt::get_eeg_buffer); });
}

PyObject* get_imu_buffer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame(
        [&]() -> PyObject* { return read_buffer("get_imu_buffer()", args, nargs, kwnames, quelt::get_imu_buffer); });
}

}  // namespace

PyMethodDef set_cfg_def = {"set_cfg", capi::fastcall(set_cfg), capi::kFastcallFlags,
                           "set_cfg(eeg_buffer_len, imu_buffer_len, imp_win_len)\n--\n\n"};
PyMethodDef clear_eeg_buffer_def = {"clear_eeg_buffer", clear_eeg_buffer, METH_NOARGS, "clear_eeg_buffer()\n--\n\n"};
PyMethodDef clear_imu_buffer_def = {"clear_imu_buffer", clear_imu_buffer, METH_NOARGS, "clear_imu_buffer()\n--\n\n"};
PyMethodDef clear_imp_eeg_buffers_def = {"clear_imp_eeg_buffers", clear_imp_eeg_buffers, METH_NOARGS,
                                         "clear_imp_eeg_buffers()\n--\n\n"};
PyMethodDef get_eeg_buffer_def = {"get_eeg_buffer", capi::fastcall(get_eeg_buffer), capi::kFastcallFlags,
                                  "get_eeg_buffer(take, clean)\n--\n\n"};
PyMethodDef get_imu_buffer_def = {"get_imu_buffer", capi::fastcall(get_imu_buffer), capi::kFastcallFlags,
                                  "get_imu_buffer(take, clean)\n--\n\n"};

}  // namespace quelt::python
