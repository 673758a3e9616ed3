#include "python/py_message_parser.h"

#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/frame_path.h"
#include "capi/args.h"
#include "capi/interface_record.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/method.h"
#include "capi/module.h"
#include "python/enum_classes.h"

namespace quelt::python {
namespace {

constexpr const char* kClassName = "MessageParser";

constexpr auto kConstructor = capi::constructor(kClassName, {"device_id: str", "msg_type: MsgType"}, 2);
constexpr auto kReceiveData = capi::instance_method(kClassName, "receive_data", {"data: Sequence[int]"}, 1);

MessageParserObject* object_of(PyObject* self) { return reinterpret_cast<MessageParserObject*>(self); }

PyObject* message_parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kConstructor>(args, kwargs);
        std::string device_id = capi::arg("device_id", [&] { return capi::to_text(parsed[0]); });
        const std::uint8_t msg_type = capi::arg("msg_type", [&] { return msg_type_class().convert(parsed[1]); });

        capi::PyRef self = capi::PyRef::steal(capi::check(type->tp_alloc(type, 0)));
        MessageParserObject* object = object_of(self.get());
        new (&object->borrow) capi::BorrowFlag();
        new (&object->parser) proto::MessageParser(std::move(device_id), static_cast<proto::MsgType>(msg_type));
        object->alive = true;
        return self.release();
    });
}

void message_parser_dealloc(PyObject* self) {
    MessageParserObject* object = object_of(self);
    if (object->alive) {
        object->parser.~MessageParser();
        object->borrow.~BorrowFlag();
        object->alive = false;
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The bytes of `data`, seen in place for bytes and bytearray, else collected.
// A bytes object cannot change, so the parser reads its frames where they lie;
// a bytearray could be changed by Python code that a sink runs (a logging
// handler, the impedance callback), so it is copied into the parser's buffer
// before any frame is read.
QUELT_FRAME_PATH PyObject* receive_data(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kReceiveData>(args, nargsf, kwnames);
        MessageParserObject* object = object_of(self);
        capi::ExclusiveBorrow borrow(object->borrow);
        PyObject* data = parsed[0];
        if (PyBytes_Check(data)) {
            object->parser.receive_data(std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(data))));
        } else if (PyByteArray_Check(data)) {
            object->parser.receive_data(std::span(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(data)),
                                                  static_cast<std::size_t>(PyByteArray_GET_SIZE(data))),
                                        proto::MessageParser::Input::Mutable);
        } else {
            const std::vector<std::uint8_t> bytes = capi::arg("data", [&] { return capi::to_byte_vec(data); });
            object->parser.receive_data(bytes);
        }
        Py_RETURN_NONE;
    });
}

PyMethodDef g_methods[] = {
    capi::method_def<kReceiveData>(receive_data),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(capi::doc<kConstructor>)},
    {Py_tp_new, reinterpret_cast<void*>(message_parser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(message_parser_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

constexpr const char* kQualifiedName = "quelt_sdk._quelt_sdk.MessageParser";

PyType_Spec g_spec{kQualifiedName, static_cast<int>(sizeof(MessageParserObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

PyTypeObject* create_type() { return capi::make_type(&g_spec); }

capi::TypeCell g_type{create_type};

// The description records show the class without its constructor and
// receive_data: it gets a class record and no method block.
constexpr capi::ClassRecord kClassRecord{kQualifiedName, {}, {}, {}};
[[gnu::used]] const capi::RecordSubmission g_class_submitted{kClassRecord};
// So the stub generator finds their types among the rows without a record.
[[gnu::used]] const void* const g_rows_listed[] = {&capi::UndescribedRow<kConstructor>::listed,
                                                   &capi::UndescribedRow<kReceiveData>::listed};

}  // namespace

PyTypeObject* message_parser_type() { return g_type.get(); }

proto::MessageParser copy_message_parser(PyObject* object) {
    capi::to_instance(object, message_parser_type(), kClassName);
    MessageParserObject* parser_object = object_of(object);
    // Exclusive, like receive_data: a parser in the middle of its own feed
    // (a stream start from a callback that receive_data runs) is refused
    // with "Already borrowed".
    capi::ExclusiveBorrow borrow(parser_object->borrow);
    return parser_object->parser;
}

}  // namespace quelt::python
