#pragma once
// UTF-8 scanning for header and annotation texts. Pure functions, any thread.

#include <cstddef>
#include <string_view>

namespace quelt::edf {

// Length of the well-formed UTF-8 sequence that starts at `pos` (< text.size()),
// or 1 when none starts there (stray continuation byte, bad lead byte, truncated
// or overlong sequence, surrogate, code point above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary (a character that would cross the limit is left out whole).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace quelt::edf
