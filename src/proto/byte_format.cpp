#include "proto/byte_format.h"

#include <string_view>

namespace quelt::proto {

std::string hex_list(std::span<const std::uint8_t> bytes, HexCase hex_case) {
    constexpr std::string_view kUpper = "0123456789ABCDEF";
    constexpr std::string_view kLower = "0123456789abcdef";
    const std::string_view digits = hex_case == HexCase::Upper ? kUpper : kLower;
    std::string text;
    text.reserve(2 + bytes.size() * 4);
    text.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.append(", ");
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    text.push_back(']');
    return text;
}

std::string decimal_list(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(2 + bytes.size() * 5);
    text.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.append(", ");
        text.append(std::to_string(bytes[i]));
    }
    text.push_back(']');
    return text;
}

}  // namespace quelt::proto
