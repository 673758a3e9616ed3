/*
 * Builds the module's enumeration classes from constant member tables, and builds description
 * records for these classes and for three more enumerations. Each `EnumClassSettings` pairs a
 * qualified name, a short name and a member table with a byte rule that maps any low byte either
 * to a listed value or to 0. `g_classes` is built from the first twelve settings by index. The
 * public accessors return classes and their Python types from that array by index, so the order of
 * `kSettings`, `g_classes` and the accessors must match. `g_descriptions` covers all fifteen
 * enumerations, including the three that have no class.
 */
#include "python/enum_classes.h"

#include <cstdint>

#include "dfu/model.h"
#include "proto/quelt/enums.h"
#include "quelt/device_settings.h"
#include "utils/tcp_client.h"

namespace quelt::python {
namespace {

using capi::EnumClass;
using capi::EnumClassSettings;
using capi::EnumMember;

// A member named as the headset setting's enumerator and numbered with its
// code (quelt/device_settings.h), so the two never drift apart.
#define QUELT_SETTING(Setting, member) \
    EnumMember { #member, ::quelt::quelt::code_of(::quelt::quelt::Setting::member) }

// String-literal concatenation: for example `QUELT_MODULE "MsgType"` becomes
// `"quelt_sdk._quelt_sdk.MsgType"`, the class's qualified name.
#define QUELT_MODULE "quelt_sdk._quelt_sdk."

// Low-byte rules of the constructors: a byte that is no member gives member 0.
std::uint8_t below_5(std::uint8_t b) { return b < 5 ? b : 0; }
// For example, byte 9 with eight members numbered 0..7 gives 0, and byte 7 stays 7.
std::uint8_t below_8(std::uint8_t b) { return b < 8 ? b : 0; }
// Matches the four `ConnectionState` members 0..3.
std::uint8_t below_4(std::uint8_t b) { return b < 4 ? b : 0; }
// Fits the three-member tables numbered 0, 1 and 2; byte 3 gives 0.
std::uint8_t one_or_two(std::uint8_t b) { return b == 1 || b == 2 ? b : 0; }
// Families 1..16 except 14; everything else falls back to Korvani (0).
std::uint8_t msg_type_value(std::uint8_t b) { return b >= 1 && b <= 16 && b != 14 ? b : 0; }

// MsgType lists Quasset (2) after PirrenV2 (6): declaration order is not value order.
constexpr EnumMember kMsgType[] = {
    {"Korvani", 0}, {"Yelmo", 1}, {"Draxel", 3}, {"DraxelV1_5", 4}, {"Pirren", 5},  {"PirrenV2", 6},
    {"Quasset", 2}, {"Tovi", 7},  {"ZUL", 8},    {"Frandle", 9},    {"Bexor", 10}, {"Quelt", 11},
    {"Ulk", 12},    {"Nimbet", 13}, {"Sorrin", 15}, {"Vesh", 16},
};
// Plain numbers, not tied to a C++ enumeration.
constexpr EnumMember kNoiseTypes[] = {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}};
// Five members, checked by `below_5`.
constexpr EnumMember kEegSampleRate[] = {
    QUELT_SETTING(EegSampleRate, SR_None), QUELT_SETTING(EegSampleRate, SR_250Hz),
    QUELT_SETTING(EegSampleRate, SR_500Hz), QUELT_SETTING(EegSampleRate, SR_1000Hz),
    QUELT_SETTING(EegSampleRate, SR_2000Hz),
};
// Eight members, checked by `below_8`.
constexpr EnumMember kEegSignalGain[] = {
    QUELT_SETTING(EegSignalGain, GAIN_NONE), QUELT_SETTING(EegSignalGain, GAIN_1),
    QUELT_SETTING(EegSignalGain, GAIN_2), QUELT_SETTING(EegSignalGain, GAIN_4),
    QUELT_SETTING(EegSignalGain, GAIN_6), QUELT_SETTING(EegSignalGain, GAIN_8),
    QUELT_SETTING(EegSignalGain, GAIN_12), QUELT_SETTING(EegSignalGain, GAIN_24),
};
// Five members, checked by `below_5`.
constexpr EnumMember kEegSignalSource[] = {
    QUELT_SETTING(EegSignalSource, SIGNAL_NONE), QUELT_SETTING(EegSignalSource, NORMAL),
    QUELT_SETTING(EegSignalSource, SHORTED), QUELT_SETTING(EegSignalSource, MVDD),
    QUELT_SETTING(EegSignalSource, TEST_SIGNAL),
};
// Three members, checked by `one_or_two`.
constexpr EnumMember kImuSampleRate[] = {
    QUELT_SETTING(ImuSampleRate, SR_NONE), QUELT_SETTING(ImuSampleRate, SR_50Hz),
    QUELT_SETTING(ImuSampleRate, SR_100Hz),
};
// Plain numbers 0..2, checked by `one_or_two`.
constexpr EnumMember kWiFiSecurity[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}};
// Five members, checked by `below_5`, as are the next two tables.
constexpr EnumMember kLeadOffChip[] = {
    QUELT_SETTING(LeadOffChip, None), QUELT_SETTING(LeadOffChip, Chip1), QUELT_SETTING(LeadOffChip, Chip2),
    QUELT_SETTING(LeadOffChip, Chip3), QUELT_SETTING(LeadOffChip, Chip4),
};
constexpr EnumMember kLeadOffFreq[] = {
    QUELT_SETTING(LeadOffFreq, None), QUELT_SETTING(LeadOffFreq, Dc), QUELT_SETTING(LeadOffFreq, Ac7p8hz),
    QUELT_SETTING(LeadOffFreq, Ac31p2hz), QUELT_SETTING(LeadOffFreq, AcFdr4),
};
constexpr EnumMember kLeadOffCurrent[] = {
    QUELT_SETTING(LeadOffCurrent, None), QUELT_SETTING(LeadOffCurrent, Cur6nA),
    QUELT_SETTING(LeadOffCurrent, Cur24nA), QUELT_SETTING(LeadOffCurrent, Cur6uA),
    QUELT_SETTING(LeadOffCurrent, Cur24uA),
};
// States of the central adapter, numbered 0..2.
constexpr EnumMember kCentralAdapterState[] = {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}};
// Link states numbered 0..3 in connection order.
constexpr EnumMember kConnectionState[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};

