#pragma once
// Raising Python exceptions from C++ and the two panic exception classes.
//
// Code of the Python layer reports a Python exception by setting it and
// throwing PyErrAlreadySet; the call frame (call_frame.h) turns that into a
// NULL/-1 return. Any other C++ exception reaching a frame is an internal
// fault and becomes the binding layer's panic exception.

#include <Python.h>

#include <string>
#include <string_view>

namespace quelt::capi {

// Thrown after a Python exception has been set on the current thread.
struct PyErrAlreadySet {};

// Throws PyErrAlreadySet; the Python exception must already be set.
[[noreturn]] void throw_pending();

[[noreturn]] void raise(PyObject* exception_type, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_overflow_error(std::string_view message);
[[noreturn]] void raise_runtime_error(std::string_view message);

// Throws PyErrAlreadySet when `result` is null (a failed C-API call).
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw_pending();
    return result;
}
inline int check(int status) {
    if (status < 0) throw_pending();
    return status;
}

// Panic exception of synchronous calls: derives from BaseException, so
// `except Exception` does not swallow an internal fault. Created on first use.
PyObject* panic_exception_type();

// Panic exception of awaitable bodies, raised at `await`: derives from Exception.
PyObject* async_panic_exception_type();
// The text an awaitable's panic carries for a fault with message `message`
// (empty for none).
std::string async_panic_text(std::string_view message);

// Sets the binding layer's panic exception for a fault and writes a short
// diagnostic to standard error. `message` may be null (no text carried).
void set_panic(const char* message, const char* where) noexcept;

// The current exception's str(), or an empty string; leaves it set.
std::string pending_exception_text();

// Renders the pending Python exception (type, value and traceback when there
// is one) and clears it. Requires the interpreter lock.
std::string take_exception_text();

// str(obj), or "<unprintable>" (clears the error).
std::string object_str(PyObject* object);

// The Python-visible name of an object's type (its __name__).
std::string type_name(PyObject* object);

}  // namespace quelt::capi
