// Test hooks of the TCP link:
//   - PyTcpStream: a chunk channel that Python feeds and closes, with a stream
//     subscribed to it (nothing in the module makes a stream);
//   - dfu_set_timeouts(client, answer_seconds, reboot_seconds): shorter
//     firmware-update time-outs for updates started on the client.
//   - tcp_set_read_timeout(client, seconds): a shorter read time-out for a
//     client of `_quelt_sdk`, so that tests of a silent link take a moment
//     instead of five seconds. This module links its own copy of the core; the
//     client instance comes from `_quelt_sdk`, whose object layout
//     (python/py_tcp_client.h) is the same.

#include <Python.h>

#include <chrono>
#include <optional>

#include "async/broadcast.h"
#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/method.h"
#include "capi/pyref.h"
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

bool is_shipped_client(PyObject* object) {
    PyRef module = PyRef::steal(check(PyImport_ImportModule("quelt_sdk._quelt_sdk")));
    for (const char* name : {"QueltClient", "PyTcpClient"}) {
        PyRef type = PyRef::steal(check(PyObject_GetAttrString(module.get(), name)));
        if (Py_IS_TYPE(object, reinterpret_cast<PyTypeObject*>(type.get()))) return true;
    }
    return false;
}

// tcp_set_read_timeout(client, seconds): the per-read deadline of the read
// loops the client starts from now on. Call it before the client connects:
// nothing else may be using the client meanwhile.
PyObject* tcp_set_read_timeout(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"client", "seconds"};
        auto parsed = parse<2>(Signature{"tcp_set_read_timeout()", kParams, 2}, args, nargs, kwnames);
        if (!is_shipped_client(parsed[0])) raise(PyExc_TypeError, "client: a QueltClient or PyTcpClient");
        const double seconds = arg("seconds", [&] { return to_f64(parsed[1]); });
        const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        quelt::python::client_handle_of(parsed[0])->client.set_read_timeout_for_tests(timeout);
        Py_RETURN_NONE;
    });
}

// dfu_set_timeouts(client, answer_seconds, reboot_seconds): how long firmware
// updates started on this QueltClient from now on wait for the headset's next
// answer, and for its restart, so that tests of a silent headset take a moment.
PyObject* dfu_set_timeouts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"client", "answer_seconds", "reboot_seconds"};
        auto parsed = parse<3>(Signature{"dfu_set_timeouts()", kParams, 3}, args, nargs, kwnames);
        if (!is_shipped_client(parsed[0])) raise(PyExc_TypeError, "client: a QueltClient or PyTcpClient");
        auto seconds_of = [](double seconds) {
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        };
        const double answer = arg("answer_seconds", [&] { return to_f64(parsed[1]); });
        const double reboot = arg("reboot_seconds", [&] { return to_f64(parsed[2]); });
        const auto& handle = quelt::python::client_handle_of(parsed[0]);
        handle->dfu_answer_timeout_for_tests = seconds_of(answer);
        handle->dfu_reboot_timeout_for_tests = seconds_of(reboot);
        Py_RETURN_NONE;
    });
}

PyMethodDef g_tcp_functions[] = {
    {"dfu_set_timeouts", fastcall(dfu_set_timeouts),
     METH_FASTCALL | METH_KEYWORDS, "dfu_set_timeouts(client, answer_seconds, reboot_seconds)\n--\n\n"},
    {"tcp_stream_open", tcp_stream_open, METH_NOARGS, "tcp_stream_open()\n--\n\n"},
    {"tcp_stream_send", fastcall(tcp_stream_send),
     METH_FASTCALL | METH_KEYWORDS, "tcp_stream_send(data)\n--\n\n"},
    {"tcp_stream_close", tcp_stream_close, METH_NOARGS, "tcp_stream_close()\n--\n\n"},
    {"tcp_set_read_timeout", fastcall(tcp_set_read_timeout),
     METH_FASTCALL | METH_KEYWORDS, "tcp_set_read_timeout(client, seconds)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* tcp_hook_functions() { return g_tcp_functions; }
