/*
 * Registers objects in a module together with their names in __all__, builds built-in functions
 * bound to a module, and creates heap types from specs, with TypeCell keeping one type per
 * process.
 */
#include "capi/module.h"

#include <fmt/format.h>

#include "capi/errors.h"
#include "capi/pyref.h"

namespace quelt::capi {

void add_to_module(PyObject* module, const char* name, PyObject* object) {
    // Taking ownership first means the consumed reference is released even when a later step
    // throws.
    PyRef owned = PyRef::steal(object);
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is replaced by a new empty list; any other lookup error
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();
        all = PyRef::steal(check(PyList_New(0)));
        check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    PyRef text = PyRef::steal(check(PyUnicode_FromString(name)));
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) != 0) {
        // A non-list __all__ sets no Python error, so that case needs its own text.
        std::string cause = PyErr_Occurred() ? pending_exception_text() : std::string("__all__ is not a list");
        PyErr_Clear();
        throw std::runtime_error(fmt::format("could not append __name__ to __all__: {}", cause));
    }
    check(PyObject_SetAttrString(module, name, owned.get()));
}

PyObject* make_function(PyMethodDef* definition, PyObject* module) {
    PyRef module_name = PyRef::steal(check(PyModule_GetNameObject(module)));
    return check(PyCFunction_NewEx(definition, module, module_name.get()));
}

PyTypeObject* TypeCell::get() {
    if (type_ == nullptr) {
        PyTypeObject* created = factory_();
        // The factory may drop the interpreter lock, so another caller can store a type first; the
        // later one is then released.
        if (type_ == nullptr) {
            type_ = created;  // kept for the life of the process
        } else {
            Py_DECREF(created);
        }
    }
    return type_;
}

PyTypeObject* make_type(PyType_Spec* type_spec) {
    return reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(type_spec)));
}

}  // namespace quelt::capi
