#include "python/quelt/py_mod_quelt.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/f64_view.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "data_handler/enums.h"
#include "data_handler/fft.h"
#include "data_handler/filter.h"
#include "python/enum_classes.h"

namespace quelt::python {
namespace {

namespace dh = data_handler;

using ChannelFilter = dh::Samples (*)(std::span<const double>, std::size_t);

// (data, channel) -> list. Arguments are converted before the filter takes
// its bank lock, and the list is built after the lock is released: no Python
// code runs while a bank is locked.
template <ChannelFilter Filter, const char* Name>
PyObject* channel_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const std::string display = std::string(Name) + "()";
        static const char* const kParams[] = {"data", "channel"};
        auto parsed = capi::parse<2>(capi::Signature{display.c_str(), kParams, 2}, args, nargs, kwnames);
        const capi::F64View data = capi::arg("data", [&] { return capi::F64View(parsed[0]); });
        const std::size_t channel = capi::arg("channel", [&] { return capi::to_size(parsed[1]); });
        const dh::Samples filtered = Filter(data.span(), channel);
        if (!filtered) capi::raise_runtime_error(filtered.error().message);
        return capi::from_f64_vec(filtered.value());
    });
}

PyObject* set_env_noise_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"noise_type", "fs"};
        auto parsed = capi::parse<2>(capi::Signature{"set_env_noise_cfg()", kParams, 2}, args, nargs, kwnames);
        const auto noise_type = static_cast<dh::NoiseTypes>(
            capi::arg("noise_type", [&] { return noise_types_class().convert(parsed[0]); }));
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        const dh::FilterStatus status = dh::set_env_noise_cfg(noise_type, fs);
        if (!status) capi::raise_runtime_error(status.error().message);
        Py_RETURN_NONE;
    });
}

PyObject* calculate_fft_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"data", "fs"};
        auto parsed = capi::parse<2>(capi::Signature{"calculate_fft_data()", kParams, 2}, args, nargs, kwnames);
        const capi::F64View data = capi::arg("data", [&] { return capi::F64View(parsed[0]); });
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        const dh::FftData spectrum = dh::calculate_fft_data(data.span(), fs);
        capi::PyRef frequencies = capi::PyRef::steal(capi::from_f64_vec(spectrum.frequencies));
        capi::PyRef amplitudes = capi::PyRef::steal(capi::from_f64_vec(spectrum.amplitudes));
        return capi::check(PyTuple_Pack(2, frequencies.get(), amplitudes.get()));
    });
}

constexpr char kRemoveEnvNoise[] = "remove_env_noise";
constexpr char kRemoveEnvNoiseNotch[] = "remove_env_noise_notch";
constexpr char kRemoveEnvNoiseSosfiltfilt[] = "remove_env_noise_sosfiltfilt";
constexpr char kApplyImpendanceFilter[] = "apply_impendance_filter";
constexpr char kApplyImpendanceSosfiltfilt[] = "apply_impendance_sosfiltfilt";
constexpr char kApplyEegFilter[] = "apply_eeg_filter";
constexpr char kApplyEegSosfiltfilt[] = "apply_eeg_sosfiltfilt";
constexpr char kApplyLowpassFilter[] = "apply_lowpass_filter";
constexpr char kApplyHighpassFilter[] = "apply_highpass_filter";
constexpr char kApplyBandpassFilter[] = "apply_bandpass_filter";
constexpr char kApplyBandstopFilter[] = "apply_bandstop_filter";

}  // namespace

PyMethodDef set_env_noise_cfg_def = {"set_env_noise_cfg", capi::fastcall(set_env_noise_cfg), capi::kFastcallFlags,
                                     "set_env_noise_cfg(noise_type, fs)\n--\n\n"};

PyMethodDef remove_env_noise_def = {kRemoveEnvNoise,
                                    capi::fastcall(channel_filter<dh::remove_env_noise, kRemoveEnvNoise>),
                                    capi::kFastcallFlags, "remove_env_noise(data, channel)\n--\n\n"};

PyMethodDef remove_env_noise_notch_def = {
    kRemoveEnvNoiseNotch, capi::fastcall(channel_filter<dh::remove_env_noise_notch, kRemoveEnvNoiseNotch>),
    capi::kFastcallFlags, "remove_env_noise_notch(data, channel)\n--\n\n"};

PyMethodDef remove_env_noise_sosfiltfilt_def = {
    kRemoveEnvNoiseSosfiltfilt,
    capi::fastcall(channel_filter<dh::remove_env_noise_sosfiltfilt, kRemoveEnvNoiseSosfiltfilt>),
    capi::kFastcallFlags, "remove_env_noise_sosfiltfilt(data, channel)\n--\n\n"};

PyMethodDef calculate_fft_data_def = {"calculate_fft_data", capi::fastcall(calculate_fft_data),
                                      capi::kFastcallFlags, "calculate_fft_data(data, fs)\n--\n\n"};

PyMethodDef apply_impendance_filter_def = {
    kApplyImpendanceFilter, capi::fastcall(channel_filter<dh::apply_impendance_filter, kApplyImpendanceFilter>),
    capi::kFastcallFlags, "apply_impendance_filter(data, channel)\n--\n\n"};

PyMethodDef apply_impendance_sosfiltfilt_def = {
    kApplyImpendanceSosfiltfilt,
    capi::fastcall(channel_filter<dh::apply_impendance_sosfiltfilt, kApplyImpendanceSosfiltfilt>),
    capi::kFastcallFlags, "apply_impendance_sosfiltfilt(data, channel)\n--\n\n"};

PyMethodDef apply_eeg_filter_def = {kApplyEegFilter,
                                    capi::fastcall(channel_filter<dh::apply_eeg_filter, kApplyEegFilter>),
                                    capi::kFastcallFlags, "apply_eeg_filter(data, channel)\n--\n\n"};

PyMethodDef apply_eeg_sosfiltfilt_def = {
    kApplyEegSosfiltfilt, capi::fastcall(channel_filter<dh::apply_eeg_sosfiltfilt, kApplyEegSosfiltfilt>),
    capi::kFastcallFlags, "apply_eeg_sosfiltfilt(data, channel)\n--\n\n"};

PyMethodDef apply_lowpass_filter_def = {
    kApplyLowpassFilter, capi::fastcall(channel_filter<dh::apply_lowpass_filter, kApplyLowpassFilter>),
    capi::kFastcallFlags, "apply_lowpass_filter(data, channel)\n--\n\n"};

PyMethodDef apply_highpass_filter_def = {
    kApplyHighpassFilter, capi::fastcall(channel_filter<dh::apply_highpass_filter, kApplyHighpassFilter>),
    capi::kFastcallFlags, "apply_highpass_filter(data, channel)\n--\n\n"};

PyMethodDef apply_bandpass_filter_def = {
    kApplyBandpassFilter, capi::fastcall(channel_filter<dh::apply_bandpass_filter, kApplyBandpassFilter>),
    capi::kFastcallFlags, "apply_bandpass_filter(data, channel)\n--\n\n"};

PyMethodDef apply_bandstop_filter_def = {
    kApplyBandstopFilter, capi::fastcall(channel_filter<dh::apply_bandstop_filter, kApplyBandstopFilter>),
    capi::kFastcallFlags, "apply_bandstop_filter(data, channel)\n--\n\n"};

}  // namespace quelt::python
