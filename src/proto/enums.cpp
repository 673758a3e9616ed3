/*
 * Looks up each MsgType's debug name, header length and header version by indexing per-family
 * tables with the enum value, bounds-checked so that values past the tables give the empty text or
 * 0. header_prefix combines those tables into the bytes that open a frame of that family, and the
 * frame builder writes those bytes at the start of every frame.
 */
#include "proto/enums.h"

#include <iterator>

namespace quelt::proto {
namespace {

constexpr std::array<std::string_view, kMsgTypeSlots> kDebugNames = {
    "Korvani", "Yelmo", "Quasset", "Draxel", "DraxelV1_5", "Pirren", "PirrenV2", "Tovi", "ZUL",
    "Frandle", "Bexor", "Quelt",   "Ulk",    "Nimbet",     "",       "Sorrin", "Vesh"};

// find walks this array linearly, so the order of entries affects only the listing order, never
// which member a value finds.
constexpr EnumMember kMsgTypeMembers[] = {
    {"Korvani", 0}, {"Yelmo", 1}, {"Draxel", 3}, {"DraxelV1_5", 4}, {"Pirren", 5}, {"PirrenV2", 6},
    {"Quasset", 2}, {"Tovi", 7},  {"ZUL", 8},    {"Frandle", 9},    {"Bexor", 10}, {"Quelt", 11},
    {"Ulk", 12},    {"Nimbet", 13}, {"Sorrin", 15}, {"Vesh", 16}};

constexpr std::uint8_t kBexorPrefix[] = {'H', 'v', 'N', 'P'};
constexpr std::uint8_t kMagic[] = {'H', 'L', 'V', 'N'};
constexpr std::uint8_t kLongHeaderVersion = 2;
constexpr std::size_t kLongHeaderLength = 12;
constexpr std::uint8_t kLongHeaderMarker = 0x01;

}  // namespace

const EnumClassInfo kMsgTypeInfo{"MsgType", kMsgTypeMembers, 0};

std::string_view debug_name(MsgType type) noexcept {
    const auto index = static_cast<std::size_t>(type);
    // Slot 14 holds the empty text, so it reads the same as an out-of-range value.
    return index < kDebugNames.size() ? kDebugNames[index] : std::string_view();
}

std::size_t header_length(MsgType type) noexcept {
    const auto index = static_cast<std::size_t>(type);
    return index < HEADER_LENGTHS.size() ? HEADER_LENGTHS[index] : 0;
}

std::uint8_t header_version(MsgType type) noexcept {
    const auto index = static_cast<std::size_t>(type);
    return index < HEADER_VERSIONS.size() ? HEADER_VERSIONS[index] : 0;
}

std::vector<std::uint8_t> header_prefix(MsgType type) {
    // Bexor's four bytes carry no version or project id.
    if (type == MsgType::Bexor) return {std::begin(kBexorPrefix), std::end(kBexorPrefix)};
    std::vector<std::uint8_t> prefix(std::begin(kMagic), std::end(kMagic));
    const std::uint8_t version = header_version(type);
    prefix.push_back(version);
    prefix.push_back(static_cast<std::uint8_t>(type));
    // Quelt (version 2, length 11) gets no marker, giving the 6 bytes HLVN 02 0B; Tovi (version 2,
    // length 12) gets 7; Yelmo (version 1) gets 6.
    if (version == kLongHeaderVersion && header_length(type) == kLongHeaderLength) prefix.push_back(kLongHeaderMarker);
    return prefix;
}

}  // namespace quelt::proto
