#pragma once
// UTF-8 scanning for header and annotation texts. Pure functions, any thread.
// Validation is the one shared with the protocol's string fields.

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace quelt::edf {

using base::is_valid_utf8;
using base::utf8_sequence_length;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// character boundary (a character that would cross the limit is left out whole).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace quelt::edf
