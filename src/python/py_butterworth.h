#pragma once
// Python classes LowPassFilter, HighPassFilter, BandPassFilter and
// BandStopFilter: a program's own closed-form Butterworth recursions, each
// object holding one record and its delay line. Type objects are created on
// first use (interpreter lock required).

#include <Python.h>

namespace quelt::python {

PyTypeObject* low_pass_filter_type();
PyTypeObject* high_pass_filter_type();
PyTypeObject* band_pass_filter_type();
PyTypeObject* band_stop_filter_type();

}  // namespace quelt::python
