"""__all__ follows the module's one registration order, whatever subset of it is registered so far."""

from types import BuiltinFunctionType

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

SIGNAL_NAMES = ["NotchFilter", "SosFilter", "LslConfig", "LslInletConfig", "LowPassFilter", "HighPassFilter",
                "BandPassFilter", "BandStopFilter", "set_env_noise_cfg", "remove_env_noise", "remove_env_noise_notch",
                "remove_env_noise_sosfiltfilt", "calculate_fft_data", "apply_impendance_filter",
                "apply_impendance_sosfiltfilt", "apply_eeg_filter", "apply_eeg_sosfiltfilt", "apply_lowpass_filter",
                "apply_highpass_filter", "apply_bandpass_filter", "apply_bandstop_filter", "set_cfg",
                "clear_eeg_buffer", "clear_imu_buffer", "clear_imp_eeg_buffers", "get_eeg_buffer", "get_imu_buffer",
                "parse_eeg_data"]
MDNS_NAMES = ["MdnsScanResult", "mdns_start_scan", "mdns_start_scan_multi", "mdns_stop_scan"]


def test_all_is_the_registration_order_restricted_to_what_exists():
    names = list(_quelt_sdk.__all__)
    assert set(SIGNAL_NAMES + MDNS_NAMES) <= set(names)
    assert set(names) <= set(ORDER)
    assert names == [n for n in ORDER if n in names]
    # Each name is bound to what its row registers, and nothing public is registered outside __all__.
    classes = set(CLASSES_1_24 + CLASSES_25_28)
    kind = {n: type if n in classes else BuiltinFunctionType for n in names}
    assert [n for n in names if not isinstance(getattr(_quelt_sdk, n), kind[n])] == []
    assert sorted(n for n in vars(_quelt_sdk) if not n.startswith("_")) == sorted(names)
