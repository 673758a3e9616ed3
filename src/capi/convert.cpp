/*
 * Converts Python arguments to C++ integers, floats, booleans, text and vectors, and builds Python
 * results from text and double vectors. Every failure leaves a Python exception set and throws
 * through throw_pending, check or a raise_* helper. Unsigned narrowing reads a signed 64-bit value
 * and checks its range. Sequences share one iterator loop that refuses str, and double vectors
 * first try a direct one-dimensional buffer read. wrap_argument_error rewrites a pending TypeError
 * so it names the argument and chains the original as its cause.
 */
#include "capi/convert.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "capi/pyref.h"

namespace quelt::capi {
namespace {

// Negative and too-large values both get this text.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
constexpr const char* kStrToVec = "Can't extract `str` to `Vec`";

long long to_i64(PyObject* object) {
    long long value = PyLong_AsLongLong(object);
    // -1 is also a legal result, so only a pending error marks failure; a non-int or a value
    // beyond long long keeps Python's own error.
    if (value == -1 && PyErr_Occurred()) throw_pending();
    return value;
}

template <class Unsigned>
Unsigned to_unsigned(PyObject* object) {
    long long value = to_i64(object);
    // Reading signed first gives negatives the same OverflowError: for uint8_t, 255 passes, while
    // 256 and -1 fail.
    if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<Unsigned>::max()) {
        raise_overflow_error(kOutOfRange);
    }
    return static_cast<Unsigned>(value);
}

bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    // __module__ is read from the type, not the instance; if it is missing, the error is cleared
    // and the answer is false.
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    // Only a module of exactly "numpy" qualifies, and then the type name must be "bool_" or
    // "bool".
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    const std::string name = type_name(object);
    return name == "bool_" || name == "bool";
}

// Iterates a sequence (not a str), converting each item; the length is a capacity hint only.
template <class Item, class Convert>
std::vector<Item> collect_sequence(PyObject* object, Convert&& convert) {
    // A str is itself a sequence of strs, so it is refused first to give its own message.
    if (PyUnicode_Check(object)) raise_type_error(kStrToVec);
    if (!PySequence_Check(object)) raise_not_instance(object, "Sequence");
    std::vector<Item> items;
    Py_ssize_t hint = PySequence_Size(object);
    // A failed size query is not fatal: the error is cleared and the vector grows as items arrive.
    if (hint < 0) {
        PyErr_Clear();
    } else {
        items.reserve(static_cast<std::size_t>(hint));
    }
    PyRef iterator = PyRef::steal(check(PyObject_GetIter(object)));
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) items.push_back(convert(item.get()));
    // PyIter_Next returns null both at the end and on error, so the loop exit needs this check; a
    // throw from convert discards the partial vector.
    if (PyErr_Occurred()) throw_pending();
    return items;
}

// One-dimensional buffers of native doubles are read directly, without an
// object per element; anything else goes item by item.
bool try_read_double_buffer(PyObject* object, std::vector<double>& out) {
    if (!PyObject_CheckBuffer(object)) return false;
    Py_buffer view;
    // An object that refuses a strided view with a format falls back to the item path, with its
    // error cleared.
    if (PyObject_GetBuffer(object, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    // Only one dimension, format "d" or "@d" and 8-byte items qualify; a float32 array ("f") or a
    // 2-D array is read item by item.
    const bool native_double = view.ndim == 1 && view.format != nullptr &&
                               (std::strcmp(view.format, "d") == 0 || std::strcmp(view.format, "@d") == 0) &&
                               view.itemsize == static_cast<Py_ssize_t>(sizeof(double));
    if (native_double) {
        const Py_ssize_t count = view.shape[0];
        // A sliced view may have a stride other than 8, or a negative one, so each element is
        // copied from base + i * stride; memcpy also tolerates unaligned addresses.
        const Py_ssize_t stride = view.strides[0];
        out.resize(static_cast<std::size_t>(count));
        const char* base = static_cast<const char*>(view.buf);
        for (Py_ssize_t i = 0; i < count; ++i) std::memcpy(&out[static_cast<std::size_t>(i)], base + i * stride, sizeof(double));
    }
    PyBuffer_Release(&view);
    return native_double;
}

}  // namespace

void wrap_argument_error(const char* name) {
    // OverflowError and other errors pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalising makes value an exception instance whose str and traceback can be used.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    // For argument "fs" failing with "'str' object is not an instance of 'int'", the text becomes
    // "argument 'fs': 'str' object is not an instance of 'int'".
    std::string text = fmt::format("argument '{}': {}", name, value != nullptr ? object_str(value) : "");
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyObject* wrapped = PyObject_CallFunction(PyExc_TypeError, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
    // If building the new exception fails, the original is dropped and that failure stays pending
    // instead.
    if (wrapped == nullptr) {
        Py_XDECREF(value);
        return;
    }
    PyException_SetCause(wrapped, value);  // steals `value`
    PyErr_SetObject(PyExc_TypeError, wrapped);
    Py_DECREF(wrapped);
}

void raise_not_instance(PyObject* object, const char* expected) {
    if (object == Py_None) raise_type_error(fmt::format("'None' is not an instance of '{}'", expected));
    raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(object), expected));
}

