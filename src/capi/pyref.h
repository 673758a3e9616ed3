#pragma once
// Owning and borrowed handles to Python objects.
//
// PyRef owns one strong reference. It may only be created, copied or destroyed
// by a thread that holds the interpreter lock; to drop a reference from a thread
// that does not, hand it to release_later().

#include <Python.h>

#include <utility>

namespace quelt::capi {

class PyRef {
public:
    PyRef() = default;
    // Takes over a new reference (may be null).
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Adds a reference to a borrowed object (may be null).
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Queues a strong reference for release by the next thread that enters the
// module or otherwise takes the interpreter lock through this layer. Safe
// from any thread, with or without the interpreter lock.
void release_later(PyObject* object) noexcept;

// Releases every queued reference. Requires the interpreter lock.
void drain_pending_releases() noexcept;

}  // namespace quelt::capi
