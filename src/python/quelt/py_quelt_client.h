#pragma once
// The Python class QueltClient(addr, port): one headset over Wi-Fi, its
// commands as methods. Streaming and configuration commands live in
// py_quelt_client.cpp, the lead-off and impedance methods in
// py_quelt_client_leadoff.cpp, the IMU calibration in py_quelt_client_imu.cpp.
//
// The command sequences are domain code (quelt/device_commands.h and the files
// beside it); these files convert the arguments, take the place in the
// client's lock and start the awaitables.
//
// Threading: entries run on Python threads holding the interpreter lock; the
// awaitable bodies run on the awaitable runtime and serialise on the client's
// FIFO lock (see quelt_client_methods.h).

#include <Python.h>

namespace quelt::python {

// The class, created on first use. Requires the interpreter lock.
PyTypeObject* quelt_client_type();

}  // namespace quelt::python
