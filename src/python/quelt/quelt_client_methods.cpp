/*
 * Glue shared by the QueltClient method files. It reads the client handle out of a Python instance
 * and turns optional enum arguments into domain values. It also wraps a placed command into a
 * Python awaitable. A failed CommandResult becomes the awaitable's exception through
 * value_or_raise, and single_command_awaitable hands that body to capi::start_awaitable with
 * id_result as the converter.
 */
#include "python/quelt/quelt_client_methods.h"

#include "capi/borrow.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "python/enum_classes.h"

namespace quelt::python::quelt_client {

utils::TcpClientHandle client_of(PyObject* self) {
    auto& instance = capi::instance_of<utils::TcpClientHandle>(self);
    capi::SharedBorrow borrow(instance.borrow);
    // The handle is copied into the return value before borrow is destroyed, so the shared borrow
    // covers the read and ends on return.
    return instance.value;
}

std::optional<quelt::EegSampleRate> optional_eeg_sample_rate(PyObject* value) {
    return capi::optional_arg("fs", value, [](PyObject* v) {
        return static_cast<quelt::EegSampleRate>(eeg_sample_rate_class().convert(v));
    });
}

std::optional<quelt::EegSignalGain> optional_eeg_signal_gain(PyObject* value) {
    return capi::optional_arg("gain", value, [](PyObject* v) {
        return static_cast<quelt::EegSignalGain>(eeg_signal_gain_class().convert(v));
    });
}

std::optional<quelt::EegSignalSource> optional_eeg_signal_source(PyObject* value) {
    return capi::optional_arg("signal", value, [](PyObject* v) {
        return static_cast<quelt::EegSignalSource>(eeg_signal_source_class().convert(v));
    });
}

PyObject* id_result(std::uint32_t msg_id) { return capi::check(PyLong_FromUnsignedLong(msg_id)); }

asio::awaitable<void> value_or_raise(asio::awaitable<quelt::CommandResult<void>> body) {
    quelt::CommandResult<void> result = co_await std::move(body);
    if (!result) throw capi::AwaitableError(result.error().message());
}

PyObject* single_command_awaitable(utils::TcpClientHandle client, quelt::PlacedCommand command) {
    auto body = [client = std::move(client), command = std::move(command)]() mutable {
        return value_or_raise(quelt::send_placed(std::move(client), std::move(command)));
    };
    return capi::start_awaitable(std::move(body), id_result);
}

}  // namespace quelt::python::quelt_client
