#include "python/enum_classes.h"

#include <cstdint>

namespace quelt::python {
namespace {

using capi::EnumClass;
using capi::EnumClassSettings;
using capi::EnumMember;

#define QUELT_MODULE "quelt_sdk._quelt_sdk."

// Low-byte rules of the constructors: a byte that is no member gives member 0.
std::uint8_t below_5(std::uint8_t b) { return b < 5 ? b : 0; }
std::uint8_t below_8(std::uint8_t b) { return b < 8 ? b : 0; }
std::uint8_t below_4(std::uint8_t b) { return b < 4 ? b : 0; }
std::uint8_t one_or_two(std::uint8_t b) { return b == 1 || b == 2 ? b : 0; }
// Families 1..16 except 14; everything else falls back to Korvani (0).
std::uint8_t msg_type_value(std::uint8_t b) { return b >= 1 && b <= 16 && b != 14 ? b : 0; }

// MsgType lists Quasset (2) after PirrenV2 (6): declaration order is not value order.
constexpr EnumMember kMsgType[] = {
    {"Korvani", 0}, {"Yelmo", 1}, {"Draxel", 3}, {"DraxelV1_5", 4}, {"Pirren", 5},  {"PirrenV2", 6},
    {"Quasset", 2}, {"Tovi", 7},  {"ZUL", 8},    {"Frandle", 9},    {"Bexor", 10}, {"Quelt", 11},
    {"Ulk", 12},    {"Nimbet", 13}, {"Sorrin", 15}, {"Vesh", 16},
};
constexpr EnumMember kNoiseTypes[] = {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}};
constexpr EnumMember kEegSampleRate[] = {
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4}};
constexpr EnumMember kEegSignalGain[] = {{"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2}, {"GAIN_4", 3},
                                         {"GAIN_6", 4},    {"GAIN_8", 5}, {"GAIN_12", 6}, {"GAIN_24", 7}};
constexpr EnumMember kEegSignalSource[] = {
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4}};
constexpr EnumMember kImuSampleRate[] = {{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}};
constexpr EnumMember kWiFiSecurity[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}};
constexpr EnumMember kLeadOffChip[] = {{"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4}};
constexpr EnumMember kLeadOffFreq[] = {{"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4}};
constexpr EnumMember kLeadOffCurrent[] = {
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4}};
constexpr EnumMember kCentralAdapterState[] = {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}};
constexpr EnumMember kConnectionState[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};

// NoiseTypes: low byte 2 or 1 selects that member, anything else FIFTY (0).
constexpr EnumClassSettings kSettings[] = {
    {QUELT_MODULE "MsgType", "MsgType", kMsgType, msg_type_value, true},
    {QUELT_MODULE "NoiseTypes", "NoiseTypes", kNoiseTypes, one_or_two, true},
    {QUELT_MODULE "EegSampleRate", "EegSampleRate", kEegSampleRate, below_5, true},
    {QUELT_MODULE "EegSignalGain", "EegSignalGain", kEegSignalGain, below_8, true},
    {QUELT_MODULE "EegSignalSource", "EegSignalSource", kEegSignalSource, below_5, true},
    {QUELT_MODULE "ImuSampleRate", "ImuSampleRate", kImuSampleRate, one_or_two, true},
    {QUELT_MODULE "WiFiSecurity", "WiFiSecurity", kWiFiSecurity, one_or_two, true},
    {QUELT_MODULE "LeadOffChip", "LeadOffChip", kLeadOffChip, below_5, true},
    {QUELT_MODULE "LeadOffFreq", "LeadOffFreq", kLeadOffFreq, below_5, true},
    {QUELT_MODULE "LeadOffCurrent", "LeadOffCurrent", kLeadOffCurrent, below_5, true},
    {QUELT_MODULE "CentralAdapterState", "CentralAdapterState", kCentralAdapterState, one_or_two, true},
    {QUELT_MODULE "ConnectionState", "ConnectionState", kConnectionState, below_4, true},
};

EnumClass g_classes[] = {
    EnumClass(kSettings[0]), EnumClass(kSettings[1]), EnumClass(kSettings[2]),  EnumClass(kSettings[3]),
    EnumClass(kSettings[4]), EnumClass(kSettings[5]), EnumClass(kSettings[6]),  EnumClass(kSettings[7]),
    EnumClass(kSettings[8]), EnumClass(kSettings[9]), EnumClass(kSettings[10]), EnumClass(kSettings[11]),
};

}  // namespace

EnumClass& msg_type_class() { return g_classes[0]; }
EnumClass& noise_types_class() { return g_classes[1]; }
EnumClass& eeg_sample_rate_class() { return g_classes[2]; }
EnumClass& eeg_signal_gain_class() { return g_classes[3]; }
EnumClass& eeg_signal_source_class() { return g_classes[4]; }
EnumClass& imu_sample_rate_class() { return g_classes[5]; }
EnumClass& wifi_security_class() { return g_classes[6]; }
EnumClass& lead_off_chip_class() { return g_classes[7]; }
EnumClass& lead_off_freq_class() { return g_classes[8]; }
EnumClass& lead_off_current_class() { return g_classes[9]; }
EnumClass& central_adapter_state_class() { return g_classes[10]; }
EnumClass& connection_state_class() { return g_classes[11]; }

PyTypeObject* msg_type_type() { return msg_type_class().type(); }
PyTypeObject* noise_types_type() { return noise_types_class().type(); }
PyTypeObject* eeg_sample_rate_type() { return eeg_sample_rate_class().type(); }
PyTypeObject* eeg_signal_gain_type() { return eeg_signal_gain_class().type(); }
PyTypeObject* eeg_signal_source_type() { return eeg_signal_source_class().type(); }
PyTypeObject* imu_sample_rate_type() { return imu_sample_rate_class().type(); }
PyTypeObject* wifi_security_type() { return wifi_security_class().type(); }
PyTypeObject* lead_off_chip_type() { return lead_off_chip_class().type(); }
PyTypeObject* lead_off_freq_type() { return lead_off_freq_class().type(); }
PyTypeObject* lead_off_current_type() { return lead_off_current_class().type(); }
PyTypeObject* central_adapter_state_type() { return central_adapter_state_class().type(); }
PyTypeObject* connection_state_type() { return connection_state_class().type(); }

}  // namespace quelt::python
