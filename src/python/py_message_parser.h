#pragma once
// The Python class MessageParser(device_id, msg_type): a frame parser for one
// headset's byte stream, fed from Python with receive_data(data).
//
// Threading: every entry needs the interpreter lock, which receive_data keeps
// for its whole run, the message handler and the publishing included. The
// instance's borrow flag gives receive_data exclusive access; a nested call on
// the same instance (from a callback the handler runs) raises "Already
// borrowed". Other code takes the parser through copy_message_parser.

#include <Python.h>

#include "capi/borrow.h"
#include "proto/msg_parser.h"

namespace quelt::python {

// Instance layout. The C++ members are built in tp_new and destroyed in
// tp_dealloc; `alive` tells whether construction got that far.
struct MessageParserObject {
    PyObject_HEAD
    capi::BorrowFlag borrow;
    bool alive;
    proto::MessageParser parser;
};

// The class, created on first use. Requires the interpreter lock.
PyTypeObject* message_parser_type();

// Argument conversion of a MessageParser parameter, for the stream starts: a
// copy of the instance's parser (same device id, family and frame progress,
// its own copy of the buffered bytes, the same message broadcast), taken under
// an exclusive borrow. Raises TypeError "'{}' object is not an instance of
// 'MessageParser'" for anything else, RuntimeError "Already borrowed" while
// receive_data runs on it. Wrap it with capi::arg for the argument name.
proto::MessageParser copy_message_parser(PyObject* object);

}  // namespace quelt::python
