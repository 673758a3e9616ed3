#pragma once
// Python instances that hold one C++ value and a borrow flag.
//
// The value is constructed in place after allocation and destroyed by the
// type's deallocator, so any C++ type (with vectors, strings, ...) can live in
// a heap type. Types using this layout must set Py_tp_dealloc to
// dealloc_instance<T>. Everything here requires the interpreter lock.

#include <Python.h>

#include <new>
#include <utility>

#include "capi/borrow.h"
#include "capi/errors.h"

namespace quelt::capi {

template <class T>
struct Instance {
    PyObject_HEAD
    BorrowFlag borrow;
    T value;
};

template <class T>
Instance<T>& instance_of(PyObject* self) {
    return *reinterpret_cast<Instance<T>*>(self);
}

// A new instance of `type` (whose basic size is sizeof(Instance<T>)) holding
// `value`. Also serves types that cannot be instantiated from Python.
template <class T>
PyObject* new_instance(PyTypeObject* type, T value) {
    PyObject* self = check(type->tp_alloc(type, 0));
    auto* instance = reinterpret_cast<Instance<T>*>(self);
    new (&instance->borrow) BorrowFlag();
    new (&instance->value) T(std::move(value));
    return self;
}

template <class T>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* instance = reinterpret_cast<Instance<T>*>(self);
    instance->value.~T();
    instance->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);  // heap-type instances own a reference to their type
}

}  // namespace quelt::capi
