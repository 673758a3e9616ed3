#pragma once
// Entry points of functions and methods for PyMethodDef tables.
//
// Every function and method with parameters uses the fast calling convention
// with keyword names; the table's slot type is the generic PyCFunction.

#include <Python.h>

namespace quelt::capi {

using FastcallEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

inline constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

inline PyCFunction fastcall(FastcallEntry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace quelt::capi
