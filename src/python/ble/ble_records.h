#pragma once
// The two read-only classes the BLE callbacks receive: ScanResult (one device
// seen by a scan) and BLEDeviceInfo (a headset's Device Information strings).
// Instances are made only by the system; calling either class raises TypeError.

#include <Python.h>

#include "ble/records.h"

namespace quelt::python {

PyTypeObject* scan_result_type();
PyTypeObject* ble_device_info_type();

// New instances owning their record. Require the interpreter lock.
PyObject* new_scan_result(ble::ScanResult result);
PyObject* new_ble_device_info(ble::BLEDeviceInfo info);

}  // namespace quelt::python
