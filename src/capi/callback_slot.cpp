/*
 * Stores and reads the slot's callable: store takes its own reference before swapping under the
 * write lock and drops the old one after unlocking, while load and is_set read under the shared
 * lock.
 */
#include "capi/callback_slot.h"

#include <mutex>
#include <utility>

#include "capi/errors.h"

namespace quelt::capi {

void PyCallbackSlot::store(PyObject* object) {
    PyObject* incoming = nullptr;
    if (object != nullptr && object != Py_None) {
        Py_INCREF(object);
        incoming = object;
    }
    PyObject* previous;
    {
        std::unique_lock lock(mutex_);
        previous = std::exchange(object_, incoming);
    }
    Py_XDECREF(previous);  // may run a finaliser: no slot lock is held
}

PyRef PyCallbackSlot::load() const {
    std::shared_lock lock(mutex_);
    return PyRef::borrow(object_);
}

bool PyCallbackSlot::is_set() const {
    std::shared_lock lock(mutex_);
    return object_ != nullptr;
}

}  // namespace quelt::capi
