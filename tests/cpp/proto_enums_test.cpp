/*
 * Checks the enumeration tables of the protocol layer. Each table pairs a class name with its
 * members in declaration order, and each member's value maps back to its name through debug_name.
 * MsgType has one unnamed numeric slot. The setting enumerations number their members 0, 1, 2, ...
 * with member zero as the fallback, and they agree with the generated protobuf descriptors on
 * every other number. Construction from an integer keeps the low byte, or member zero when that
 * byte names no member.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "proto/enums.h"
#include "proto/quelt/enums.h"

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::proto::EnumClassInfo;
using quelt::proto::MsgType;

// Copies the names into a vector so that whole lists compare at once and gtest prints both sides
// when they differ.
std::vector<std::string> member_names(const EnumClassInfo& info) {
    std::vector<std::string> names;
    for (const auto& m : info.members) names.emplace_back(m.name);
    return names;
}

TEST(MsgTypeTable, DebugNamesDeclarationOrderAndConstruction) {
    // Indexed by value: slot v is what debug_name gives for MsgType v. Slot 14 is the one value
    // without a name, and the 17 entries cover values 0 to 16.
    const std::vector<std::string> slots = {"Korvani", "Yelmo", "Quasset", "Draxel",  "DraxelV1_5", "Pirren",
                                            "PirrenV2", "Tovi", "ZUL",     "Frandle", "Bexor",      "Quelt",
                                            "Ulk",     "Nimbet", "",       "Sorrin",  "Vesh"};
    for (std::size_t v = 0; v < slots.size(); ++v) {
        EXPECT_EQ(quelt::proto::debug_name(static_cast<MsgType>(v)), slots[v]);
    }
    EXPECT_EQ(fmt::format("{}", MsgType::Quelt), "Quelt");

    const auto& info = quelt::proto::kMsgTypeInfo;
    EXPECT_EQ(info.class_name, "MsgType");
    // Declaration order is not numeric order: Quasset, value 2, comes after PirrenV2. Value 14 has
    // no member, so there are 16 members for 17 slots.
    EXPECT_EQ(member_names(info),
              (std::vector<std::string>{"Korvani", "Yelmo", "Draxel", "DraxelV1_5", "Pirren", "PirrenV2", "Quasset",
                                        "Tovi", "ZUL", "Frandle", "Bexor", "Quelt", "Ulk", "Nimbet", "Sorrin", "Vesh"}));
    EXPECT_EQ(info.members[6].value, 2);
    for (const auto& m : info.members) EXPECT_EQ(quelt::proto::debug_name(static_cast<MsgType>(m.value)), m.name);

    // Input and expected value pairs. 267 is 0x10B, whose low byte 11 is Quelt, and 258 gives 2.
    // 270 has low byte 14, the unnamed slot, so it gives 0. 17 is past the last slot and -1 has
    // low byte 255, so both give 0.
    const std::vector<std::pair<std::int64_t, std::uint8_t>> construct = {
        {0, 0}, {14, 0}, {17, 0}, {-1, 0}, {11, 11}, {16, 16}, {15, 15}, {267, 11}, {258, 2}, {270, 0}, {13, 13}};
    for (const auto& [input, expected] : construct) EXPECT_EQ(info.from_integer(input), expected) << input;
}

struct SettingCase {
    const EnumClassInfo* info;
    const char* class_name;
    std::vector<std::string> members;  // values 0, 1, 2, ... in order
    const quelt::proto::schema::EnumDesc* wire;  // protobuf enumeration of the same numbers
};

TEST(SettingEnums, MembersInOrderAndWireNumbersAgree) {
    const std::vector<SettingCase> table = {
        {&quelt::proto::kEegSampleRateInfo, "EegSampleRate", {"SR_None", "SR_250Hz", "SR_500Hz", "SR_1000Hz", "SR_2000Hz"},
         &qp::EegSampleRate::descriptor()},
        {&quelt::proto::kEegSignalGainInfo, "EegSignalGain",
         {"GAIN_NONE", "GAIN_1", "GAIN_2", "GAIN_4", "GAIN_6", "GAIN_8", "GAIN_12", "GAIN_24"},
         &qp::EegSignalGain::descriptor()},
        {&quelt::proto::kEegSignalSourceInfo, "EegSignalSource", {"SIGNAL_NONE", "NORMAL", "SHORTED", "MVDD", "TEST_SIGNAL"},
         &qp::EegSignalSource::descriptor()},
        {&quelt::proto::kImuSampleRateInfo, "ImuSampleRate", {"SR_NONE", "SR_50Hz", "SR_100Hz"},
         &qp::ImuSampleRate::descriptor()},
        {&quelt::proto::kWiFiSecurityInfo, "WiFiSecurity", {"SECURITY_NONE", "SECURITY_OPEN", "SECURITY_WPA2_MIXED_PSK"},
         &qp::WiFiSecurity::descriptor()},
        {&quelt::proto::kLeadOffChipInfo, "LeadOffChip", {"None", "Chip1", "Chip2", "Chip3", "Chip4"},
         &qp::LeadOffChip::descriptor()},
        {&quelt::proto::kLeadOffFreqInfo, "LeadOffFreq", {"None", "Dc", "Ac7p8hz", "Ac31p2hz", "AcFdr4"},
         &qp::LeadOffFreq::descriptor()},
        {&quelt::proto::kLeadOffCurrentInfo, "LeadOffCurrent", {"None", "Cur6nA", "Cur24nA", "Cur6uA", "Cur24uA"},
         &qp::LeadOffCurrent::descriptor()},
    };
    for (const SettingCase& c : table) {
        SCOPED_TRACE(c.class_name);
        EXPECT_EQ(c.info->class_name, c.class_name);
        EXPECT_EQ(member_names(*c.info), c.members);
        // Member zero is the value for any integer that names no member, which the construction
        // test relies on.
        EXPECT_EQ(c.info->fallback, 0);
        // Position equals value, which lets each members list above be written without numbers.
        for (std::size_t v = 0; v < c.info->members.size(); ++v) EXPECT_EQ(c.info->members[v].value, v);
        // Every member but "not given" has a wire name, and the wire has no other numbers.
        EXPECT_EQ(c.wire->values.size(), c.members.size() - 1);
        for (std::size_t v = 1; v < c.members.size(); ++v) EXPECT_NE(c.wire->find(static_cast<std::int32_t>(v)), nullptr);
    }
    // QueltModuleId has no descriptor in the table, so only its names are checked: MCU, BLE and
    // APP in that order.
    EXPECT_EQ(member_names(quelt::proto::kQueltModuleIdInfo), (std::vector<std::string>{"MCU", "BLE", "APP"}));
}

TEST(SettingEnums, ConstructionTakesTheLowByteOrMemberZero) {
    using quelt::proto::kEegSignalGainInfo;
    using quelt::proto::kImuSampleRateInfo;
    using quelt::proto::kLeadOffChipInfo;
    using quelt::proto::kWiFiSecurityInfo;
    // 257 is 0x101, so low byte 1 gives GAIN_1. 8 and 264 (0x108) both have low byte 8, past
    // GAIN_24 at 7, so they give 0.
    EXPECT_EQ(kEegSignalGainInfo.from_integer(257), 1);
    EXPECT_EQ(kEegSignalGainInfo.from_integer(8), 0);
    EXPECT_EQ(kEegSignalGainInfo.from_integer(264), 0);
    EXPECT_EQ(kEegSignalGainInfo.from_integer(263), 7);
    EXPECT_EQ(kLeadOffChipInfo.from_integer(260), 4);
    // A negative input uses its two's complement low byte: -255 ends in 0x01 and gives Chip1, and
    // -254 below ends in 0x02. The int64 maximum ends in 0xFF, which names no member.
    EXPECT_EQ(kLeadOffChipInfo.from_integer(-255), 1);
    EXPECT_EQ(kLeadOffChipInfo.from_integer(std::numeric_limits<std::int64_t>::max()), 0);
    EXPECT_EQ(kWiFiSecurityInfo.from_integer(-1), 0);
    EXPECT_EQ(kImuSampleRateInfo.from_integer(-254), 2);
    EXPECT_EQ(kImuSampleRateInfo.from_integer(0), 0);
}

TEST(SettingEnums, LeadOffChipPrintsItsBareName) {
    EXPECT_EQ(fmt::format("{}", quelt::proto::LeadOffChip::Chip1), "Chip1");
    EXPECT_EQ(fmt::format("{}", quelt::proto::LeadOffChip::None), "None");
    // Underlying values follow member position, so GAIN_24, the eighth member, is 7.
    EXPECT_EQ(static_cast<int>(quelt::proto::EegSignalGain::GAIN_24), 7);
    EXPECT_EQ(quelt::proto::to_code(quelt::proto::QueltModuleId::APP), 2);
}

}  // namespace
