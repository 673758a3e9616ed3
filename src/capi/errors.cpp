/*
 * Sets Python exceptions and throws PyErrAlreadySet, creates the two panic exception classes on
 * first use, and renders objects and pending exceptions as text. Every raise variant ends in the
 * throw, so callers unwind to a frame that returns NULL or -1. Each panic class is kept in a
 * function-local static; if creating it fails, the static stays null and creation is tried again
 * on the next call. The text helpers turn their own failures into fallback text.
 */
#include "capi/errors.h"

#include <cstdio>

#include "capi/pyref.h"

namespace quelt::capi {

namespace {
// Fixed text for a fault that carries no message of its own.
constexpr const char* kUnknownFault = "unknown error";
constexpr std::string_view kAsyncPanicPrefix = "awaitable body panicked: ";
}  // namespace

void throw_pending() { throw PyErrAlreadySet{}; }

void raise(PyObject* exception_type, std::string_view message) {
    // If building the message fails, the exception from that failure stays set instead, and the
    // throw below still reports a pending error.
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text != nullptr) {
        PyErr_SetObject(exception_type, text);
        Py_DECREF(text);
    }
    throw PyErrAlreadySet{};
}

void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_overflow_error(std::string_view message) { raise(PyExc_OverflowError, message); }
void raise_runtime_error(std::string_view message) { raise(PyExc_RuntimeError, message); }

PyObject* panic_exception_type() {
    // Created under the interpreter lock; kept for the life of the process.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("quelt_sdk.PanicException",
                                         "An internal fault of the SDK during a synchronous call.",
                                         PyExc_BaseException, nullptr);
    }
    return type;
}

PyObject* async_panic_exception_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("quelt_sdk.AsyncPanicException",
                                         "An internal fault of the SDK inside an awaitable.",
                                         PyExc_Exception, nullptr);
    }
    return type;
}

std::string async_panic_text(std::string_view message) {
    std::string text(kAsyncPanicPrefix);
    // An empty message gets the fixed text, so "" yields "awaitable body panicked: unknown error".
    text += message.empty() ? std::string_view(kUnknownFault) : message;
    return text;
}

void set_panic(const char* message, const char* where) noexcept {
    const char* text = message != nullptr ? message : kUnknownFault;
    // The diagnostic is written before the class is looked up, so it still appears when creating
    // the class fails.
    std::fprintf(stderr, "quelt_sdk: internal fault at %s: %s\n", where != nullptr ? where : "?", text);
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // creating the class failed and left that error set
    PyErr_SetString(type, text);
}

std::string pending_exception_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalised so that value is an exception instance whose str() is the message; PyErr_Restore
    // takes back the fetched references, so the exception stays pending.
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = value != nullptr ? object_str(value) : std::string();
    PyErr_Restore(type, value, traceback);
    return text;
}

std::string object_str(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return std::string(utf8, static_cast<size_t>(size));
}

std::string type_name(PyObject* object) {
    // PyType_GetName returns a new reference to __name__; if it fails, the C-level tp_name is used
    // instead.
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8 == nullptr) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    return utf8;
}

std::string take_exception_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return std::string();
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type = PyRef::steal(type), owned_value = PyRef::steal(value), owned_tb = PyRef::steal(traceback);
    // The type's tp_name followed by str(value), which is empty when there is no value.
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
        // Any failure in importing traceback, formatting or joining is discarded, so the result
        // still holds the type and message line and no exception is left set.
        PyErr_Clear();
    }
    return text;
}

}  // namespace quelt::capi
