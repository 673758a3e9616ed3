#pragma once
// The forwarding callback that MDNS_SCAN_CALLBACK holds for a Python callable:
// called by the continuous mDNS scan with one result, it takes the interpreter
// lock, builds an MdnsScanResult and calls the callable with it; an exception
// is logged at error level "Error in Python mdns callback: {}" (target
// "quelt_sdk::python::quelt::py_mod_quelt") and dropped.
//
// It owns one reference to the callable. Whichever thread drops the last copy
// of the forwarder releases that reference with the interpreter lock held
// (taking it when needed); while the interpreter is finalising the reference
// is queued for release instead of touching Python.

#include <Python.h>

#include "utils/mdns.h"

namespace quelt::python {

// Wraps `callable` (any object, None included: calling it then fails and is
// logged like any raising callback). Requires the interpreter lock.
utils::MdnsScanCallbackRef make_mdns_forwarder(PyObject* callable);

}  // namespace quelt::python
