#pragma once
// Entry points of functions and methods for PyMethodDef tables.
//
// Every function and method with parameters uses the fast calling convention
// with keyword names; the table's slot type is the generic PyCFunction, so
// the one cast between the two lives here. A table entry is made from the
// callable's entry row (capi/entry_row.h), which supplies its name, flags and
// docstring; a module function's entry also submits the row's description
// record (capi/interface_record.h) when the row has one, and lists the row as
// one without a record otherwise.

#include <Python.h>

#include "capi/entry_row.h"
#include "capi/interface_record.h"

namespace quelt::capi {

using FastcallEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
// Fast calling convention without keywords (positional arguments only).
using PositionalFastcallEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

inline constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

inline PyCFunction fastcall(FastcallEntry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

inline PyCFunction fastcall(PositionalFastcallEntry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

namespace entry_detail {
template <const auto& Row>
constexpr int receiver_flags() {
    return Row.receiver == Receiver::static_method ? METH_STATIC : 0;
}
}  // namespace entry_detail

// The table entry of a row whose callable takes arguments.
template <const auto& Row>
PyMethodDef method_def(FastcallEntry entry) {
    static_assert(Row.receiver != Receiver::constructor, "constructors are type slots, not table entries");
    submit_description<Row>();
    return {attribute_name<Row>, fastcall(entry), kFastcallFlags | entry_detail::receiver_flags<Row>(), doc<Row>};
}

// The table entry of a row without parameters.
template <const auto& Row>
PyMethodDef method_def(PyCFunction no_arguments) {
    static_assert(Row.parameter_count == 0, "a METH_NOARGS entry's row declares no parameters");
    static_assert(Row.receiver != Receiver::constructor, "constructors are type slots, not table entries");
    submit_description<Row>();
    return {attribute_name<Row>, no_arguments, METH_NOARGS | entry_detail::receiver_flags<Row>(), doc<Row>};
}

}  // namespace quelt::capi
