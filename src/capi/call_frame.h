#pragma once
// The frame every Python entry point runs in.
//
// Entering releases the references queued by threads without the interpreter
// lock. Leaving converts what escaped the body: PyErrAlreadySet means the
// Python exception is already set; any other C++ exception is an internal
// fault and becomes the panic exception. Nothing escapes into the interpreter.

#include <Python.h>

#include <cstdio>
#include <exception>
#include <source_location>

#include "capi/errors.h"
#include "capi/pyref.h"

namespace quelt::capi {

namespace detail {
inline void fault_from_current_exception(const std::source_location& where) noexcept {
    char location[256];
    std::snprintf(location, sizeof location, "%s:%u (%s)", where.file_name(),
                  static_cast<unsigned>(where.line()), where.function_name());
    try {
        throw;
    } catch (const std::exception& error) {
        set_panic(error.what(), location);
    } catch (...) {
        set_panic(nullptr, location);
    }
}
}  // namespace detail

// For entry points returning an object: null on failure.
template <class Body>
PyObject* object_frame(Body&& body,
                       const std::source_location where = std::source_location::current()) noexcept {
    drain_pending_releases();
    try {
        return body();
    } catch (const PyErrAlreadySet&) {
        return nullptr;
    } catch (...) {
        detail::fault_from_current_exception(where);
        return nullptr;
    }
}

// For entry points returning a status: -1 on failure.
template <class Body>
int status_frame(Body&& body, const std::source_location where = std::source_location::current()) noexcept {
    drain_pending_releases();
    try {
        return body();
    } catch (const PyErrAlreadySet&) {
        return -1;
    } catch (...) {
        detail::fault_from_current_exception(where);
        return -1;
    }
}

}  // namespace quelt::capi
