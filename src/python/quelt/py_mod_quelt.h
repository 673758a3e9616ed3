#pragma once
// Module functions of the signal pipeline (the mains choice, the per-channel
// filter functions, the amplitude spectrum, the EEG payload decoder) and of
// mDNS discovery (the single scan, the continuous scan, the stop). Each
// definition is one row of the module's registration table and lives for the
// process.

#include <Python.h>

namespace quelt::python {

extern PyMethodDef set_env_noise_cfg_def;
extern PyMethodDef remove_env_noise_def;
extern PyMethodDef remove_env_noise_notch_def;
extern PyMethodDef remove_env_noise_sosfiltfilt_def;
extern PyMethodDef mdns_start_scan_def;
extern PyMethodDef mdns_start_scan_multi_def;
extern PyMethodDef mdns_stop_scan_def;
extern PyMethodDef parse_eeg_data_def;
extern PyMethodDef calculate_fft_data_def;
extern PyMethodDef apply_impendance_filter_def;
extern PyMethodDef apply_impendance_sosfiltfilt_def;
extern PyMethodDef apply_eeg_filter_def;
extern PyMethodDef apply_eeg_sosfiltfilt_def;
extern PyMethodDef apply_lowpass_filter_def;
extern PyMethodDef apply_highpass_filter_def;
extern PyMethodDef apply_bandpass_filter_def;
extern PyMethodDef apply_bandstop_filter_def;

}  // namespace quelt::python
