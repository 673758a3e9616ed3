#pragma once
// Test hooks of the device protocol, added to `_quelt_test_hooks`.

#include <Python.h>

namespace quelt::test_hooks {

// Null-terminated table of the protocol's hook functions.
extern PyMethodDef g_proto_functions[];

}  // namespace quelt::test_hooks
