#pragma once
// Python classes NotchFilter and SosFilter: a program's own zero-phase
// filters, designed once and immutable, independent of the process-wide
// banks. Type objects are created on first use (interpreter lock required).

#include <Python.h>

namespace quelt::python {

PyTypeObject* notch_filter_type();
PyTypeObject* sos_filter_type();

}  // namespace quelt::python
