#pragma once
// Matching Python call arguments to a parameter list.
//
// Every parameter is positional-or-keyword; the first `required` ones must be
// given, the rest default to "missing" (a null slot). Errors are TypeError with
// the interpreter's familiar texts, prefixed by the callable's display name
// ("set_cfg()", "QueltClient.start_stream()", "LeadOffChip.__new__()").

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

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
