// `_quelt_test_hooks`: a test-only extension module that reaches the C-API
// layer and the logging bridge the way the shipped module does, for what
// Python cannot reach through `_quelt_sdk` yet. It is built by the test build
// only and never installed. It links its own copy of the core, so its logging
// facade and bridge are separate from `_quelt_sdk`'s.

#include <Python.h>

#include <stdexcept>
#include <string>

#include "capi/args.h"
#include "capi/borrow.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/enum_class.h"
#include "capi/method.h"
#include "capi/module.h"
#include "capi/pyref.h"
#include "log/log.h"
#include "python/callback.h"
#include "python/logging_bridge.h"
#include "proto_hooks.h"

// exec_hooks reads each returned table up to the entry whose ml_name is null, so every table must
// end with such an entry, as g_tcp_tally_functions does.
PyMethodDef* async_hook_functions();
PyMethodDef* edf_hook_functions();
PyMethodDef* tcp_hook_functions();
PyMethodDef* tcp_tally_hook_functions();

namespace {

using namespace quelt::capi;

// convert(kind, value): runs one argument converter on `value` as parameter "value".
PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each kind runs exactly one converter, and wraps it in arg("value", ...) so that a conversion
    // failure is reported against parameter "value". For example, convert("u8", 7) returns 7 and
    // convert("f64_seq", [1, 2]) returns the list rebuilt by from_f64_vec. A kind that matches no
    // branch ends in raise_runtime_error.
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"kind", "value"};
        // Both parameters are required, since the Signature's required count of 2 equals its
        // number of names; each may be given by position or by keyword.
        auto parsed = parse<2>(Signature{"convert()", kParams, 2}, args, nargs, kwnames);
        const std::string kind = arg("kind", [&] { return to_text(parsed[0]); });
        PyObject* value = parsed[1];
        if (kind == "text") return from_text(arg("value", [&] { return to_text(value); }));
        if (kind == "u8") return PyLong_FromLong(arg("value", [&] { return to_u8(value); }));
        if (kind == "u16") return PyLong_FromLong(arg("value", [&] { return to_u16(value); }));
        if (kind == "u32") return PyLong_FromUnsignedLong(arg("value", [&] { return to_u32(value); }));
        if (kind == "size") return PyLong_FromUnsignedLongLong(arg("value", [&] { return to_size(value); }));
        if (kind == "bool") return PyBool_FromLong(arg("value", [&] { return to_bool(value); }));
        if (kind == "f64") return PyFloat_FromDouble(arg("value", [&] { return to_f64(value); }));
        if (kind == "f64_seq") return from_f64_vec(arg("value", [&] { return to_f64_vec(value); }));
        if (kind == "bytes") {
            auto bytes = arg("value", [&] { return to_byte_vec(value); });
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
        }
        if (kind == "text_seq") {
            auto texts = arg("value", [&] { return to_text_vec(value); });
            // Each item is stolen into a PyRef, so only the list's own reference survives the
            // append. A failed append raises through check, and the PyRefs then drop both the item
            // and the partly built list.
            PyRef list = PyRef::steal(check(PyList_New(0)));
            for (const auto& text : texts) {
                PyRef item = PyRef::steal(from_text(text));
                check(PyList_Append(list.get(), item.get()));
            }
            // release() hands the list's reference to the caller without decrementing it.
            return list.release();
        }
        if (kind == "opt_f64") {
            // optional_arg returns an empty result when there is no value to convert, and that
            // result is returned to Python as None.
            auto converted = optional_arg("value", value, to_f64);
            if (!converted) Py_RETURN_NONE;
            return PyFloat_FromDouble(*converted);
        }
        raise_runtime_error("unknown kind " + kind);
    });
}

// signature(a, b, c=None): returns what was bound, None for a missing c.
PyObject* signature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"a", "b", "c"};
        // Only the first 2 of the 3 parameters are required, so parsed[2] is null when c is
        // omitted and is shown as None. For example, signature(1, 2) returns (1, 2, None).
        auto parsed = parse<3>(Signature{"signature()", kParams, 2}, args, nargs, kwnames);
        return Py_BuildValue("(OOO)", parsed[0], parsed[1], parsed[2] != nullptr ? parsed[2] : Py_None);
    });
}

// fault(message=None): a C++ exception escaping the body; None throws a non-std exception.
PyObject* fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"message"};
        // A required count of 0 lets fault() be called with no arguments.
        auto parsed = parse<1>(Signature{"fault()", kParams, 0}, args, nargs, kwnames);
        auto message = optional_arg("message", parsed[0], to_text);
        if (message) throw std::runtime_error(*message);
        // An int is thrown here. It does not derive from std::exception, so object_frame receives
        // both kinds of exception.
        throw 42;
    });
}

// emit(level, target, message): one record through the facade (level 1 error .. 5 trace).
PyObject* emit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"level", "target", "message"};
        auto parsed = parse<3>(Signature{"emit()", kParams, 3}, args, nargs, kwnames);
        // The byte is cast to Level without a range check. The enabled() gate runs first, so a
        // record below the target's filter is never written. __FILE__ and __LINE__ name this file
        // as the record's source.
        auto level = static_cast<quelt::log::Level>(arg("level", [&] { return to_u8(parsed[0]); }));
        const std::string target = arg("target", [&] { return to_text(parsed[1]); });
        const std::string message = arg("message", [&] { return to_text(parsed[2]); });
        if (quelt::log::enabled(level, target)) quelt::log::write(level, target, message, __FILE__, __LINE__);
        Py_RETURN_NONE;
    });
}

