/*
 * Formats byte buffers as bracketed lists, in hex with two digits per byte in the chosen case, or
 * in decimal. The capped forms clamp the count shown and add a suffix giving the number of bytes
 * left out.
 */
#include "proto/byte_format.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace quelt::proto {
namespace {

void append_left_out(std::string& text, std::size_t total, std::size_t shown) {
    // The suffix is a space, an ellipsis and the count left out; nothing is added when every byte
    // is shown.
    if (shown < total) text.append(fmt::format(" \u2026(+{} bytes)", total - shown));
}

}  // namespace

std::string hex_list(std::span<const std::uint8_t> bytes, HexCase hex_case) {
    constexpr std::string_view kUpper = "0123456789ABCDEF";
    constexpr std::string_view kLower = "0123456789abcdef";
    const std::string_view digits = hex_case == HexCase::Upper ? kUpper : kLower;
    std::string text;
    // Each byte takes two digits plus a two-character separator, so four per byte covers the list;
    // the 2 is for the brackets.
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

std::string capped_hex_list(std::span<const std::uint8_t> bytes, HexCase hex_case, std::size_t shown) {
    // The count is the least of the request, kLoggedBytesMax and the buffer size: 100 bytes with
    // the default list 64 and add " …(+36 bytes)", while 10 bytes are all listed with no suffix.
    shown = std::min({shown, kLoggedBytesMax, bytes.size()});
    std::string text = hex_list(bytes.first(shown), hex_case);
    append_left_out(text, bytes.size(), shown);
    return text;
}

std::string capped_decimal_list(std::span<const std::uint8_t> bytes, std::size_t shown) {
    shown = std::min({shown, kLoggedBytesMax, bytes.size()});
    std::string text = decimal_list(bytes.first(shown));
    append_left_out(text, bytes.size(), shown);
    return text;
}

}  // namespace quelt::proto
