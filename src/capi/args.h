#pragma once
// Matching Python call arguments to a parameter list.
//
// Every parameter is positional-or-keyword; the first `required` ones must be
// given, the rest default to "missing" (a null slot). Errors are TypeError with
// the interpreter's familiar texts, prefixed by the callable's display name
// ("set_cfg()", "QueltClient.start_stream()", "LeadOffChip.__new__()").
//
// Entry points parse against their entry row (capi/entry_row.h):
// parse<kRow>(...) returns one slot per declared parameter. The plain
// Signature overloads remain for callables whose name is known only at run
// time (the enumeration classes, made from one factory).

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "capi/entry_row.h"

namespace quelt::capi {

struct Signature {
    const char* display_name;
    std::span<const char* const> parameters;
    std::size_t required;
};

// Fast calling convention with keyword names. `out` has one slot per parameter
// and receives borrowed references, null for parameters not given.
void parse_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** out);

// Tuple-and-dict convention (constructors).
void parse_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// Parsed arguments of one call, N parameters.
template <std::size_t N>
struct Args {
    std::array<PyObject*, N> slots{};
    PyObject* operator[](std::size_t index) const { return slots[index]; }
};

// A signature derived from an entry row, its parameter count in its type.
// Shared bodies that serve several rows of one shape (the same parameters on
// two classes) take it in place of the row.
template <std::size_t N>
struct RowSignature {
    Signature signature;
};

template <const auto& Row>
inline constexpr RowSignature<Row.parameter_count> signature_of{
    Signature{display_name<Row>, parameter_names<Row>, Row.required}};

// Parses the call against a row's signature: one slot per declared parameter,
// so reading a slot the row does not declare fails to compile.
template <std::size_t N>
std::array<PyObject*, N> parse(const RowSignature<N>& row, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    std::array<PyObject*, N> slots{};
    parse_fastcall(row.signature, args, nargsf, kwnames, slots.data());
    return slots;
}

template <std::size_t N>
std::array<PyObject*, N> parse(const RowSignature<N>& row, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, N> slots{};
    parse_tuple_dict(row.signature, args, kwargs, slots.data());
    return slots;
}

template <const auto& Row>
std::array<PyObject*, Row.parameter_count> parse(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return parse(signature_of<Row>, args, nargsf, kwnames);
}

template <const auto& Row>
std::array<PyObject*, Row.parameter_count> parse(PyObject* args, PyObject* kwargs) {
    return parse(signature_of<Row>, args, kwargs);
}

template <std::size_t N>
Args<N> parse(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    Args<N> parsed;
    parse_fastcall(signature, args, nargsf, kwnames, parsed.slots.data());
    return parsed;
}

template <std::size_t N>
Args<N> parse(const Signature& signature, PyObject* args, PyObject* kwargs) {
    Args<N> parsed;
    parse_tuple_dict(signature, args, kwargs, parsed.slots.data());
    return parsed;
}

}  // namespace quelt::capi
