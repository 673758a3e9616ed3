/*
 * Wraps the data_handler signal functions and the mDNS scan functions as Python module functions.
 * The synchronous ones run inside object_frame. They parse arguments against their row, convert
 * each one by name, call data_handler and turn an error status into a RuntimeError. The eleven
 * channel filters share one template, instantiated once per filter function and row. The three
 * mDNS functions instead return awaitables from start_awaitable, whose bodies are asio coroutines.
 * Before it starts, the continuous scan swaps its Python callback into MDNS_SCAN_CALLBACK.
 */
#include "python/quelt/py_mod_quelt.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/f64_view.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "data_handler/afe_handler.h"
#include "data_handler/enums.h"
#include "data_handler/fft.h"
#include "data_handler/filter.h"
#include "python/enum_classes.h"
#include "python/quelt/mdns_forwarder.h"
#include "utils/mdns.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

namespace dh = data_handler;

using ChannelFilter = dh::Samples (*)(std::span<const double>, std::size_t);

// noise_type is typed with the Python enum class NoiseTypes and is converted through
// noise_types_class below.
constexpr auto kSetEnvNoiseCfg = capi::module_function("set_env_noise_cfg", {"noise_type: NoiseTypes", "fs: float"}, 2)
    .described_in(kQueltRecords);
constexpr auto kParseEegData = capi::module_function("parse_eeg_data",
    {"data: Sequence[int]", "gain: EegSignalGain"}, 2)
    .returns("list[float]")
    .described_in(kQueltRecords);
constexpr auto kCalculateFftData = capi::module_function("calculate_fft_data",
    {"data: Sequence[float]", "fs: float"}, 2)
    .returns("tuple[list[float], list[float]]")
    .described_in(kQueltRecords);

// The channel filters: one row each, all (data, channel).
consteval auto channel_filter_row(std::string_view name) {
    // consteval forces every filter row to be built at compile time, so each one carries the same
    // two required parameters and return type.
    return capi::module_function(name, {"data: Sequence[float]", "channel: int"}, 2)
        .returns("list[float]")
        .described_in(kQueltRecords);
}

// (data, channel) -> list. Arguments are converted before the filter takes
// its bank lock, and the list is built after the lock is released: no Python
// code runs while a bank is locked.
template <ChannelFilter Filter, const auto& Row>
PyObject* channel_filter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        // data stays in scope until after Filter returns, so the span handed to the filter is
        // backed by the view for the whole call.
        const capi::F64View data = capi::arg("data", [&] { return capi::F64View(parsed[0]); });
        const std::size_t channel = capi::arg("channel", [&] { return capi::to_size(parsed[1]); });
        const dh::Samples filtered = Filter(data.span(), channel);
        // Samples carries either the filtered values or an error. Only the error's message text
        // reaches Python, as a RuntimeError.
        if (!filtered) capi::raise_runtime_error(filtered.error().message);
        return capi::from_f64_vec(filtered.value());
    });
}

PyObject* set_env_noise_cfg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSetEnvNoiseCfg>(args, nargs, kwnames);
        // The enum class converts the argument to an integer, which is then cast to
        // dh::NoiseTypes. fs is passed on to set_env_noise_cfg unchanged.
        const auto noise_type = static_cast<dh::NoiseTypes>(
            capi::arg("noise_type", [&] { return noise_types_class().convert(parsed[0]); }));
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        const dh::FilterStatus status = dh::set_env_noise_cfg(noise_type, fs);
        if (!status) capi::raise_runtime_error(status.error().message);
        Py_RETURN_NONE;
    });
}

// (data, gain) -> list of 32 floats, or [] for a payload that is not 108 bytes.
PyObject* parse_eeg_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kParseEegData>(args, nargs, kwnames);
        const std::vector<std::uint8_t> data = capi::arg("data", [&] { return capi::to_byte_vec(parsed[0]); });
        // gain is converted through the EegSignalGain enum class to one byte before decoding.
        const std::uint8_t gain = capi::arg("gain", [&] { return eeg_signal_gain_class().convert(parsed[1]); });
        const std::vector<float> values = dh::decode_afe_eeg(data, gain);
        // Each float is widened to double because from_f64_vec takes doubles. The widening does
        // not change the values.
        return capi::from_f64_vec(std::vector<double>(values.begin(), values.end()));
    });
}

