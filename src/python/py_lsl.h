#pragma once
// Python classes LslConfig and LslInletConfig: plain LSL configuration
// records with one read-write property per field. Type objects are created on
// first use (interpreter lock required).

#include <Python.h>

namespace quelt::python {

PyTypeObject* lsl_config_type();
PyTypeObject* lsl_inlet_config_type();

}  // namespace quelt::python
