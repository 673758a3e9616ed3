/*
 * Checks the JSON rendering of generated messages: compact camelCase members in a fixed field
 * order, with fields holding default values left out. It also covers unnamed enumeration values,
 * wrappers, float text, string escapes and base64 bytes. A ProtoMessage renders as an object keyed
 * by its direction. In these cases the Log form differs from Full only by dropping passwords.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "proto/json.h"
#include "proto/quelt/proto_message.h"

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::proto::JsonForm;
using quelt::proto::ProtoMessage;

// Turns a failed render into a marker carrying the error message, so the failure shows up as a
// string mismatch.
std::string json(const auto& message, JsonForm form = JsonForm::Full) {
    auto result = message.to_json(form);
    return result ? *result : "<failed: " + result.error().message() + ">";
}

TEST(Json, DocumentedExamples) {
    qp::MainApp battery;
    battery.msg_id = 7;
    battery.hw_info = qp::HardwareInfo{85};
    // Inside ProtoMessage a MainApp is keyed Mcu2App; a bare message renders without that outer
    // key.
    EXPECT_EQ(json(ProtoMessage(battery)), R"({"Mcu2App":{"msgId":7,"hwInfo":{"batLevel":85}}})");

    qp::AppMain start;
    start.msg_id = 12;
    start.eeg.emplace().enable = qp::BoolValue{true};
    EXPECT_EQ(json(start), R"({"msgId":12,"eeg":{"enable":{"value":true}}})");

    qp::AppMain stop;
    stop.msg_id = 13;
    stop.eeg.emplace().enable = qp::BoolValue{false};
    // A false BoolValue renders as an empty object: its one field holds the default and is left
    // out, but the set wrapper still appears.
    EXPECT_EQ(json(stop), R"({"msgId":13,"eeg":{"enable":{}}})");

    EXPECT_EQ(json(qp::AppMain{}), "{}");
    // The empty bytes field in the middle is left out.
    EXPECT_EQ(json(qp::EegSample{3, {}, 1}), R"({"timestamp":3,"stat":1})");
    // Source 0 is the default and does not appear.
    EXPECT_EQ(json(qp::EegConfig{1, 5, 0}), R"({"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_8"})");
}

TEST(Json, EveryDirectionIsKeyedByItsKind) {
    EXPECT_EQ(json(ProtoMessage(qp::AppBle{})), R"({"App2Ble":{}})");
    EXPECT_EQ(json(ProtoMessage(qp::BleApp{})), R"({"Ble2App":{}})");
    EXPECT_EQ(json(ProtoMessage(qp::AppMain{})), R"({"App2Mcu":{}})");
    EXPECT_EQ(json(ProtoMessage(qp::MainApp{})), R"({"Mcu2App":{}})");
}

TEST(Json, FloatsZerosAndNonFinite) {
    qp::ImuValue value;
    value.cord_x = std::numeric_limits<float>::quiet_NaN();
    value.cord_y = 0.0f;
    value.cord_z = 2.0f;
    // NaN and infinities render as null, while a zero float is left out like any default.
    EXPECT_EQ(json(value), R"({"cordX":null,"cordZ":2.0})");
    value.cord_x = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(json(value), R"({"cordX":null,"cordZ":2.0})");

    qp::ImuCalibrationConfig calibration;
    calibration.acc = qp::Xyz{0.0f, -0.0f, 0.0f};
    // Negative zero also counts as default, so the Xyz is empty, but acc itself is set and still
    // appears.
    EXPECT_EQ(json(*calibration.acc), "{}");
    EXPECT_EQ(json(calibration), R"({"acc":{}})");
}

struct FloatCase {
    float value;
    const char* text;
};

class JsonFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(JsonFloat, ShortestDigitsInTheDocumentedForm) {
    std::string out;
    quelt::proto::append_json_f32(out, GetParam().value);
    EXPECT_EQ(out, GetParam().text);
}

// Shortest digits that round-trip the float. Values from 1e-6 up to below 1e13 are written as
// plain decimals, with ".0" on whole numbers, and other values in exponent form with "+" before
// positive exponents. 123456789 is stored as 123456792 and prints as 123456790.0, and 16777217
// cannot be held, so it prints 16777216.0.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonFloat,
    ::testing::Values(FloatCase{1.0f, "1.0"}, FloatCase{100.0f, "100.0"}, FloatCase{0.5f, "0.5"},
                      FloatCase{9.81f, "9.81"}, FloatCase{-2.25f, "-2.25"}, FloatCase{0.000001f, "0.000001"},
                      FloatCase{1e-7f, "1e-7"}, FloatCase{1.5e-7f, "1.5e-7"}, FloatCase{1e12f, "1000000000000.0"},
                      FloatCase{1e13f, "1e+13"}, FloatCase{std::numeric_limits<float>::max(), "3.4028235e+38"},
                      FloatCase{-std::numeric_limits<float>::max(), "-3.4028235e+38"},
                      FloatCase{std::numeric_limits<float>::denorm_min(), "1e-45"},
                      FloatCase{std::numeric_limits<float>::min(), "1.1754944e-38"},
                      FloatCase{0.1f, "0.1"}, FloatCase{1234.5f, "1234.5"}, FloatCase{1.5e-6f, "0.0000015"},
                      FloatCase{123456789.0f, "123456790.0"}, FloatCase{16777217.0f, "16777216.0"},
                      FloatCase{1.2345678e12f, "1234567800000.0"}, FloatCase{-0.0f, "-0.0"},
                      FloatCase{0.3f, "0.3"}, FloatCase{2.5e-6f, "0.0000025"}, FloatCase{9.999999e12f, "9999999000000.0"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Json, EnumerationWithoutNameIsWrittenAsItsNumber) {
    qp::BleApp status;
    status.msg_id = 1;
    // 7 has no name in the enumeration, so the number is written.
    status.wifi_status = 7;
    EXPECT_EQ(json(status), R"({"msgId":1,"wifiStatus":7})");

    qp::MainApp err;
    err.err = -1;
    EXPECT_EQ(json(err), R"({"err":-1})");

    qp::MainApp nested;
    nested.hw_info = qp::HardwareInfo{50};
    nested.eeg.emplace().config = qp::EegConfig{9, 1, 1};
    const ProtoMessage message(nested);
    // eeg comes before hwInfo although hw_info was set first, so order comes from the message, not
    // from assignment. freq 9 has no name and stays numeric while its neighbours render by name.
    const std::string expected = R"({"Mcu2App":{"eeg":{"config":{"freq":9,"gain":"EEG_GAIN_1","source":"NORMAL"}},"hwInfo":{"batLevel":50}}})";
    EXPECT_EQ(json(message), expected);
    EXPECT_EQ(json(message, JsonForm::Log), expected);
    EXPECT_EQ(quelt::proto::to_json_or_empty(message), expected);

    // Written as -2147483647 - 1 because 2147483648 does not fit in int; it renders as a signed
    // number.
    qp::WpaConfig wpa{-2147483647 - 1, "n", "p"};
    EXPECT_EQ(json(wpa, JsonForm::Log), R"({"security":-2147483648,"ssid":"n"})");
}

TEST(Json, StringEscapesAndBase64) {
    qp::DeviceInfo info;
    info.model = std::string("a\nb\"c\\d\x01\x1f\x7f/\t\r\b\f") + "\xC3\xA9";
    EXPECT_EQ(json(info), "{\"model\":\"a\\nb\\\"c\\\\d\\u0001\\u001f\x7f/\\t\\r\\b\\f\xC3\xA9\"}");

    qp::DeviceInfo mac6;
    mac6.mac = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    // Base64 with padding: six bytes give eight characters, four bytes end in "==" and five in
    // "=".
    EXPECT_EQ(json(mac6), R"({"mac":"ABp92nET"})");
    qp::DeviceInfo mac4;
    mac4.mac = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(json(mac4), R"({"mac":"//79/A=="})");
    qp::DeviceInfo mac5;
    mac5.mac = {1, 2, 3, 4, 5};
    EXPECT_EQ(json(mac5), R"({"mac":"AQIDBAU="})");
}

TEST(Json, LogFormLeavesOutEveryPassword) {
    qp::AppBle wifi;
    wifi.msg_id = 3;
    qp::WiFiConfig& config = wifi.wifi_config.emplace();
    config.band_40mhz = qp::UInt32Value{1};
    config.wpa_config = qp::WpaConfig{2, "lab", "secret"};
    EXPECT_EQ(json(wifi),
              R"({"msgId":3,"wifiConfig":{"band40mhz":{"value":1},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"secret"}}})");
    EXPECT_EQ(json(wifi, JsonForm::Log),
              R"({"msgId":3,"wifiConfig":{"band40mhz":{"value":1},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab"}}})");

    qp::BleApp answer;
    answer.wifi_config.emplace().wpa_config = qp::WpaConfig{0, "", "only"};
    // security 0 and an empty ssid are both left out, so Log shows an empty wpaConfig and Full
    // only the password.
    EXPECT_EQ(json(ProtoMessage(answer), JsonForm::Log), R"({"Ble2App":{"wifiConfig":{"wpaConfig":{}}}})");
    EXPECT_EQ(json(ProtoMessage(answer)), R"({"Ble2App":{"wifiConfig":{"wpaConfig":{"password":"only"}}}})");
}

}  // namespace
