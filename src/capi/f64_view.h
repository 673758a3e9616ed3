#pragma once
// A sequence-of-floats argument read without copying where possible.
//
// A one-dimensional C-contiguous buffer of native doubles (a float64 numpy
// array, array('d')) is viewed in place: the buffer export is held until the
// view is destroyed, which keeps the memory alive and unresizable. Anything
// else is converted as to_f64_vec() converts it (strided double buffers
// copied without per-element objects, other sequences item by item), with the
// same values and errors. Construct and destroy with the interpreter lock
// held; the span is valid while the view lives.

#include <Python.h>

#include <span>
#include <vector>

namespace quelt::capi {

class F64View {
public:
    explicit F64View(PyObject* object);
    ~F64View();
    F64View(const F64View&) = delete;
    F64View& operator=(const F64View&) = delete;

    std::span<const double> span() const noexcept { return span_; }

private:
    Py_buffer view_{};
    bool viewing_ = false;
    std::vector<double> copy_;
    std::span<const double> span_;
};

}  // namespace quelt::capi
