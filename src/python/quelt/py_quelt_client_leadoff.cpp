// QueltClient's lead-off methods: start_leadoff_check, the impedance mode and
// the way back to normal EEG. Their commands and the chip-switch closure are
// domain code (quelt/leadoff_sequences.h); these entries convert the
// arguments, take the place and start the awaitable.

#include <optional>
#include <utility>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "python/enum_classes.h"
#include "python/quelt/quelt_client_methods.h"
#include "python/quelt/quelt_client_rows.h"
#include "quelt/device_settings.h"
#include "quelt/leadoff_sequences.h"

namespace quelt::python::quelt_client {
namespace {

// Converts through the Python enumeration class under the parameter name freq and casts the code
// to the domain enum; leadoff_current does the same for current.
quelt::LeadOffFreq leadoff_freq(PyObject* value) {
    return static_cast<quelt::LeadOffFreq>(capi::arg("freq", [&] { return lead_off_freq_class().convert(value); }));
}

quelt::LeadOffCurrent leadoff_current(PyObject* value) {
    return static_cast<quelt::LeadOffCurrent>(
        capi::arg("current", [&] { return lead_off_current_class().convert(value); }));
}

// Shared by disable_impedance_detection_mode (no configuration) and enable_eeg_stream_mode (a
// configuration only when some argument was given). It takes a place in the client's line now and
// leaves the writing to normal_eeg_mode_body.
PyObject* normal_mode_awaitable(utils::TcpClientHandle client, std::optional<quelt::EegConfig> config) {
    async::TicketMutex::Ticket place = quelt::place_sequence(client);
    auto body = [client = std::move(client), place = std::move(place), config]() mutable {
        return value_or_raise(quelt::normal_eeg_mode_body(std::move(client), std::move(place), config));
    };
    return capi::start_awaitable(std::move(body), id_result);
}

}  // namespace

PyObject* start_leadoff_check(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kStartLeadoffCheck>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        // All three arguments are converted with no check for a missing one, unlike
        // enable_impedance_detection_mode, where each may be left out.
        const bool loop_check = capi::arg("loop_check", [&] { return capi::to_bool(parsed[0]); });
        const quelt::LeadOffSettings settings{leadoff_freq(parsed[1]), leadoff_current(parsed[2])};
        // The check is installed on the client before the lead-off pair is placed.
        quelt::install_leadoff_check(client, loop_check, settings);
        quelt::PlacedCommand pair = quelt::place_leadoff_check_start(client, settings);
        return single_command_awaitable(std::move(client), std::move(pair));
    });
}

PyObject* enable_impedance_detection_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                          PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kEnableImpedanceDetectionMode>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        // A missing argument takes its default; None is a wrong type like any other.
        const bool loop_check =
            parsed[0] == nullptr ? false : capi::arg("loop_check", [&] { return capi::to_bool(parsed[0]); });
        // Defaults come first, then each given argument overrides its field. For example, with
        // only current given, the default freq is kept and the given current is used.
        quelt::LeadOffSettings settings = quelt::DEFAULT_LEADOFF_SETTINGS;
        if (parsed[1] != nullptr) settings.freq = leadoff_freq(parsed[1]);
        if (parsed[2] != nullptr) settings.current = leadoff_current(parsed[2]);
        // As in start_leadoff_check, the check is installed before the sequence takes its place.
        quelt::install_leadoff_check(client, loop_check, settings);
        async::TicketMutex::Ticket place = quelt::place_sequence(client);
        auto body = [client = std::move(client), place = std::move(place), settings]() mutable {
            return value_or_raise(quelt::enable_impedance_mode_body(std::move(client), std::move(place), settings));
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

PyObject* disable_impedance_detection_mode(PyObject* self, PyObject*) {
    // std::nullopt means a return to normal EEG with no configuration.
    return capi::object_frame([&]() -> PyObject* { return normal_mode_awaitable(client_of(self), std::nullopt); });
}

PyObject* enable_eeg_stream_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kEnableEegStreamMode>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        quelt::PartialEegConfig partial;
        partial.freq = optional_eeg_sample_rate(parsed[0]);
        partial.gain = optional_eeg_signal_gain(parsed[1]);
        partial.source = optional_eeg_signal_source(parsed[2]);
        std::optional<quelt::EegConfig> config;
        // A full configuration is built only when at least one argument is given, with fill_in
        // completing the missing codes. With none given, config stays empty, just as
        // disable_impedance_detection_mode passes it.
        if (partial.any()) config = partial.fill_in();
        return normal_mode_awaitable(std::move(client), config);
    });
}

}  // namespace quelt::python::quelt_client