PyObject* calculate_fft_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kCalculateFftData>(args, nargs, kwnames);
        const capi::F64View data = capi::arg("data", [&] { return capi::F64View(parsed[0]); });
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        // Both vectors are converted before the tuple is built. PyTuple_Pack takes its own
        // references, and the PyRefs drop the local ones when the lambda returns.
        const dh::FftData spectrum = dh::calculate_fft_data(data.span(), fs);
        capi::PyRef frequencies = capi::PyRef::steal(capi::from_f64_vec(spectrum.frequencies));
        capi::PyRef amplitudes = capi::PyRef::steal(capi::from_f64_vec(spectrum.amplitudes));
        return capi::check(PyTuple_Pack(2, frequencies.get(), amplitudes.get()));
    });
}

// ---- mDNS discovery --------------------------------------------------------

constexpr auto kMdnsStartScan = capi::module_function("mdns_start_scan", {"with_sn: Optional[str] = None"}, 0)
    .returns("Any")
    .described_in(kQueltRecords);
// callback accepts any object. It is wrapped by make_mdns_forwarder whatever its type, so a bad
// callable fails only when a result arrives.
constexpr auto kMdnsStartScanMulti = capi::module_function("mdns_start_scan_multi", {"callback: Any"}, 1)
    .returns("Any")
    .described_in(kQueltRecords);
constexpr auto kMdnsStopScan = capi::module_function("mdns_stop_scan")
    .returns("Any")
    .described_in(kQueltRecords);

// kScanFailed is a plain pointer rather than a literal, so it is passed through fmt::runtime
// instead of being checked at compile time.
constexpr const char* kScanFailed = "Failed to scan for mDNS service: {}";

// with_sn: None or omitted takes any headset -> awaitable of (addr, port).
PyObject* mdns_start_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kMdnsStartScan>(args, nargs, kwnames);
        std::optional<std::string> with_sn = capi::optional_arg("with_sn", parsed[0], capi::to_text);
        // with_sn is handed to the inner coroutine as a by-value parameter, so it lives in the
        // coroutine frame rather than in the lambda's captures. mutable lets the capture be moved
        // out.
        auto body = [with_sn = std::move(with_sn)]() mutable {
            return [](std::optional<std::string> with_sn) -> asio::awaitable<utils::MdnsFound> {
                auto found = co_await utils::mdns_start_scan_body(std::move(with_sn));
                // The failure is thrown inside the coroutine, so it travels through the awaitable
                // instead of being raised by this call.
                if (!found) throw capi::AwaitableError(fmt::format(fmt::runtime(kScanFailed), found.error()));
                co_return std::move(found).value();
            }(std::move(with_sn));
        };
        // The second lambda turns the found (address, port) pair into a two-item Python tuple.
        return capi::start_awaitable(std::move(body), [](utils::MdnsFound found) -> PyObject* {
            capi::PyRef addr = capi::PyRef::steal(capi::from_text(found.first));
            capi::PyRef port = capi::PyRef::steal(capi::check(PyLong_FromUnsignedLong(found.second)));
            return capi::check(PyTuple_Pack(2, addr.get(), port.get()));
        });
    });
}

// The callback is stored before anything else can fail (a missing event loop
// included), and the previous one released here, with the interpreter lock held.
PyObject* mdns_start_scan_multi(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kMdnsStartScanMulti>(args, nargs, kwnames);
        // exchange installs the new forwarder and hands back the previous one. Resetting it here
        // means that, if nothing else held a copy, the old callable's reference is dropped now on
        // this thread.
        utils::MdnsScanCallbackRef previous = utils::MDNS_SCAN_CALLBACK().exchange(make_mdns_forwarder(parsed[0]));
        previous.reset();
        // The body calls the scan start and completes. Results reach Python only through the
        // stored callback, not through this awaitable.
        auto body = []() -> asio::awaitable<void> {
            utils::mdns_start_scan_multi_body();
            co_return;
        };
        return capi::start_awaitable(std::move(body));
    });
}

