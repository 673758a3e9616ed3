#pragma once
// Member tables of the small one-byte enumerations that Python sees as
// enumeration classes (device families, device settings). The Python layer
// builds every such class from one of these tables; C++ code uses them for
// member names in log records.
//
// Tables are constant data; any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace quelt::proto {

struct EnumMember {
    std::string_view name;
    std::uint8_t value;
};

struct EnumClassInfo {
    std::string_view class_name;
    std::span<const EnumMember> members;  // declaration order
    std::uint8_t fallback;                // member taken for a byte that is no member

    constexpr const EnumMember* find(std::uint8_t value) const noexcept {
        for (const EnumMember& member : members) {
            if (member.value == value) return &member;
        }
        return nullptr;
    }

    // Construction from an integer: its low byte when that is a member value,
    // else the fallback.
    constexpr std::uint8_t from_integer(std::int64_t value) const noexcept {
        const auto low = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFFu);
        return find(low) != nullptr ? low : fallback;
    }

    // The member's name, or the empty text for a byte that is no member.
    constexpr std::string_view name_of(std::uint8_t value) const noexcept {
        const EnumMember* member = find(value);
        return member != nullptr ? member->name : std::string_view();
    }
};

}  // namespace quelt::proto
