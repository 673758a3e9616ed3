// Test hooks for PyTcpStream: a chunk channel that Python feeds and closes,
// with a stream subscribed to it (nothing in the module makes a stream).

#include <Python.h>

#include <optional>

#include "async/broadcast.h"
#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "python/py_tcp_client.h"
#include "utils/tcp_client.h"

namespace {

using namespace quelt::capi;

constexpr std::size_t kCapacity = 4;

std::optional<quelt::async::Broadcast<quelt::utils::TcpChunk>>& channel() {
    static auto& slot = *new std::optional<quelt::async::Broadcast<quelt::utils::TcpChunk>>();
    return slot;
}

// tcp_stream_open(): a new channel of 4 chunks and a PyTcpStream reading it.
PyObject* tcp_stream_open(PyObject*, PyObject*) {
    return object_frame([&]() -> PyObject* {
        channel().emplace(kCapacity);
        return quelt::python::new_py_tcp_stream(channel()->subscribe());
    });
}

// tcp_stream_send(data): one chunk.
PyObject* tcp_stream_send(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"data"};
        auto parsed = parse<1>(Signature{"tcp_stream_send()", kParams, 1}, args, nargs, kwnames);
        (void)channel()->send(quelt::utils::TcpChunk::copy_of(to_byte_vec(parsed[0])));
        Py_RETURN_NONE;
    });
}

// tcp_stream_close(): drops the only sender; the stream ends after what it holds.
PyObject* tcp_stream_close(PyObject*, PyObject*) {
    return object_frame([&]() -> PyObject* {
        channel().reset();
        Py_RETURN_NONE;
    });
}

PyMethodDef g_tcp_functions[] = {
    {"tcp_stream_open", tcp_stream_open, METH_NOARGS, "tcp_stream_open()\n--\n\n"},
    {"tcp_stream_send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tcp_stream_send)),
     METH_FASTCALL | METH_KEYWORDS, "tcp_stream_send(data)\n--\n\n"},
    {"tcp_stream_close", tcp_stream_close, METH_NOARGS, "tcp_stream_close()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* tcp_hook_functions() { return g_tcp_functions; }
