#pragma once
// One row of the module's registration table: a class or a function, added in
// table order to the module and its __all__.

#include <Python.h>

namespace quelt::python {

struct Registration {
    PyTypeObject* (*type)();    // a class: its type object, created on first use
    PyMethodDef* function;      // or a function: its definition (lives for the process)
};

constexpr Registration register_class(PyTypeObject* (*type)()) { return Registration{type, nullptr}; }
constexpr Registration register_function(PyMethodDef* function) { return Registration{nullptr, function}; }

}  // namespace quelt::python