// NoiseTypes: low byte 2 or 1 selects that member, anything else FIFTY (0).
#undef QUELT_SETTING

// Each row's byte rule must cover exactly its table's values. For example, `msg_type_value`
// accepts the sixteen values of `kMsgType` (0..16 without 14), and byte 14 gives Korvani.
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

// Entry i is built from `kSettings[i]`; reordering either array changes which class an accessor
// below returns.
EnumClass g_classes[] = {
    EnumClass(kSettings[0]), EnumClass(kSettings[1]), EnumClass(kSettings[2]),  EnumClass(kSettings[3]),
    EnumClass(kSettings[4]), EnumClass(kSettings[5]), EnumClass(kSettings[6]),  EnumClass(kSettings[7]),
    EnumClass(kSettings[8]), EnumClass(kSettings[9]), EnumClass(kSettings[10]), EnumClass(kSettings[11]),
};

// Described for the type stubs although the module registers no class for
// them: values the system hands to Python as plain ints or texts, which the
// stub generator declares as Literal aliases so that annotations can name
// them. Members as their C++ enumerations declare them.
template <class Enum>
constexpr EnumMember member_of(const char* name, Enum value) {
    // Narrows the enumerator to a byte, so a value keeps its number only within 0..255.
    return {name, static_cast<std::uint8_t>(value)};
}

// Members numbered from `utils::TcpExitReason`.
constexpr EnumMember kTcpExitReason[] = {
    member_of("Normal", utils::TcpExitReason::Normal),
    member_of("Disconnected", utils::TcpExitReason::Disconnected),
    member_of("Timeout", utils::TcpExitReason::Timeout),
    member_of("ConnectionError", utils::TcpExitReason::ConnectionError),
};
// Declaration order of the stubs: the terminal states last.
constexpr EnumMember kDfuState[] = {
    member_of("Idle", dfu::DfuState::Idle),
    member_of("Starting", dfu::DfuState::Starting),
    member_of("Transferring", dfu::DfuState::Transferring),
    member_of("TransferFinished", dfu::DfuState::TransferFinished),
    member_of("Rebooting", dfu::DfuState::Rebooting),
    member_of("Success", dfu::DfuState::Success),
    member_of("Error", dfu::DfuState::Error),
};
// Members numbered from `proto::QueltModuleId`.
constexpr EnumMember kQueltModuleId[] = {
    member_of("MCU", proto::QueltModuleId::MCU),
    member_of("BLE", proto::QueltModuleId::BLE),
    member_of("APP", proto::QueltModuleId::APP),
};

// Passes every byte through unchanged, for the three enumerations that are only described and have
// no class.
std::uint8_t any_byte(std::uint8_t b) { return b; }

// Used only for a description record, like the next two settings.
constexpr EnumClassSettings kTcpExitReasonSettings{QUELT_MODULE "TcpExitReason", "TcpExitReason", kTcpExitReason,
                                                   any_byte, true};
// These member names are the ones written into the stub's Literal alias.
constexpr EnumClassSettings kDfuStateSettings{QUELT_MODULE "DfuState", "DfuState", kDfuState, any_byte, true};
// The qualified name follows the same `QUELT_MODULE` pattern, although no class of that name is
// registered.
constexpr EnumClassSettings kQueltModuleIdSettings{QUELT_MODULE "QueltModuleId", "QueltModuleId", kQueltModuleId,
                                                   any_byte, true};

// The description records (capi/interface_record.h) of every enumeration above.
constexpr const char* kEnumFile = "src/python/enum_classes";
// The first twelve records reuse the class settings with this file as their source; the last three
// name the source of their C++ enumeration.
const capi::EnumDescription g_descriptions[] = {
    capi::EnumDescription(kSettings[0], kEnumFile),  capi::EnumDescription(kSettings[1], kEnumFile),
    capi::EnumDescription(kSettings[2], kEnumFile),  capi::EnumDescription(kSettings[3], kEnumFile),
    capi::EnumDescription(kSettings[4], kEnumFile),  capi::EnumDescription(kSettings[5], kEnumFile),
    capi::EnumDescription(kSettings[6], kEnumFile),  capi::EnumDescription(kSettings[7], kEnumFile),
    capi::EnumDescription(kSettings[8], kEnumFile),  capi::EnumDescription(kSettings[9], kEnumFile),
    capi::EnumDescription(kSettings[10], kEnumFile), capi::EnumDescription(kSettings[11], kEnumFile),
    capi::EnumDescription(kTcpExitReasonSettings, "src/utils/tcp_client"),
    capi::EnumDescription(kDfuStateSettings, "src/dfu/model"),
    capi::EnumDescription(kQueltModuleIdSettings, "src/proto/quelt/msg_builder"),
};

}  // namespace

// Indices 0..11 follow the order of `kSettings`.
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

// Each type getter reads the Python type held by the class that the matching accessor returns.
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
