// The extension module `_quelt_sdk`: its definition, its one execution step
// (logging bridge, version record, registration of every class and function
// in a fixed order) and the exported `free_string`.

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <span>

#include "capi/call_frame.h"
#include "capi/errors.h"
#include "capi/module.h"
#include "capi/pyref.h"
#include "log/log.h"
#include "python/dfu/py_mod_dfu.h"
#include "python/ble/ble_callbacks.h"
#include "python/ble/ble_records.h"
#include "python/ble/py_mod_ble.h"
#include "python/callback.h"
#include "python/enum_classes.h"
#include "python/log_level.h"
#include "python/logging_bridge.h"
#include "python/py_butterworth.h"
#include "python/py_filter.h"
#include "python/py_lsl.h"
#include "python/py_message_parser.h"
#include "python/py_tcp_client.h"
#include "python/quelt/ble_requests.h"
#include "python/quelt/mdns_scan_result.h"
#include "python/quelt/py_data.h"
#include "python/quelt/py_edf_recording.h"
#include "python/quelt/py_mod_quelt.h"
#include "python/quelt/py_quelt_client.h"
#include "python/registration.h"

namespace quelt::python {
namespace {

using capi::PyRef;

constexpr std::string_view kTarget = "quelt_sdk::python::py_mod";
constexpr const char* kVersion = "1.0.2";

void log_version() { QLOG_INFO(kTarget, "quelt_sdk version: {}", kVersion); }

// Registration order is part of the interface: it is the order of __all__.
const Registration kRegistrations[] = {
    register_class(log_level_type),
    register_class(msg_type_type),
    register_class(noise_types_type),
    register_class(eeg_sample_rate_type),
    register_class(eeg_signal_gain_type),
    register_class(eeg_signal_source_type),
    register_class(imu_sample_rate_type),
    register_class(wifi_security_type),
    register_class(lead_off_chip_type),
    register_class(lead_off_freq_type),
    register_class(lead_off_current_type),
    register_class(mdns_scan_result_type),
    register_class(quelt_client_type),
    register_class(message_parser_type),
    register_class(notch_filter_type),
    register_class(sos_filter_type),
    register_class(py_tcp_client_type),
    register_class(py_tcp_stream_type),
    register_class(lsl_config_type),
    register_class(lsl_inlet_config_type),
    register_class(low_pass_filter_type),
    register_class(high_pass_filter_type),
    register_class(band_pass_filter_type),
    register_class(band_stop_filter_type),
    register_function(&set_env_noise_cfg_def),
    register_function(&remove_env_noise_def),
    register_function(&remove_env_noise_notch_def),
    register_function(&remove_env_noise_sosfiltfilt_def),
    register_function(&set_msg_resp_callback_def),
    register_function(&set_eeg_data_callback_def),
    register_function(&set_imu_data_callback_def),
    register_function(&set_imp_data_callback_def),
    register_function(&mdns_start_scan_def),
    register_function(&mdns_start_scan_multi_def),
    register_function(&mdns_stop_scan_def),
    register_function(&set_cfg_def),
    register_function(&clear_eeg_buffer_def),
    register_function(&clear_imu_buffer_def),
    register_function(&clear_imp_eeg_buffers_def),
    register_function(&get_eeg_buffer_def),
    register_function(&get_imu_buffer_def),
    register_function(&parse_eeg_data_def),
    register_function(&calculate_fft_data_def),
    register_function(&apply_impendance_filter_def),
    register_function(&apply_impendance_sosfiltfilt_def),
    register_function(&apply_eeg_filter_def),
    register_function(&apply_eeg_sosfiltfilt_def),
    register_function(&apply_lowpass_filter_def),
    register_function(&apply_highpass_filter_def),
    register_function(&apply_bandpass_filter_def),
    register_function(&apply_bandstop_filter_def),
    register_function(&get_ble_device_info_def),
    register_function(&get_wifi_config_def),
    register_function(&get_wifi_status_def),
    register_function(&set_ble_device_info_def),
    register_function(&set_wifi_config_def),
    register_function(&start_edf_recording_def),
    register_function(&stop_edf_recording_def),
    register_function(&is_edf_recording_def),
    register_function(&add_edf_annotation_def),
    register_class(central_adapter_state_type),
    register_class(connection_state_type),
    register_class(ble_device_info_type),
    register_class(scan_result_type),
    register_function(&init_adapter_def),
    register_function(&ble_start_scan_def),
    register_function(&ble_stop_scan_def),
    register_function(&ble_connect_def),
    register_function(&ble_disconnect_def),
    register_function(&set_adapter_state_callback_def),
    register_function(&set_device_discovered_callback_def),
    register_function(&set_scan_result_callback_def),
    register_function(&set_connection_state_callback_def),
    register_function(&set_received_data_callback_def),
    register_function(&set_battery_level_callback_def),
    register_function(&set_device_info_callback_def),
    register_function(&set_dfu_state_py_callback_def),
    register_function(&set_dfu_progress_py_callback_def),
    register_function(&tcp_start_dfu_def),
    register_function(&ble_start_dfu_def),
};

// CPython gives every executed module a state block, even of size zero, and
// treats its presence as "already executed": importlib.reload() would then skip
// the execution step silently. A reload must run it again (and fail on the
// installed logging bridge), so the empty block is released and its pointer
// cleared.
//
// No public call clears that pointer: a definition without a state block
// (m_size < 0) is refused for multi-phase initialisation, and a module object
// of our own making is not executed again on reload at all. So the module
// object's layout is mirrored here, pinned to the interpreter versions whose
// layout it is (PyModuleObject in CPython's internal pycore_moduleobject.h,
// identical from 3.11 to 3.13); another version stops the build instead of
// writing into a field that moved. At run time the mirror must agree with
// PyModule_GetDef() and PyModule_GetState() before anything is written, and
// test_reload_raises_panic_and_keeps_names fails if the reload stops running
// the execution step.
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "forget_state_marker mirrors the module object of CPython 3.11 to 3.13; check the layout of this version"
#endif

struct ModuleObjectLayout {
    PyObject_HEAD
    PyObject* md_dict;
    PyModuleDef* md_def;
    void* md_state;
};

void forget_state_marker(PyObject* module) {
    void* state = PyModule_GetState(module);
    if (state == nullptr) return;
    auto* layout = reinterpret_cast<ModuleObjectLayout*>(module);
    if (layout->md_def != PyModule_GetDef(module) || layout->md_state != state) {
        capi::raise_runtime_error("_quelt_sdk: the module object's layout is not the one this build expects");
    }
    layout->md_state = nullptr;
    PyMem_Free(state);
}

int exec_module(PyObject* module) {
    return capi::status_frame([&] {
        if (!PyModule_Check(module)) capi::raise_type_error("_quelt_sdk can only be executed on a module object");
        install_logging_bridge();
        log_version();
        install_data_callbacks();
        for (const Registration& row : kRegistrations) {
            if (row.type != nullptr) {
                PyTypeObject* type = row.type();
                Py_INCREF(type);
                PyRef name = PyRef::steal(capi::check(PyType_GetName(type)));
                const char* text = PyUnicode_AsUTF8(name.get());
                if (text == nullptr) capi::throw_pending();
                capi::add_to_module(module, text, reinterpret_cast<PyObject*>(type));
            } else {
                PyObject* function = capi::make_function(row.function, module);
                capi::add_to_module(module, row.function->ml_name, function);
            }
        }
        forget_state_marker(module);
        return 0;
    });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// All state is process-wide: the module keeps no state of its own.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_quelt_sdk", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quelt::python

extern "C" {

__attribute__((visibility("default"))) PyObject* PyInit__quelt_sdk() { return PyModuleDef_Init(&quelt::python::g_module); }

// Frees a NUL-terminated string the module allocated with malloc for a foreign
// caller. The first byte is cleared before release. Null is ignored.
__attribute__((visibility("default"))) void free_string(char* text) {
    if (text == nullptr) return;
    text[0] = '\0';
    std::free(text);
}
}
