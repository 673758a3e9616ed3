#pragma once
// Building the module's contents: heap types, built-in functions and the
// ordered registration of names into the module and its __all__.

#include <Python.h>

#include <mutex>

namespace quelt::capi {

// Adds `object` (a new reference, consumed) under `name`, appending the name
// to the module's __all__ (created as an empty list when missing).
void add_to_module(PyObject* module, const char* name, PyObject* object);

// A built-in function bound to `module`, with the module's __name__ as its
// __module__. `definition` must live for the process.
PyObject* make_function(PyMethodDef* definition, PyObject* module);

// A heap type created once per process, the first time it is needed.
// Creation runs under the interpreter lock; a racing creator (the lock can be
// dropped inside type creation) keeps the first type stored.
class TypeCell {
public:
    using Factory = PyTypeObject* (*)();
    explicit constexpr TypeCell(Factory factory) : factory_(factory) {}
    PyTypeObject* get();

private:
    Factory factory_;
    PyTypeObject* type_ = nullptr;
};

// Creates a heap type from `type_spec` (which, with its name, must live for the process).
PyTypeObject* make_type(PyType_Spec* type_spec);

}  // namespace quelt::capi
