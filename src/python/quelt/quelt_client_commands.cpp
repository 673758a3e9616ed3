/*
 * Builds the envelopes sent to the headset's MCU, frames them with message ids, and supplies the
 * steps shared by the QueltClient methods. The call-time helpers take a ticket in the client's
 * TicketMutex before framing. single_command_awaitable turns the resulting PlacedCommand into a
 * Python awaitable that resolves to the id. The coroutine steps write frames inside bodies, and
 * write_frame resumes reading first for any frame that starts data. client_of and the optional_*
 * converters handle the Python side.
 */
#include "python/quelt/quelt_client_commands.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "capi/awaitable.h"
#include "capi/borrow.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "proto/quelt/quelt_msg_builder.h"
#include "python/enum_classes.h"
#include "quelt/buffer_settings.h"

namespace quelt::python::quelt_client {
namespace {

constexpr std::uint8_t kDefaultSampleRate = 1;  // SR_250Hz
constexpr std::uint8_t kDefaultGain = 4;        // GAIN_6
constexpr std::uint8_t kDefaultSource = 1;      // NORMAL

// Our envelopes are a few bytes long: a frame error would be a fault of ours.
proto::EncodedCommand encode(qp::AppMain envelope) {
    proto::EncodeResult encoded = proto::encode_app_to_mcu(std::move(envelope));
    if (!encoded) throw std::logic_error(encoded.error().message());
    return std::move(encoded).value();
}

std::string failure_text(const char* failure, const utils::IoError& error) {
    // failure is a runtime pointer rather than a literal, so fmt::runtime is needed to use it as a
    // format string. Its one {} takes the link error's text: kSendFailed with the text "timed out"
    // gives "Failed to send command to TCP server: timed out".
    return fmt::format(fmt::runtime(failure), error.message());
}

// emplace replaces any existing eeg or imu part with a default one and returns it. Each builder
// below therefore calls it once per envelope and then sets only the fields it needs.
qp::EegAcqRequest& eeg_of(qp::AppMain& envelope) { return envelope.eeg.emplace(); }
qp::ImuAcqRequest& imu_of(qp::AppMain& envelope) { return envelope.imu.emplace(); }

}  // namespace

EegConfigCodes PartialEegConfig::fill_in() const {
    // A given code is kept and a missing one takes its default. For example, freq 3 with gain and
    // source missing gives {3, kDefaultGain, kDefaultSource}, that is {3, 4, 1}.
    return EegConfigCodes{freq.value_or(kDefaultSampleRate), gain.value_or(kDefaultGain),
                          source.value_or(kDefaultSource)};
}

qp::AppMain configuration_message(EegConfigCodes codes) {
    qp::AppMain envelope;
    qp::EegAcqRequest& eeg = eeg_of(envelope);
    eeg.config = qp::EegConfig{codes.freq, codes.gain, codes.source};
    // The configuration envelope also carries enable false, so starts_data_of reports No for it
    // and writing it never resumes reading.
    eeg.enable = qp::BoolValue{false};
    return envelope;
}

qp::AppMain start_message() {
    qp::AppMain envelope;
    qp::EegAcqRequest& eeg = eeg_of(envelope);
    eeg.enable = qp::BoolValue{true};
    eeg.mode = qp::EegMode::EEG_MODE_NORMAL;
    return envelope;
}

qp::AppMain stop_message() {
    qp::AppMain envelope;
    eeg_of(envelope).enable = qp::BoolValue{false};
    return envelope;
}

qp::AppMain eeg_query_message() {
    qp::AppMain envelope;
    qp::EegAcqRequest& eeg = eeg_of(envelope);
    eeg.config_req = qp::BoolValue{true};
    eeg.lead_off_req = qp::BoolValue{true};
    eeg.mode_req = qp::BoolValue{true};
    return envelope;
}

qp::AppMain imu_configuration_message(std::uint8_t freq) {
    qp::AppMain envelope;
    // config.emplace() creates the IMU config part and only its freq is set; enable stays unset.
    imu_of(envelope).config.emplace().freq = freq;
    return envelope;
}

qp::AppMain imu_enable_message(bool enable) {
    qp::AppMain envelope;
    imu_of(envelope).enable = qp::BoolValue{enable};
    return envelope;
}

qp::AppMain imu_query_message() {
    qp::AppMain envelope;
    imu_of(envelope).config_req = qp::BoolValue{true};
    return envelope;
}

qp::AppMain device_info_request() {
    qp::AppMain envelope;
    envelope.device_info_req = qp::BoolValue{true};
    return envelope;
}

qp::AppMain battery_level_request() {
    qp::AppMain envelope;
    envelope.hw_info_req = qp::BoolValue{true};
    return envelope;
}

utils::StartsData starts_data_of(const qp::AppMain& envelope) {
    // An enable counts only when it is present and true. Worked cases: start_message gives Yes;
    // stop_message and configuration_message (enable false) give No; both query messages (no
    // enable) give No; imu_enable_message(true) gives Yes.
    const auto on = [](const auto& enable) { return enable && enable->value; };
    const bool starts = (envelope.eeg && on(envelope.eeg->enable)) || (envelope.imu && on(envelope.imu->enable));
    return starts ? utils::StartsData::Yes : utils::StartsData::No;
}

PlacedCommand place_command(const utils::TcpClientHandle& client, qp::AppMain envelope) {
    const utils::StartsData starts_data = starts_data_of(envelope);
    // Nothing between the place and the id may let another Python thread in.
    async::TicketMutex::Ticket place = client->lock.take_ticket();
    // The id is taken right after the ticket, so ids follow the order of places in the line: if A
    // takes its place before B, A also gets the earlier id.
    envelope.msg_id = proto::next_msg_id();
    proto::EncodedCommand command = encode(std::move(envelope));
    // The ticket moves into the PlacedCommand, and the frame is not written until the awaitable
    // acquires it.
    return PlacedCommand{std::move(place), command.msg_id, std::move(command.frame), starts_data};
}

PlacedCommand place_leadoff_pair(const utils::TcpClientHandle& client, std::uint8_t chip, std::uint8_t freq,
                                 std::uint8_t current) {
    async::TicketMutex::Ticket place = client->lock.take_ticket();
    // The ids come from encode_leadoff_check_start itself, not from a next_msg_id call here.
    proto::EncodeResult pair = proto::encode_leadoff_check_start(chip, freq, current);
    if (!pair) throw std::logic_error(pair.error().message());
    return PlacedCommand{std::move(place), pair->msg_id, std::move(pair->frame), utils::StartsData::Yes};
}

namespace {

asio::awaitable<std::uint32_t> single_command_body(utils::TcpClientHandle client, async::TicketMutex::Ticket place,
                                                   proto::Frame frame, std::uint32_t msg_id, const char* failure,
                                                   utils::StartsData starts_data) {
    // The send is given the place taken at call time. A failure becomes capi::AwaitableError
    // carrying the formatted failure text, and success yields the id placed at call time.
    auto sent = co_await utils::send_frame_body(std::move(client), std::move(place), std::move(frame), starts_data);
    if (!sent) throw capi::AwaitableError(failure_text(failure, sent.error()));
    co_return msg_id;
}

}  // namespace

PyObject* single_command_awaitable(utils::TcpClientHandle client, PlacedCommand command, const char* failure) {
    // Everything the coroutine needs is captured by value and moved into its parameters, so the
    // coroutine frame owns them and nothing refers to this call's locals once it returns.
    auto body = [client = std::move(client), place = std::move(command.place), frame = std::move(command.frame),
                 msg_id = command.msg_id, failure, starts_data = command.starts_data]() mutable {
        return single_command_body(std::move(client), std::move(place), std::move(frame), msg_id, failure,
                                   starts_data);
    };
    return capi::start_awaitable(std::move(body), id_result);
}

utils::TcpClientHandle client_of(PyObject* self) {
    auto& instance = capi::instance_of<utils::TcpClientHandle>(self);
    // The borrow guards the copy of the handle and ends when the function returns, after the
    // returned copy has been made.
    capi::SharedBorrow borrow(instance.borrow);
    return instance.value;
}

std::optional<std::uint8_t> optional_eeg_sample_rate(PyObject* value) {
    return capi::optional_arg("fs", value, [](PyObject* v) { return eeg_sample_rate_class().convert(v); });
}

std::optional<std::uint8_t> optional_eeg_signal_gain(PyObject* value) {
    return capi::optional_arg("gain", value, [](PyObject* v) { return eeg_signal_gain_class().convert(v); });
}

std::optional<std::uint8_t> optional_eeg_signal_source(PyObject* value) {
    return capi::optional_arg("signal", value, [](PyObject* v) { return eeg_signal_source_class().convert(v); });
}

// unsigned long has at least 32 bits, so every uint32_t id converts exactly.
PyObject* id_result(std::uint32_t msg_id) { return capi::check(PyLong_FromUnsignedLong(msg_id)); }

asio::awaitable<std::uint32_t> write_command(utils::TcpClient& client, qp::AppMain envelope, const char* failure) {
    const utils::StartsData starts_data = starts_data_of(envelope);
    // No ticket is taken here because the caller already holds the guard, so the id is taken right
    // before framing, as sequences require.
    envelope.msg_id = proto::next_msg_id();
    proto::EncodedCommand command = encode(std::move(envelope));
    co_await write_frame(client, std::move(command.frame), failure, starts_data);
    co_return command.msg_id;
}

asio::awaitable<void> write_frame(utils::TcpClient& client, proto::Frame frame, const char* failure,
                                  utils::StartsData starts_data) {
    // Reading resumes before the send, so a read loop that ended by its time-out is running again
    // when the headset's data begins.
    if (starts_data == utils::StartsData::Yes) co_await client.resume_reading();
    auto sent = co_await client.send(frame);
    if (!sent) throw capi::AwaitableError(failure_text(failure, sent.error()));
}

asio::awaitable<std::uint32_t> write_command_alone(utils::TcpClientHandle client, qp::AppMain envelope,
                                                   const char* failure) {
    const utils::StartsData starts_data = starts_data_of(envelope);
    // The ticket and the id are both taken before the first suspension, so ids follow ticket
    // order. The coroutine then waits for its turn, and guard releases the lock when the coroutine
    // ends, after the write.
    async::TicketMutex::Ticket place = client->lock.take_ticket();
    envelope.msg_id = proto::next_msg_id();
    proto::EncodedCommand command = encode(std::move(envelope));
    async::TicketMutex::Guard guard = co_await place.acquire();
    co_await write_frame(client->client, std::move(command.frame), failure, starts_data);
    co_return command.msg_id;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    // The timer runs on the coroutine's own executor, and use_awaitable turns a failed or
    // cancelled wait into an exception.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void note_sample_rate(std::uint8_t freq_code) {
    // A relaxed store: only the value is published, with no ordering against other memory.
    quelt::EEG_SAMPLE_RATE_HZ().store(quelt::eeg_sample_rate_hz_of_code(freq_code), std::memory_order_relaxed);
}

}  // namespace quelt::python::quelt_client
