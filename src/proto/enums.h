#pragma once
// Device families (MsgType) and the frame format each family uses.
//
// The MsgType value is the project id written into frame headers and the index
// into HEADER_LENGTHS and HEADER_VERSIONS. Only Quelt frames are built and
// decoded; the other families exist so that a parser built for one of them
// recognises its frames and refuses them. Constant data; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proto/enum_info.h"

namespace quelt::proto {

enum class MsgType : std::uint8_t {
    Korvani = 0,
    Yelmo = 1,
    Quasset = 2,
    Draxel = 3,
    DraxelV1_5 = 4,
    Pirren = 5,
    PirrenV2 = 6,
    Tovi = 7,
    ZUL = 8,
    Frandle = 9,
    Bexor = 10,
    Quelt = 11,
    Ulk = 12,
    Nimbet = 13,
    // 14 names no family.
    Sorrin = 15,
    Vesh = 16,
};

constexpr std::size_t kMsgTypeSlots = 17;  // values 0 to 16

// Members in declaration order (Quasset, value 2, stands seventh); fallback Korvani.
extern const EnumClassInfo kMsgTypeInfo;

// Debug name from the 17-slot table: "Quelt"; empty for 14 and out-of-range values.
std::string_view debug_name(MsgType type) noexcept;

// Per-family tables indexed by the MsgType value; 14 holds 0 in both.
inline constexpr std::array<std::size_t, kMsgTypeSlots> HEADER_LENGTHS = {0, 8, 12, 8, 8, 8, 8, 12, 12,
                                                                          12, 8, 11, 11, 12, 0, 12, 12};
inline constexpr std::array<std::uint8_t, kMsgTypeSlots> HEADER_VERSIONS = {0, 1, 2, 1, 1, 1, 1, 2, 2,
                                                                            2, 0, 2, 2, 2, 0, 2, 2};

std::size_t header_length(MsgType type) noexcept;
std::uint8_t header_version(MsgType type) noexcept;

// Bexor: "HvNP". Others: "HLVN", version, project id, and 0x01 when the version
// is 2 and the header is 12 bytes long.
std::vector<std::uint8_t> header_prefix(MsgType type);

}  // namespace quelt::proto

template <>
struct fmt::formatter<quelt::proto::MsgType> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(quelt::proto::MsgType type, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(quelt::proto::debug_name(type), ctx);
    }
};
