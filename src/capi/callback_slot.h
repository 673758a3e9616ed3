#pragma once
// A process-wide slot holding at most one Python callable.
//
// Store (from Python, interpreter lock held): swap under the slot's write lock,
// release the previous object after the lock is gone. Invoke (any thread):
// take the interpreter lock, copy a new reference under the read lock, let the
// lock go, then call. No slot lock is ever held while Python runs or while the
// interpreter lock is awaited, so a callable may replace its own slot.

#include <Python.h>

#include <shared_mutex>
#include <string>
#include <string_view>

#include "capi/pyref.h"

namespace quelt::capi {

class PyCallbackSlot {
public:
    PyCallbackSlot() = default;
    PyCallbackSlot(const PyCallbackSlot&) = delete;
    PyCallbackSlot& operator=(const PyCallbackSlot&) = delete;

    // Stores `object` (None empties the slot). Requires the interpreter lock.
    void store(PyObject* object);

    // A new reference to the stored callable, or null. Requires the interpreter lock.
    PyRef load() const;

    // Whether a callable is stored; needs no interpreter lock.
    bool is_set() const;

private:
    mutable std::shared_mutex mutex_;
    PyObject* object_ = nullptr;  // strong reference; never Python None
};

}  // namespace quelt::capi
