#pragma once
// The module's enumeration classes, each one row of settings for the shared
// enum-class factory. Accessors create the class on first use (interpreter
// lock required); `convert` is the argument conversion of an enum parameter.

#include <Python.h>

#include "capi/enum_class.h"

namespace quelt::python {

capi::EnumClass& msg_type_class();
capi::EnumClass& noise_types_class();
capi::EnumClass& eeg_sample_rate_class();
capi::EnumClass& eeg_signal_gain_class();
capi::EnumClass& eeg_signal_source_class();
capi::EnumClass& imu_sample_rate_class();
capi::EnumClass& wifi_security_class();
capi::EnumClass& lead_off_chip_class();
capi::EnumClass& lead_off_freq_class();
capi::EnumClass& lead_off_current_class();
capi::EnumClass& central_adapter_state_class();
capi::EnumClass& connection_state_class();

// Registration entries (type objects).
PyTypeObject* msg_type_type();
PyTypeObject* noise_types_type();
PyTypeObject* eeg_sample_rate_type();
PyTypeObject* eeg_signal_gain_type();
PyTypeObject* eeg_signal_source_type();
PyTypeObject* imu_sample_rate_type();
PyTypeObject* wifi_security_type();
PyTypeObject* lead_off_chip_type();
PyTypeObject* lead_off_freq_type();
PyTypeObject* lead_off_current_type();
PyTypeObject* central_adapter_state_type();
PyTypeObject* connection_state_type();

}  // namespace quelt::python
