#pragma once
// `LogLevel`: the five levels of the logging facade as a Python enumeration
// (Error 0 .. Trace 4). Exported for programs; no function takes or returns it.

#include <Python.h>

namespace quelt::python {

PyTypeObject* log_level_type();

}  // namespace quelt::python
