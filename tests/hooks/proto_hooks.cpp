// Protocol hooks of `_quelt_test_hooks`:
//   proto_reencode(message_name, data) -> (json_text, encoded_bytes): decodes
//     `data` as the named message of the schema, renders it (full form) and
//     encodes it again; a decoding failure raises ValueError with the error's
//     log form.
//   parser_feed(parser, chunks) -> [(device_id, json_text), ...]: subscribes to
//     the broadcast of a `quelt_sdk._quelt_sdk.MessageParser`, calls its
//     receive_data with each chunk in turn and returns what was published.
//   parser_copy(first, rest, other) -> (published, held, error): makes a
//     MessageParser("dev", Quelt) of this module's own copy of the class, feeds
//     it `first`, takes copy_message_parser of it, feeds `rest` to the copy and
//     returns the JSON texts the copy published, how many bytes the instance
//     still holds, and the error text of copy_message_parser(other).
// This module links its own copy of the core; the parser instance comes from
// `_quelt_sdk`, whose object layout (python/py_message_parser.h) is the same.

#include "proto_hooks.h"

#include <string>
#include <vector>

#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "generated/quelt_proto.h"
#include "proto/wire_codec.h"
#include "python/enum_classes.h"
#include "python/py_message_parser.h"

namespace quelt::test_hooks {
namespace {

using namespace quelt::capi;
namespace qp = quelt::generated::quelt_proto;

template <class Msg>
PyObject* reencode(const std::vector<std::uint8_t>& data) {
    auto decoded = quelt::proto::decode<Msg>(data);
    if (!decoded.has_value()) raise(PyExc_ValueError, decoded.error().to_string());
    const std::string json = quelt::proto::to_json_or_empty(decoded.value());
    const std::vector<std::uint8_t> encoded = quelt::proto::encode(decoded.value());
    // y# with a null pointer would give None: point empty encodings at "".
    const char* bytes = encoded.empty() ? "" : reinterpret_cast<const char*>(encoded.data());
    return Py_BuildValue("(s#y#)", json.data(), static_cast<Py_ssize_t>(json.size()), bytes,
                         static_cast<Py_ssize_t>(encoded.size()));
}

PyObject* proto_reencode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"message_name", "data"};
        auto parsed = parse<2>(Signature{"proto_reencode()", kParams, 2}, args, nargs, kwnames);
        const std::string name = arg("message_name", [&] { return to_text(parsed[0]); });
        const std::vector<std::uint8_t> data = arg("data", [&] { return to_byte_vec(parsed[1]); });
#define QUELT_HOOK_MESSAGE(Name, fields) \
    if (name == #Name) return reencode<qp::Name>(data);
#define QUELT_HOOK_FIELD(...)
        QUELT_PROTO_MESSAGES(QUELT_HOOK_MESSAGE, QUELT_HOOK_FIELD)
#undef QUELT_HOOK_FIELD
#undef QUELT_HOOK_MESSAGE
        raise(PyExc_KeyError, "no message " + name);
    });
}

PyTypeObject* shipped_parser_type() {
    PyRef module = PyRef::steal(check(PyImport_ImportModule("quelt_sdk._quelt_sdk")));
    PyRef type = PyRef::steal(check(PyObject_GetAttrString(module.get(), "MessageParser")));
    return reinterpret_cast<PyTypeObject*>(type.get());  // kept alive by the module
}

PyObject* parser_feed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"parser", "chunks"};
        auto parsed = parse<2>(Signature{"parser_feed()", kParams, 2}, args, nargs, kwnames);
        PyObject* parser = arg("parser", [&] { return to_instance(parsed[0], shipped_parser_type(), "MessageParser"); });
        auto receiver = reinterpret_cast<quelt::python::MessageParserObject*>(parser)->parser.subscribe();
        PyRef iterator = PyRef::steal(check(PyObject_GetIter(parsed[1])));
        PyRef method = PyRef::steal(check(PyUnicode_FromString("receive_data")));
        while (PyRef chunk = PyRef::steal(PyIter_Next(iterator.get()))) {
            PyRef none = PyRef::steal(check(PyObject_CallMethodOneArg(parser, method.get(), chunk.get())));
        }
        if (PyErr_Occurred()) throw_pending();
        PyRef out = PyRef::steal(check(PyList_New(0)));
        for (auto got = receiver.try_recv(); got.has_value(); got = receiver.try_recv()) {
            const std::string json = quelt::proto::to_json_or_empty(got.value().message);
            const std::string& device = got.value().device_id;
            PyRef item = PyRef::steal(check(Py_BuildValue("(s#s#)", device.data(), static_cast<Py_ssize_t>(device.size()),
                                                          json.data(), static_cast<Py_ssize_t>(json.size()))));
            check(PyList_Append(out.get(), item.get()));
        }
        return out.release();
    });
}

PyObject* parser_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"first", "rest", "other"};
        auto parsed = parse<3>(Signature{"parser_copy()", kParams, 3}, args, nargs, kwnames);
        PyRef quelt = PyRef::steal(quelt::python::msg_type_class().member(11));
        PyRef parser = PyRef::steal(check(PyObject_CallFunction(
            reinterpret_cast<PyObject*>(quelt::python::message_parser_type()), "sO", "dev", quelt.get())));
        PyRef none = PyRef::steal(check(PyObject_CallMethod(parser.get(), "receive_data", "O", parsed[0])));
        quelt::proto::MessageParser copy = quelt::python::copy_message_parser(parser.get());
        auto receiver = copy.subscribe();
        copy.receive_data(arg("rest", [&] { return to_byte_vec(parsed[1]); }));
        PyRef published = PyRef::steal(check(PyList_New(0)));
        for (auto got = receiver.try_recv(); got.has_value(); got = receiver.try_recv()) {
            PyRef text = PyRef::steal(from_text(quelt::proto::to_json_or_empty(got.value().message)));
            check(PyList_Append(published.get(), text.get()));
        }
        const std::size_t held = reinterpret_cast<quelt::python::MessageParserObject*>(parser.get())->parser.buffered().size();
        std::string error;
        try {
            (void)quelt::python::copy_message_parser(parsed[2]);
        } catch (const PyErrAlreadySet&) {
            error = pending_exception_text();
            PyErr_Clear();
        }
        return Py_BuildValue("(Nns)", published.release(), static_cast<Py_ssize_t>(held), error.c_str());
    });
}

#define FASTCALL(fn) fastcall(fn), kFastcallFlags

}  // namespace

PyMethodDef g_proto_functions[] = {
    {"proto_reencode", FASTCALL(proto_reencode), "proto_reencode(message_name, data)\n--\n\n"},
    {"parser_feed", FASTCALL(parser_feed), "parser_feed(parser, chunks)\n--\n\n"},
    {"parser_copy", FASTCALL(parser_copy), "parser_copy(first, rest, other)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quelt::test_hooks
