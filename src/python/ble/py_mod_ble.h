#pragma once
// The BLE module functions: init_adapter, ble_start_scan, ble_stop_scan,
// ble_connect and ble_disconnect. They convert the arguments and hand over to
// the BLE domain (src/ble); everything the link learns comes back through the
// callbacks of ble_callbacks.h.

#include <Python.h>

namespace quelt::python {

extern PyMethodDef init_adapter_def;
extern PyMethodDef ble_start_scan_def;
extern PyMethodDef ble_stop_scan_def;
extern PyMethodDef ble_connect_def;
extern PyMethodDef ble_disconnect_def;

}  // namespace quelt::python
