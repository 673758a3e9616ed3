#include "python/quelt/ble_requests.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ble/write_value.h"
#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/method.h"
#include "log/log.h"
#include "proto/quelt/quelt_msg_builder.h"
#include "proto/wire_codec.h"
#include "python/enum_classes.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

namespace qp = proto::qp;

constexpr std::string_view kTarget = "quelt_sdk::python::quelt::py_mod_quelt";

constexpr auto kGetWifiConfig = capi::module_function("get_wifi_config", {"id: str"}, 1)
    .returns("Any")
    .described_in(kQueltRecords);
constexpr auto kGetWifiStatus = capi::module_function("get_wifi_status", {"id: str"}, 1)
    .returns("Any")
    .described_in(kQueltRecords);
constexpr auto kGetDeviceInfo = capi::module_function("get_ble_device_info", {"id: str"}, 1)
    .returns("Any")
    .described_in(kQueltRecords);
constexpr auto kSetWifiConfig =
    capi::module_function("set_wifi_config",
    {"id: str", "enable: bool", "security: WiFiSecurity", "ssid: str", "password: str"}, 5)
    .returns("Any")
    .described_in(kQueltRecords);
constexpr auto kSetDeviceInfo = capi::module_function("set_ble_device_info", {"id: str", "model: str", "sn: str"}, 3)
    .returns("Any")
    .described_in(kQueltRecords);

// The envelope of a request without its message id, and whether its frame
// carries a secret (a Wi-Fi password) that no record may show.
struct Request {
    qp::AppBle envelope;
    ble::Secrecy secrecy = ble::Secrecy::Plain;
};

// Guards the pairing of a message id with a place in the peripheral's write
// line; held for nothing else (no record is written under it).
std::mutex& numbering_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The message id and the write's place are taken together, so that requests
// running on different runtime threads leave in the order of their ids.
asio::awaitable<std::uint32_t> send_request(std::string id, Request request) {
    std::uint32_t msg_id = 0;
    std::optional<ble::PendingWrite> write;
    {
        std::lock_guard lock(numbering_mutex());
        msg_id = proto::next_msg_id();
        write.emplace(ble::prepare_write(std::move(id), {}, true, request.secrecy));
    }
    request.envelope.msg_id = msg_id;
    proto::EncodeResult encoded = proto::encode_app_to_ble(std::move(request.envelope));
    if (!encoded.has_value()) {
        // Refused at the call already (refuse_unframeable); kept so that no frame error passes unseen.
        QLOG_ERROR(kTarget, "Write value process failed: {}", encoded.error().message());
        co_return msg_id;
    }
    write->data = std::move(encoded.value().frame);
    co_await ble::run_write(std::move(*write));
    co_return msg_id;
}

// A request whose frame could not carry it is refused at the call, before it
// takes a message id: counted with the longest id, its payload must fit the
// frame's 16-bit length field.
void refuse_unframeable(qp::AppBle& envelope) {
    envelope.msg_id = std::numeric_limits<std::uint32_t>::max();
    const std::size_t longest = proto::encoded_length(qp::AppBle::descriptor(), &envelope);
    if (longest > proto::kMaxFramePayload) capi::raise(PyExc_ValueError, proto::FrameError{longest}.message());
}

PyObject* start_request(std::string id, Request request) {
    refuse_unframeable(request.envelope);
    auto body = [id = std::move(id), request = std::move(request)]() mutable {
        return send_request(std::move(id), std::move(request));
    };
    return capi::start_awaitable(std::move(body),
                                 [](std::uint32_t msg_id) { return capi::check(PyLong_FromUnsignedLong(msg_id)); });
}

// The three reads: one BoolValue { true } in the field `Field` of AppBle.
template <std::optional<qp::BoolValue> qp::AppBle::*Field, const auto& Row>
PyObject* read_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        std::string id = capi::arg("id", [&] { return capi::to_text(parsed[0]); });
        Request request;
        (request.envelope.*Field).emplace().value = true;
        return start_request(std::move(id), std::move(request));
    });
}

PyObject* set_wifi_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSetWifiConfig>(args, nargs, kwnames);
        std::string id = capi::arg("id", [&] { return capi::to_text(parsed[0]); });
        const bool enable = capi::arg("enable", [&] { return capi::to_bool(parsed[1]); });
        const std::uint8_t security =
            capi::arg("security", [&] { return wifi_security_class().convert(parsed[2]); });
        std::string ssid = capi::arg("ssid", [&] { return capi::to_text(parsed[3]); });
        std::string password = capi::arg("password", [&] { return capi::to_text(parsed[4]); });
        Request request;
        request.secrecy = ble::Secrecy::Secret;
        // Both parts are always present: enable false travels as a band_40mhz of value 0.
        qp::WiFiConfig& config = request.envelope.wifi_config.emplace();
        config.band_40mhz.emplace().value = enable ? 1 : 0;
        qp::WpaConfig& wpa = config.wpa_config.emplace();
        wpa.security = security;
        wpa.ssid = std::move(ssid);
        wpa.password = std::move(password);
        return start_request(std::move(id), std::move(request));
    });
}

PyObject* set_ble_device_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSetDeviceInfo>(args, nargs, kwnames);
        std::string id = capi::arg("id", [&] { return capi::to_text(parsed[0]); });
        std::string model = capi::arg("model", [&] { return capi::to_text(parsed[1]); });
        std::string sn = capi::arg("sn", [&] { return capi::to_text(parsed[2]); });
        Request request;
        qp::DeviceInfoConfig& info = request.envelope.device_info.emplace();
        info.model = std::move(model);
        info.sn = std::move(sn);
        return start_request(std::move(id), std::move(request));
    });
}

}  // namespace

PyMethodDef get_ble_device_info_def =
    capi::method_def<kGetDeviceInfo>(read_request<&qp::AppBle::device_info_req, kGetDeviceInfo>);
PyMethodDef get_wifi_config_def =
    capi::method_def<kGetWifiConfig>(read_request<&qp::AppBle::wifi_config_req, kGetWifiConfig>);
PyMethodDef get_wifi_status_def =
    capi::method_def<kGetWifiStatus>(read_request<&qp::AppBle::wifi_status_req, kGetWifiStatus>);
PyMethodDef set_ble_device_info_def = capi::method_def<kSetDeviceInfo>(set_ble_device_info);
PyMethodDef set_wifi_config_def = capi::method_def<kSetWifiConfig>(set_wifi_config);

}  // namespace quelt::python
