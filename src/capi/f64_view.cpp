/*
 * Reads a float sequence without copying by borrowing a one-dimensional native-double buffer in
 * place, or else converts it through to_f64_vec into an owned vector; span_ points at whichever of
 * the two holds the data.
 */
#include "capi/f64_view.h"

#include <cstring>

#include "capi/convert.h"

namespace quelt::capi {
namespace {

// Accepts format "d" or "@d" with 8-byte items and, for two or more items, an 8-byte stride; with
// fewer items the stride is never used.
bool is_contiguous_doubles(const Py_buffer& view) {
    return view.ndim == 1 && view.format != nullptr &&
           (std::strcmp(view.format, "d") == 0 || std::strcmp(view.format, "@d") == 0) &&
           view.itemsize == static_cast<Py_ssize_t>(sizeof(double)) &&
           (view.shape[0] < 2 || view.strides[0] == static_cast<Py_ssize_t>(sizeof(double)));
}

}  // namespace

F64View::F64View(PyObject* object) {
    if (!PyUnicode_Check(object) && PySequence_Check(object) && PyObject_CheckBuffer(object)) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_STRIDES | PyBUF_FORMAT) == 0) {
            if (is_contiguous_doubles(view_)) {
                viewing_ = true;
                span_ = std::span<const double>(static_cast<const double*>(view_.buf),
                                                static_cast<std::size_t>(view_.shape[0]));
                return;
            }
            // A buffer that fails the check is released before the conversion, so the object is
            // not left with an export held.
            PyBuffer_Release(&view_);
        } else {
            PyErr_Clear();
        }
    }
    copy_ = to_f64_vec(object);
    span_ = copy_;
}

F64View::~F64View() {
    if (viewing_) PyBuffer_Release(&view_);
}

}  // namespace quelt::capi
