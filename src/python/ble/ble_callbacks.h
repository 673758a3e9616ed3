#pragma once
// The seven BLE callback setters. Each stores the Python callable in a slot
// of its own and installs a stateless forwarder in the matching library slot
// (src/ble/slots.h, hv_ble_core/callbacks.h). A forwarder looks its Python
// callable up at every call, takes the interpreter lock, builds the arguments
// and calls; a raising callable is logged "Error calling callback: {}" and
// the BLE task goes on.
//
// The BLE tasks run each forwarder on their runtime's blocking pool and await
// it, so a forwarder may block on the interpreter lock without stalling a
// runtime worker.

#include <Python.h>

namespace quelt::python {

extern PyMethodDef set_adapter_state_callback_def;
extern PyMethodDef set_device_discovered_callback_def;
extern PyMethodDef set_scan_result_callback_def;
extern PyMethodDef set_connection_state_callback_def;
extern PyMethodDef set_received_data_callback_def;
extern PyMethodDef set_battery_level_callback_def;
extern PyMethodDef set_device_info_callback_def;

}  // namespace quelt::python
