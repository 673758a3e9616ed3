#pragma once
// Device-setting enumerations of the Quelt headset and the module ids of its
// frame headers. A member's value is the protobuf wire number of the matching
// field, copied unchanged into commands (EegSignalGain::GAIN_4 is 3: values are
// ranks, not gains). Member 0 stands for "not given".
//
// Each enumeration has a member table (EnumClassInfo) in declaration order for
// the Python enumeration classes; their fallback is member 0. Constant data;
// any thread.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "proto/enum_info.h"

namespace quelt::proto {

enum class EegSampleRate : std::uint8_t { SR_None = 0, SR_250Hz = 1, SR_500Hz = 2, SR_1000Hz = 3, SR_2000Hz = 4 };

enum class EegSignalGain : std::uint8_t {
    GAIN_NONE = 0,
    GAIN_1 = 1,
    GAIN_2 = 2,
    GAIN_4 = 3,
    GAIN_6 = 4,
    GAIN_8 = 5,
    GAIN_12 = 6,
    GAIN_24 = 7,
};

enum class EegSignalSource : std::uint8_t { SIGNAL_NONE = 0, NORMAL = 1, SHORTED = 2, MVDD = 3, TEST_SIGNAL = 4 };

enum class ImuSampleRate : std::uint8_t { SR_NONE = 0, SR_50Hz = 1, SR_100Hz = 2 };

enum class WiFiSecurity : std::uint8_t { SECURITY_NONE = 0, SECURITY_OPEN = 1, SECURITY_WPA2_MIXED_PSK = 2 };

enum class LeadOffChip : std::uint8_t { None = 0, Chip1 = 1, Chip2 = 2, Chip3 = 3, Chip4 = 4 };

enum class LeadOffFreq : std::uint8_t { None = 0, Dc = 1, Ac7p8hz = 2, Ac31p2hz = 3, AcFdr4 = 4 };

enum class LeadOffCurrent : std::uint8_t { None = 0, Cur6nA = 1, Cur24nA = 2, Cur6uA = 3, Cur24uA = 4 };

// Module address in frame headers. Not a Python class.
enum class QueltModuleId : std::uint8_t { MCU = 0, BLE = 1, APP = 2 };

extern const EnumClassInfo kEegSampleRateInfo;
extern const EnumClassInfo kEegSignalGainInfo;
extern const EnumClassInfo kEegSignalSourceInfo;
extern const EnumClassInfo kImuSampleRateInfo;
extern const EnumClassInfo kWiFiSecurityInfo;
extern const EnumClassInfo kLeadOffChipInfo;
extern const EnumClassInfo kLeadOffFreqInfo;
extern const EnumClassInfo kLeadOffCurrentInfo;
extern const EnumClassInfo kQueltModuleIdInfo;

// "None", "Chip1" ... "Chip4"; the empty text for a code that is no member.
std::string_view debug_name(LeadOffChip chip) noexcept;

constexpr std::uint8_t to_code(QueltModuleId id) noexcept { return static_cast<std::uint8_t>(id); }

// Frames to or from the BLE module may carry Wi-Fi credentials (WpaConfig):
// warn and error records never show their payload.
constexpr bool concerns_ble_module(std::uint8_t source, std::uint8_t destination) noexcept {
    return source == to_code(QueltModuleId::BLE) || destination == to_code(QueltModuleId::BLE);
}

}  // namespace quelt::proto

template <>
struct fmt::formatter<quelt::proto::LeadOffChip> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(quelt::proto::LeadOffChip chip, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(quelt::proto::debug_name(chip), ctx);
    }
};
