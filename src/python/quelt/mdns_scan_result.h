#pragma once
// MdnsScanResult: the read-only record of one resolved headset that the
// continuous mDNS scan hands to the Python callback. Made only by the system
// (calling the class raises TypeError). Requires the interpreter lock.

#include <Python.h>

#include "utils/mdns.h"

namespace quelt::python {

PyTypeObject* mdns_scan_result_type();

// A new MdnsScanResult holding `result`.
PyObject* new_mdns_scan_result(utils::MdnsScanResult result);

}  // namespace quelt::python
