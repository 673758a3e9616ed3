"""The module's registered surface: __all__ in the one registration order, and each class's and function's
names and text signatures as programs and editors see them."""

from types import BuiltinFunctionType

import pytest

from quelt_sdk import _quelt_sdk

CLASSES_1_24 = ["LogLevel", "MsgType", "NoiseTypes", "EegSampleRate", "EegSignalGain", "EegSignalSource",
                "ImuSampleRate", "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent", "MdnsScanResult",
                "QueltClient", "MessageParser", "NotchFilter", "SosFilter", "PyTcpClient", "PyTcpStream",
                "LslConfig", "LslInletConfig", "LowPassFilter", "HighPassFilter", "BandPassFilter",
                "BandStopFilter"]
FUNCTIONS_1_36 = ["set_env_noise_cfg", "remove_env_noise", "remove_env_noise_notch", "remove_env_noise_sosfiltfilt",
                  "set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback",
                  "set_imp_data_callback", "mdns_start_scan", "mdns_start_scan_multi", "mdns_stop_scan", "set_cfg",
                  "clear_eeg_buffer", "clear_imu_buffer", "clear_imp_eeg_buffers", "get_eeg_buffer",
                  "get_imu_buffer", "parse_eeg_data", "calculate_fft_data", "apply_impendance_filter",
                  "apply_impendance_sosfiltfilt", "apply_eeg_filter", "apply_eeg_sosfiltfilt",
                  "apply_lowpass_filter", "apply_highpass_filter", "apply_bandpass_filter",
                  "apply_bandstop_filter", "get_ble_device_info", "get_wifi_config", "get_wifi_status",
                  "set_ble_device_info", "set_wifi_config", "start_edf_recording", "stop_edf_recording",
                  "is_edf_recording", "add_edf_annotation"]
CLASSES_25_28 = ["CentralAdapterState", "ConnectionState", "BLEDeviceInfo", "ScanResult"]
FUNCTIONS_37_52 = ["init_adapter", "ble_start_scan", "ble_stop_scan", "ble_connect", "ble_disconnect",
                   "set_adapter_state_callback", "set_device_discovered_callback", "set_scan_result_callback",
                   "set_connection_state_callback", "set_received_data_callback", "set_battery_level_callback",
                   "set_device_info_callback", "set_dfu_state_py_callback", "set_dfu_progress_py_callback",
                   "tcp_start_dfu", "ble_start_dfu"]
ORDER = CLASSES_1_24 + FUNCTIONS_1_36 + CLASSES_25_28 + FUNCTIONS_37_52

def test_all_is_the_whole_registration_order():
    assert len(ORDER) == 80 and len(set(ORDER)) == 80
    assert list(_quelt_sdk.__all__) == ORDER
    # Each name is bound to what its row registers, and nothing public is registered outside __all__.
    classes = set(CLASSES_1_24 + CLASSES_25_28)
    kind = {n: type if n in classes else BuiltinFunctionType for n in ORDER}
    assert [n for n in ORDER if not isinstance(getattr(_quelt_sdk, n), kind[n])] == []
    assert sorted(n for n in vars(_quelt_sdk) if not n.startswith("_")) == sorted(ORDER)


MODULE = "quelt_sdk._quelt_sdk"
ENUM = (MODULE, "(value)")

# class: (__module__, __text_signature__); None where the class has no signature line.
CLASS_SURFACE = {
    "LogLevel": ("builtins", None),
    "MsgType": ENUM, "NoiseTypes": ENUM, "EegSampleRate": ENUM, "EegSignalGain": ENUM, "EegSignalSource": ENUM,
    "ImuSampleRate": ENUM, "WiFiSecurity": ENUM, "LeadOffChip": ENUM, "LeadOffFreq": ENUM, "LeadOffCurrent": ENUM,
    "MdnsScanResult": ("builtins", None),
    "QueltClient": (MODULE, "(addr, port)"),
    "MessageParser": (MODULE, "(device_id, msg_type)"),
    "NotchFilter": (MODULE, "(f0, fs, quality)"),
    "SosFilter": (MODULE, None),
    "PyTcpClient": (MODULE, "(addr, port)"),
    "PyTcpStream": (MODULE, None),
    "LslConfig": ("builtins",
                  "(stream_name=..., stream_type=..., channel_count=32, sample_rate=250.0, source_id=...)"),
    "LslInletConfig": ("builtins", "(stream_name=None, stream_type=..., resolve_timeout=5.0)"),
    "LowPassFilter": ("builtins", "(fs, fl)"),
    "HighPassFilter": ("builtins", "(fs, fu)"),
    "BandPassFilter": ("builtins", "(fs, fl, fu)"),
    "BandStopFilter": ("builtins", "(fs, fl, fu)"),
    "CentralAdapterState": ENUM, "ConnectionState": ENUM,
    "BLEDeviceInfo": ("builtins", None),
    "ScanResult": ("builtins", None),
}

