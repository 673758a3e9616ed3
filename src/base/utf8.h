#pragma once
// UTF-8 validation shared by the EDF header texts and the protocol's string
// fields, so that both accept exactly the same bytes. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelt::base {

// Length of the well-formed UTF-8 sequence that starts at `pos` (< text.size()),
// or 1 when none starts there (stray continuation byte, bad lead byte, truncated
// or overlong sequence, surrogate, code point above U+10FFFF).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return 1;
    std::size_t length;
    std::uint8_t second_min = 0x80, second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_min = 0xA0;  // overlong
        if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;  // overlong
        if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
        return 1;
    }
    if (pos + length > text.size()) return 1;
    if (byte(pos + 1) < second_min || byte(pos + 1) > second_max) return 1;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 1;
    }
    return length;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length == 1 && static_cast<std::uint8_t>(text[pos]) >= 0x80) return false;
        pos += length;
    }
    return true;
}

}  // namespace quelt::base