// An enumeration built by the shared factory, declared out of value order.
constexpr EnumMember kProbeMembers[] = {{"Zero", 0}, {"One", 1}, {"Three", 3}, {"Two", 2}};
std::uint8_t probe_from_low_byte(std::uint8_t b) { return b <= 3 ? b : 0; }
constexpr EnumClassSettings kProbeEnumSettings{"_quelt_test_hooks.ProbeEnum", "ProbeEnum", kProbeMembers,
                                       probe_from_low_byte, true};
// A single g_probe_enum serves both enum_arg's conversions and the ProbeEnum type added to the
// module.
EnumClass g_probe_enum{kProbeEnumSettings};

// enum_arg(value): converts an enumeration argument of class ProbeEnum.
PyObject* enum_arg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"value"};
        auto parsed = parse<1>(Signature{"enum_arg()", kParams, 1}, args, nargs, kwnames);
        return PyLong_FromLong(arg("value", [&] { return g_probe_enum.convert(parsed[0]); }));
    });
}

// Probe: a class whose methods hold a borrow of self while calling back into Python.
struct ProbeObject {
    // PyObject_HEAD must come first, so that a PyObject* can be cast to ProbeObject* to reach
    // borrow.
    PyObject_HEAD
    BorrowFlag borrow;
};

// Exclusive picks the guard at compile time. The guard lives until its block ends, after the
// Python call returns or throws, so a callback that calls exclusive or shared again on the same
// object meets the borrow still held.
template <bool Exclusive>
PyObject* probe_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"func"};
        auto parsed = parse<1>(Signature{Exclusive ? "Probe.exclusive()" : "Probe.shared()", kParams, 1}, args,
                               nargs, kwnames);
        auto& flag = reinterpret_cast<ProbeObject*>(self)->borrow;
        if constexpr (Exclusive) {
            ExclusiveBorrow borrow(flag);
            // check turns a null result (a Python exception) into a raise; otherwise the call's
            // new reference is returned.
            return check(PyObject_CallOneArg(parsed[0], self));
        } else {
            SharedBorrow borrow(flag);
            return check(PyObject_CallOneArg(parsed[0], self));
        }
    });
}

// tp_alloc gives zero-filled memory but runs no C++ constructor, so BorrowFlag is built in place.
// If allocation fails, null is returned with Python's error left set.
PyObject* probe_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) new (&reinterpret_cast<ProbeObject*>(self)->borrow) BorrowFlag();
    return self;
}

PyMethodDef g_probe_methods[] = {
    {"exclusive", fastcall(probe_call<true>), kFastcallFlags, "exclusive($self, func)\n--\n\n"},
    {"shared", fastcall(probe_call<false>), kFastcallFlags, "shared($self, func)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_probe_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_methods, g_probe_methods},
    {0, nullptr},
};
// The basic size is sizeof(ProbeObject) so that each instance has room for its BorrowFlag; the
// item size is 0.
PyType_Spec g_probe_spec{"_quelt_test_hooks.Probe", sizeof(ProbeObject), 0, Py_TPFLAGS_DEFAULT, g_probe_slots};

// The macro expands to two initializers, the wrapped function and its flags, which fill two fields
// of each PyMethodDef entry.
#define FASTCALL(fn) fastcall(fn), kFastcallFlags

PyMethodDef g_functions[] = {
    {"convert", FASTCALL(convert), "convert(kind, value)\n--\n\n"},
    {"signature", FASTCALL(signature), "signature(a, b, c=None)\n--\n\n"},
    {"fault", FASTCALL(fault), "fault(message=None)\n--\n\n"},
    {"emit", FASTCALL(emit), "emit(level, target, message)\n--\n\n"},
    {"enum_arg", FASTCALL(enum_arg), "enum_arg(value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The logging bridge and the data callbacks are installed before any function is added, so nothing
// in the module runs without them. Every entry of the six tables, and then the four callback
// setters, become module functions bound to this module. Errors raised inside the body are turned
// into the status result by status_frame.
int exec_hooks(PyObject* module) {
    return status_frame([&] {
        quelt::python::install_logging_bridge();
        quelt::python::install_data_callbacks();
        for (PyMethodDef* table : {g_functions, async_hook_functions(), edf_hook_functions(), tcp_hook_functions(),
                                    tcp_tally_hook_functions(), quelt::test_hooks::g_proto_functions}) {
            for (PyMethodDef* def = table; def->ml_name != nullptr; ++def) {
                add_to_module(module, def->ml_name, make_function(def, module));
            }
        }
        for (PyMethodDef* def : {&quelt::python::set_msg_resp_callback_def, &quelt::python::set_eeg_data_callback_def,
                                 &quelt::python::set_imu_data_callback_def, &quelt::python::set_imp_data_callback_def}) {
            add_to_module(module, def->ml_name, make_function(def, module));
        }
        // Py_NewRef gives the module its own reference to the type, while g_probe_enum keeps the
        // one it holds.
        add_to_module(module, "ProbeEnum", Py_NewRef(reinterpret_cast<PyObject*>(g_probe_enum.type())));
        add_to_module(module, "Probe", reinterpret_cast<PyObject*>(make_type(&g_probe_spec)));
        return 0;
    });
}

// Initialisation is multi-phase: exec_hooks runs when the module object is created. m_size is 0,
// so the module keeps no per-module state.
PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_hooks)}, {0, nullptr}};
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_quelt_test_hooks", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace

// The function must be exported, and its name must be PyInit_ followed by the module name, for
// Python to find it on import; PyModuleDef_Init returns the definition for the multi-phase path.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quelt_test_hooks() {
    return PyModuleDef_Init(&g_module);
}