PyObject* mdns_stop_scan(PyObject*, PyObject*) {
    return capi::object_frame([&]() -> PyObject* {
        // Like the continuous start, the awaitable completes once the stop call returns and yields
        // no value.
        auto body = []() -> asio::awaitable<void> {
            utils::mdns_stop_scan_body();
            co_return;
        };
        return capi::start_awaitable(std::move(body));
    });
}

// ---- channel filters ---------------------------------------------------------

constexpr auto kRemoveEnvNoise = channel_filter_row("remove_env_noise");
constexpr auto kRemoveEnvNoiseNotch = channel_filter_row("remove_env_noise_notch");
constexpr auto kRemoveEnvNoiseSosfiltfilt = channel_filter_row("remove_env_noise_sosfiltfilt");
constexpr auto kApplyImpendanceFilter = channel_filter_row("apply_impendance_filter");
constexpr auto kApplyImpendanceSosfiltfilt = channel_filter_row("apply_impendance_sosfiltfilt");
constexpr auto kApplyEegFilter = channel_filter_row("apply_eeg_filter");
constexpr auto kApplyEegSosfiltfilt = channel_filter_row("apply_eeg_sosfiltfilt");
constexpr auto kApplyLowpassFilter = channel_filter_row("apply_lowpass_filter");
constexpr auto kApplyHighpassFilter = channel_filter_row("apply_highpass_filter");
constexpr auto kApplyBandpassFilter = channel_filter_row("apply_bandpass_filter");
constexpr auto kApplyBandstopFilter = channel_filter_row("apply_bandstop_filter");

// Filter must match the ChannelFilter signature exactly. Each pair of filter and row gives its own
// instantiation of channel_filter.
template <ChannelFilter Filter, const auto& Row>
PyMethodDef channel_filter_def() {
    return capi::method_def<Row>(channel_filter<Filter, Row>);
}

}  // namespace

PyMethodDef set_env_noise_cfg_def = capi::method_def<kSetEnvNoiseCfg>(set_env_noise_cfg);
// Each filter definition pairs a data_handler function with the row of the same name. A mismatched
// pair would register one name under another filter's code.
PyMethodDef remove_env_noise_def = channel_filter_def<dh::remove_env_noise, kRemoveEnvNoise>();
PyMethodDef remove_env_noise_notch_def = channel_filter_def<dh::remove_env_noise_notch, kRemoveEnvNoiseNotch>();
PyMethodDef remove_env_noise_sosfiltfilt_def =
    channel_filter_def<dh::remove_env_noise_sosfiltfilt, kRemoveEnvNoiseSosfiltfilt>();
PyMethodDef mdns_start_scan_def = capi::method_def<kMdnsStartScan>(mdns_start_scan);
PyMethodDef mdns_start_scan_multi_def = capi::method_def<kMdnsStartScanMulti>(mdns_start_scan_multi);
PyMethodDef mdns_stop_scan_def = capi::method_def<kMdnsStopScan>(mdns_stop_scan);
PyMethodDef parse_eeg_data_def = capi::method_def<kParseEegData>(parse_eeg_data);
PyMethodDef calculate_fft_data_def = capi::method_def<kCalculateFftData>(calculate_fft_data);
PyMethodDef apply_impendance_filter_def = channel_filter_def<dh::apply_impendance_filter, kApplyImpendanceFilter>();
PyMethodDef apply_impendance_sosfiltfilt_def =
    channel_filter_def<dh::apply_impendance_sosfiltfilt, kApplyImpendanceSosfiltfilt>();
PyMethodDef apply_eeg_filter_def = channel_filter_def<dh::apply_eeg_filter, kApplyEegFilter>();
PyMethodDef apply_eeg_sosfiltfilt_def = channel_filter_def<dh::apply_eeg_sosfiltfilt, kApplyEegSosfiltfilt>();
PyMethodDef apply_lowpass_filter_def = channel_filter_def<dh::apply_lowpass_filter, kApplyLowpassFilter>();
PyMethodDef apply_highpass_filter_def = channel_filter_def<dh::apply_highpass_filter, kApplyHighpassFilter>();
PyMethodDef apply_bandpass_filter_def = channel_filter_def<dh::apply_bandpass_filter, kApplyBandpassFilter>();
PyMethodDef apply_bandstop_filter_def = channel_filter_def<dh::apply_bandstop_filter, kApplyBandstopFilter>();

}  // namespace quelt::python
