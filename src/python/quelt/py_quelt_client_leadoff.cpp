// QueltClient's lead-off methods: start_leadoff_check, the impedance mode and
// the way back to normal EEG, and the polling closure that moves the headset
// from chip to chip while the pipeline cycles through them.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "log/log.h"
#include "proto/quelt/quelt_msg_builder.h"
#include "python/enum_classes.h"
#include "python/quelt/quelt_client_commands.h"
#include "python/quelt/quelt_client_rows.h"
#include "quelt/leadoff.h"
#include "quelt/leadoff_switch_sender.h"

namespace quelt::python::quelt_client {
namespace {

using async::TicketMutex;

// The QueltClient module's log target, the same wherever its methods live.
constexpr std::string_view kTarget = "quelt_sdk::python::quelt::py_tcp_client";

constexpr std::uint8_t kFirstChip = 1;
constexpr std::uint8_t kDefaultLeadoffFreq = 3;     // LeadOffFreq.Ac31p2hz
constexpr std::uint8_t kDefaultLeadoffCurrent = 1;  // LeadOffCurrent.Cur6nA
constexpr const char* kImpedanceStartFailed = "Failed to start impedance detection: {}";

// The switch the pipeline calls after each window in loop mode; both methods
// that install it report a failed switch the same way.
quelt::LeadoffSwitchCallback polling_closure(utils::TcpClientHandle client) {
    return quelt::tcp_leadoff_switch_sender(std::move(client), [](const std::string& error_text) {
        QLOG_ERROR(kTarget, "Failed to send switch_and_start_leadoff_check command in multi-chip polling: {}",
                   error_text);
    });
}

void install_check(const utils::TcpClientHandle& client, bool loop_check, std::uint8_t freq, std::uint8_t current) {
    quelt::configure_leadoff_check(loop_check, freq, current);
    quelt::set_leadoff_switch_callback(polling_closure(client));
}

asio::awaitable<std::uint32_t> enable_impedance_body(utils::TcpClientHandle client, TicketMutex::Ticket place,
                                                     std::uint8_t freq, std::uint8_t current) {
    TicketMutex::Guard guard = co_await place.acquire();
    utils::TcpClient& link = client->client;
    qp::AppMain stop = stop_message();
    co_await write_command(link, std::move(stop), kEegStopFailed);
    co_await pause(EEG_CONFIG_PAUSE);
    proto::EncodeResult pair = proto::encode_leadoff_check_start(kFirstChip, freq, current);
    if (!pair) throw std::logic_error(pair.error().message());
    co_await write_frame(link, std::move(pair->frame), kImpedanceStartFailed, utils::StartsData::Yes);
    co_return pair->msg_id;
}

// Stop, pause, optionally configure and pause, start: the way back to normal EEG.
asio::awaitable<std::uint32_t> normal_mode_body(utils::TcpClientHandle client, TicketMutex::Ticket place,
                                                std::optional<EegConfigCodes> config) {
    TicketMutex::Guard guard = co_await place.acquire();
    utils::TcpClient& link = client->client;
    qp::AppMain stop = stop_message();
    co_await write_command(link, std::move(stop), kImpedanceStopFailed);
    co_await pause(EEG_CONFIG_PAUSE);
    if (config) {
        qp::AppMain configuration = configuration_message(*config);
        co_await write_command(link, std::move(configuration), kEegConfigFailed);
        note_sample_rate(config->freq);
        co_await pause(EEG_CONFIG_PAUSE);
    }
    qp::AppMain start = start_message();
    co_return co_await write_command(link, std::move(start), kEegStartFailed);
}

PyObject* normal_mode_awaitable(utils::TcpClientHandle client, std::optional<EegConfigCodes> config) {
    TicketMutex::Ticket place = client->lock.take_ticket();
    auto body = [client = std::move(client), place = std::move(place), config]() mutable {
        return normal_mode_body(std::move(client), std::move(place), config);
    };
    return capi::start_awaitable(std::move(body), id_result);
}

}  // namespace

PyObject* start_leadoff_check(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kStartLeadoffCheck>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        const bool loop_check = capi::arg("loop_check", [&] { return capi::to_bool(parsed[0]); });
        const std::uint8_t freq = capi::arg("freq", [&] { return lead_off_freq_class().convert(parsed[1]); });
        const std::uint8_t current = capi::arg("current", [&] { return lead_off_current_class().convert(parsed[2]); });
        install_check(client, loop_check, freq, current);
        PlacedCommand pair = place_leadoff_pair(client, kFirstChip, freq, current);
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
        const std::uint8_t freq = parsed[1] == nullptr ? kDefaultLeadoffFreq : capi::arg("freq", [&] {
            return lead_off_freq_class().convert(parsed[1]);
        });
        const std::uint8_t current = parsed[2] == nullptr ? kDefaultLeadoffCurrent : capi::arg("current", [&] {
            return lead_off_current_class().convert(parsed[2]);
        });
        install_check(client, loop_check, freq, current);
        TicketMutex::Ticket place = client->lock.take_ticket();
        auto body = [client = std::move(client), place = std::move(place), freq, current]() mutable {
            return enable_impedance_body(std::move(client), std::move(place), freq, current);
        };
        return capi::start_awaitable(std::move(body), id_result);
    });
}

PyObject* disable_impedance_detection_mode(PyObject* self, PyObject*) {
    return capi::object_frame([&]() -> PyObject* { return normal_mode_awaitable(client_of(self), std::nullopt); });
}

PyObject* enable_eeg_stream_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<rows::kEnableEegStreamMode>(args, nargsf, kwnames);
        utils::TcpClientHandle client = client_of(self);
        PartialEegConfig partial;
        partial.freq = optional_eeg_sample_rate(parsed[0]);
        partial.gain = optional_eeg_signal_gain(parsed[1]);
        partial.source = optional_eeg_signal_source(parsed[2]);
        std::optional<EegConfigCodes> config;
        if (partial.any()) config = partial.fill_in();
        return normal_mode_awaitable(std::move(client), config);
    });
}

}  // namespace quelt::python::quelt_client
