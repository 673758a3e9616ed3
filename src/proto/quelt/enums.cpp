/*
 * Gives each Quelt enumeration its table of names and wire codes, wrapped in a named
 * EnumClassInfo, so that a code can be turned into its member's name. Each table lists its members
 * with consecutive codes starting at 0. Each table is only reachable through its info object, so a
 * name such as "None" can repeat across tables without clashing. debug_name uses the lead-off chip
 * table in this way.
 */
#include "proto/quelt/enums.h"

namespace quelt::proto {
namespace {

constexpr EnumMember kEegSampleRateMembers[] = {
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4}};
constexpr EnumMember kEegSignalGainMembers[] = {{"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2},  {"GAIN_4", 3},
                                                {"GAIN_6", 4},    {"GAIN_8", 5}, {"GAIN_12", 6}, {"GAIN_24", 7}};
constexpr EnumMember kEegSignalSourceMembers[] = {
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4}};
constexpr EnumMember kImuSampleRateMembers[] = {{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}};
constexpr EnumMember kWiFiSecurityMembers[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}};
// The EEG frame reader takes a frame in place only when the lead-off chip field is 0, the "None"
// member here; any other chip sends the frame to the generic decoder.
constexpr EnumMember kLeadOffChipMembers[] = {{"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4}};
constexpr EnumMember kLeadOffFreqMembers[] = {
    {"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4}};
constexpr EnumMember kLeadOffCurrentMembers[] = {
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4}};
// The EEG frame reader takes its module bytes from these codes: a frame must be bound for APP and
// come from neither BLE nor APP.
constexpr EnumMember kQueltModuleIdMembers[] = {{"MCU", 0}, {"BLE", 1}, {"APP", 2}};

}  // namespace

const EnumClassInfo kEegSampleRateInfo{"EegSampleRate", kEegSampleRateMembers, 0};
const EnumClassInfo kEegSignalGainInfo{"EegSignalGain", kEegSignalGainMembers, 0};
const EnumClassInfo kEegSignalSourceInfo{"EegSignalSource", kEegSignalSourceMembers, 0};
const EnumClassInfo kImuSampleRateInfo{"ImuSampleRate", kImuSampleRateMembers, 0};
const EnumClassInfo kWiFiSecurityInfo{"WiFiSecurity", kWiFiSecurityMembers, 0};
const EnumClassInfo kLeadOffChipInfo{"LeadOffChip", kLeadOffChipMembers, 0};
const EnumClassInfo kLeadOffFreqInfo{"LeadOffFreq", kLeadOffFreqMembers, 0};
const EnumClassInfo kLeadOffCurrentInfo{"LeadOffCurrent", kLeadOffCurrentMembers, 0};
const EnumClassInfo kQueltModuleIdInfo{"QueltModuleId", kQueltModuleIdMembers, 0};

std::string_view debug_name(LeadOffChip chip) noexcept {
    // The chip is narrowed to its one-byte code, and that code is looked up in the table above, so
    // Chip2 gives "Chip2".
    return kLeadOffChipInfo.name_of(static_cast<std::uint8_t>(chip));
}

}  // namespace quelt::proto
