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

std::string take_exception_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return std::string();
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(traceback);
    std::string text = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
                       (value != nullptr ? object_str(value) : std::string());
    if (traceback != nullptr) {
        PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
        PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback)) : PyRef();
        if (lines) {
            text += "\nTraceback (most recent call last):\n";
            PyRef joined = PyRef::steal(PyUnicode_Join(PyRef::steal(PyUnicode_FromString("")).get(), lines.get()));
            if (joined) text += object_str(joined.get());
        }
        PyErr_Clear();
    }
    return text;
}

}  // namespace quelt::capi
