#pragma once
// The five device requests to a headset's BLE module (Wi-Fi settings and
// status, device information): each builds one AppBle envelope, frames it and
// writes it to the headset's write characteristic; the awaitable resolves to
// the request's message id once the write has been carried out. The answer
// arrives unparsed through the received-data callback.

#include <Python.h>

namespace quelt::python {

extern PyMethodDef get_ble_device_info_def;
extern PyMethodDef get_wifi_config_def;
extern PyMethodDef get_wifi_status_def;
extern PyMethodDef set_ble_device_info_def;
extern PyMethodDef set_wifi_config_def;

}  // namespace quelt::python