std::string to_text(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_not_instance(object, "str");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) throw_pending();
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::uint8_t to_u8(PyObject* object) { return to_unsigned<std::uint8_t>(object); }
std::uint16_t to_u16(PyObject* object) { return to_unsigned<std::uint16_t>(object); }
std::uint32_t to_u32(PyObject* object) { return to_unsigned<std::uint32_t>(object); }

std::uint64_t to_size(PyObject* object) {
    // PyNumber_Index accepts ints and __index__ objects but rejects floats with TypeError; a
    // negative index then fails with OverflowError.
    PyRef index = PyRef::steal(check(PyNumber_Index(object)));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    return value;
}

bool to_bool(PyObject* object) {
    // True and False are singletons, so identity settles plain bools; ints such as 1 are refused.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    // A numpy boolean goes through its own __bool__ and the truth of the result; any other type,
    // None included, gets the not-an-instance error.
    if (object != Py_None && is_numpy_bool(object)) {
        PyRef method = PyRef::steal(PyObject_GetAttrString(object, "__bool__"));
        if (!method) {
            PyErr_Clear();
            raise_type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion", type_name(object)));
        }
        PyRef result = PyRef::steal(check(PyObject_CallNoArgs(method.get())));
        return check(PyObject_IsTrue(result.get())) != 0;
    }
    raise_not_instance(object, "bool");
}

double to_f64(PyObject* object) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw_pending();
    return value;
}

std::vector<double> to_f64_vec(PyObject* object) {
    std::vector<double> values;
    // The buffer path is tried only for non-str sequences; collect_sequence gives the usual errors
    // for everything else.
    if (!PyUnicode_Check(object) && PySequence_Check(object) && try_read_double_buffer(object, values)) return values;
    return collect_sequence<double>(object, to_f64);
}

std::vector<std::uint8_t> to_byte_vec(PyObject* object) {
    // bytes and bytearray are copied whole; other sequences go item by item, each checked to
    // 0..255 by to_u8.
    if (PyBytes_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
        return std::vector<std::uint8_t>(data, data + PyBytes_GET_SIZE(object));
    }
    if (PyByteArray_Check(object)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
        return std::vector<std::uint8_t>(data, data + PyByteArray_GET_SIZE(object));
    }
    return collect_sequence<std::uint8_t>(object, to_u8);
}

std::vector<std::string> to_text_vec(PyObject* object) { return collect_sequence<std::string>(object, to_text); }

PyObject* to_instance(PyObject* object, PyTypeObject* type, const char* class_name) {
    if (!PyObject_TypeCheck(object, type)) raise_not_instance(object, class_name);
    // The same object is returned; no new reference is taken.
    return object;
}

PyObject* from_text(std::string_view text) {
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* from_f64_vec(const std::vector<double>& values) {
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SET_ITEM steals each float, and if a float cannot be made, the PyRef drops the
        // partly filled list.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), check(PyFloat_FromDouble(values[i])));
    }
    return list.release();
}

}  // namespace quelt::capi