DATA_CHANNEL = "(data, channel)"
CALLBACK = "(func)"
FUNCTION_SIGNATURES = {
    "set_env_noise_cfg": "(noise_type, fs)",
    "remove_env_noise": DATA_CHANNEL, "remove_env_noise_notch": DATA_CHANNEL,
    "remove_env_noise_sosfiltfilt": DATA_CHANNEL,
    "set_msg_resp_callback": CALLBACK, "set_eeg_data_callback": CALLBACK, "set_imu_data_callback": CALLBACK,
    "set_imp_data_callback": CALLBACK,
    "mdns_start_scan": "(with_sn=None)", "mdns_start_scan_multi": "(callback)", "mdns_stop_scan": "()",
    "set_cfg": "(eeg_buffer_len, imu_buffer_len, imp_win_len)",
    "clear_eeg_buffer": "()", "clear_imu_buffer": "()", "clear_imp_eeg_buffers": "()",
    "get_eeg_buffer": "(take, clean)", "get_imu_buffer": "(take, clean)",
    "parse_eeg_data": "(data, gain)",
    "calculate_fft_data": "(data, fs)",
    "apply_impendance_filter": DATA_CHANNEL, "apply_impendance_sosfiltfilt": DATA_CHANNEL,
    "apply_eeg_filter": DATA_CHANNEL, "apply_eeg_sosfiltfilt": DATA_CHANNEL, "apply_lowpass_filter": DATA_CHANNEL,
    "apply_highpass_filter": DATA_CHANNEL, "apply_bandpass_filter": DATA_CHANNEL,
    "apply_bandstop_filter": DATA_CHANNEL,
    "get_ble_device_info": "(id)", "get_wifi_config": "(id)", "get_wifi_status": "(id)",
    "set_ble_device_info": "(id, model, sn)", "set_wifi_config": "(id, enable, security, ssid, password)",
    "start_edf_recording": "(output_dir, code, sex, birthdate, name)", "stop_edf_recording": "()",
    "is_edf_recording": "()", "add_edf_annotation": "(onset_seconds, duration_seconds, description)",
    "init_adapter": "()", "ble_start_scan": "(with_uuids=None)", "ble_stop_scan": "()",
    "ble_connect": "(id)", "ble_disconnect": "(id)",
    "set_adapter_state_callback": CALLBACK, "set_device_discovered_callback": CALLBACK,
    "set_scan_result_callback": CALLBACK, "set_connection_state_callback": CALLBACK,
    "set_received_data_callback": CALLBACK, "set_battery_level_callback": CALLBACK,
    "set_device_info_callback": CALLBACK,
    "set_dfu_state_py_callback": CALLBACK, "set_dfu_progress_py_callback": CALLBACK,
    "tcp_start_dfu": "(client, ota_path)", "ble_start_dfu": "(device_id, ota_path)",
}

