#pragma once
// Conversion of Python arguments to C++ values, with the error texts callers see.
//
// Each `to_*` converter raises (sets the Python error, throws PyErrAlreadySet).
// `arg(name, ...)` wraps a converter so that a TypeError becomes
// "argument '<name>': <text>" with the original as its __cause__; other
// exceptions (OverflowError, UnicodeEncodeError) pass unchanged.
// All of these require the interpreter lock.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capi/errors.h"

namespace quelt::capi {

// Rewraps a pending TypeError as "argument '<name>': ..." (no-op for other errors).
void wrap_argument_error(const char* name);

template <class Convert>
auto arg(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PyErrAlreadySet&) {
        wrap_argument_error(name);
        throw;
    }
}

// "'<type>' object is not an instance of '<expected>'", or the None form.
[[noreturn]] void raise_not_instance(PyObject* object, const char* expected);

std::string to_text(PyObject* object);
std::uint8_t to_u8(PyObject* object);
std::uint16_t to_u16(PyObject* object);
std::uint32_t to_u32(PyObject* object);
std::uint64_t to_size(PyObject* object);
bool to_bool(PyObject* object);
double to_f64(PyObject* object);
std::vector<double> to_f64_vec(PyObject* object);
std::vector<std::uint8_t> to_byte_vec(PyObject* object);
std::vector<std::string> to_text_vec(PyObject* object);
// Instance of `type` or a subclass, else the not-an-instance error naming `class_name`.
PyObject* to_instance(PyObject* object, PyTypeObject* type, const char* class_name);

// Optional kinds: a missing argument (null) or None gives nothing.
inline bool is_absent(PyObject* object) { return object == nullptr || object == Py_None; }

template <class Convert>
auto optional_arg(const char* name, PyObject* object, Convert&& convert)
    -> std::optional<decltype(convert(object))> {
    if (is_absent(object)) return std::nullopt;
    return arg(name, [&] { return convert(object); });
}

// Result conversion helpers (new references; throw on failure).
PyObject* from_text(std::string_view text);
PyObject* from_f64_vec(const std::vector<double>& values);

}  // namespace quelt::capi
