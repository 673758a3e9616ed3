#pragma once
// The Python classes PyTcpClient(addr, port) and PyTcpStream, and the link
// operations that QueltClient shares with PyTcpClient (construction,
// send_command, start_data_stream, disconnect_tcp, disconnect_tcp_blocking).
//
// Threading: every entry runs on a Python thread holding the interpreter lock.
// An object holds only its client handle; awaitable bodies and tasks hold
// handles of their own, so the link outlives the Python object while they run.
// Each operation takes its place in the client's FIFO lock at call time.

#include <Python.h>

#include "capi/args.h"
#include "capi/instance.h"
#include "utils/tcp_client.h"

namespace quelt::python {

// Instance layout of PyTcpClient and QueltClient.
using TcpClientObject = capi::Instance<utils::TcpClientHandle>;

// The classes, created on first use. Require the interpreter lock.
PyTypeObject* py_tcp_client_type();
PyTypeObject* py_tcp_stream_type();

// A new PyTcpStream over `receiver` (nothing in the module makes one; tests do).
PyObject* new_py_tcp_stream(utils::TcpChunkReceiver receiver);

// The client handle of a PyTcpClient or QueltClient instance.
const utils::TcpClientHandle& client_handle_of(PyObject* self);

// The shared link operations. `signature` comes from the calling class's entry
// row and names the class in argument errors ("QueltClient.send_command()").
namespace tcp_link {

// tp_new: converts (addr, port) and makes the client; an address that is no IP
// literal raises ValueError "invalid IP address: '{}'" and creates nothing.
PyObject* construct(const capi::RowSignature<2>& signature, PyTypeObject* type, PyObject* args, PyObject* kwargs);

// (msg_id, data)
PyObject* send_command(const capi::RowSignature<2>& signature, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargsf, PyObject* kwnames);
// (py_parser)
PyObject* start_data_stream(const capi::RowSignature<1>& signature, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargsf, PyObject* kwnames);
PyObject* disconnect_tcp(PyObject* self);
// Releases the interpreter lock while it waits; works from Python callbacks
// that run on a runtime thread (the impedance and EEG callbacks).
PyObject* disconnect_tcp_blocking(PyObject* self);

}  // namespace tcp_link

}  // namespace quelt::python