SELF = "($self)"
ONE_PASS_FILTER_METHODS = {"filter": "($self, iter)", "apply": "($self, input)"}
# class: {method: __text_signature__}; the methods each class defines itself, slots aside.
METHOD_SIGNATURES = {
    "QueltClient": {
        "start_data_stream": "($self, py_parser)",
        "start_stream": "($self, py_parser, fs=None, gain=None, signal=None)",
        "disconnect_tcp": SELF, "disconnect_tcp_blocking": SELF,
        "send_command": "($self, msg_id, data)",
        "get_battery_level": SELF, "get_device_info": SELF,
        "enable_eeg_stream_mode": "($self, fs=None, gain=None, signal=None)",
        "enable_impedance_detection_mode": "($self, loop_check=False, freq=..., current=...)",
        "disable_impedance_detection_mode": SELF,
        "start_leadoff_check": "($self, loop_check, freq, current)",
        "stop_leadoff_check": SELF, "start_eeg_stream": SELF, "stop_eeg_stream": SELF,
        "start_imu_stream": SELF, "stop_imu_stream": SELF, "get_eeg_config": SELF, "get_imu_config": SELF,
        "set_eeg_config": "($self, fs, gain, signal)", "update_eeg_config": "($self, fs, gain, signal)",
        "set_imu_config": "($self, fs)",
        "start_imu_gyro_calibration": SELF, "stop_imu_gyro_calibration": SELF,
        "get_imu_calibration_sample_count": SELF,
        "start_imu_mag_calibration": SELF, "stop_imu_mag_calibration": SELF,
        "get_imu_mag_calibration_sample_count": SELF, "pop_imu_mag_calibration_raw_samples": SELF,
        "set_imu_mag_calibration_advanced":
            "($self, h_x, h_y, h_z, s_a_x, s_a_y, s_a_z, s_b_x, s_b_y, s_b_z, s_c_x, s_c_y, s_c_z)",
    },
    "PyTcpClient": {
        "start_data_stream": "($self, py_parser)", "send_command": "($self, msg_id, data)",
        "disconnect_tcp": SELF, "disconnect_tcp_blocking": SELF,
    },
    "MessageParser": {"receive_data": "($self, data)"},
    "NotchFilter": {"apply": "($self, signal)"},
    "SosFilter": {
        "create_low_pass": "(order, fs, lowcut)", "create_high_pass": "(order, fs, highcut)",
        "create_band_pass": "(order, fs, lowcut, highcut)", "create_band_stop": "(order, fs, lowcut, highcut)",
        "apply": "($self, signal)",
    },
    "LowPassFilter": ONE_PASS_FILTER_METHODS, "HighPassFilter": ONE_PASS_FILTER_METHODS,
    "BandPassFilter": ONE_PASS_FILTER_METHODS, "BandStopFilter": ONE_PASS_FILTER_METHODS,
}


def test_the_tables_cover_every_registered_name():
    assert sorted(CLASS_SURFACE) == sorted(CLASSES_1_24 + CLASSES_25_28)
    assert sorted(FUNCTION_SIGNATURES) == sorted(FUNCTIONS_1_36 + FUNCTIONS_37_52)


@pytest.mark.parametrize("name", CLASSES_1_24 + CLASSES_25_28)
def test_class_module_qualified_name_and_signature(name):
    cls = getattr(_quelt_sdk, name)
    module, signature = CLASS_SURFACE[name]
    assert (cls.__module__, cls.__qualname__, cls.__name__) == (module, name, name)
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("name", FUNCTIONS_1_36 + FUNCTIONS_37_52)
def test_function_module_and_signature(name):
    function = getattr(_quelt_sdk, name)
    assert (function.__module__, function.__name__, function.__qualname__) == (MODULE, name, name)
    assert function.__text_signature__ == FUNCTION_SIGNATURES[name]


def own_methods(cls):
    """The methods a class defines itself (static ones included), without slot wrappers and the constructor."""
    return sorted(name for name, value in vars(cls).items()
                  if not name.startswith("__") and type(value).__name__ in ("method_descriptor", "staticmethod"))


@pytest.mark.parametrize("name", sorted(METHOD_SIGNATURES))
def test_method_signatures(name):
    cls = getattr(_quelt_sdk, name)
    expected = METHOD_SIGNATURES[name]
    assert own_methods(cls) == sorted(expected)
    assert {method: getattr(cls, method).__text_signature__ for method in expected} == expected
    assert [m for m in expected if getattr(cls, m).__qualname__ != f"{name}.{m}"] == []


def test_classes_without_a_method_table_define_no_methods():
    assert [n for n in CLASS_SURFACE if n not in METHOD_SIGNATURES and own_methods(getattr(_quelt_sdk, n))] == []
