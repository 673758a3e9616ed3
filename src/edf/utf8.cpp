/*
 * Cuts text to a byte limit without splitting a UTF-8 sequence, advancing one whole sequence at a
 * time.
 */
#include "edf/utf8.h"

namespace quelt::edf {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = utf8_sequence_length(text, end);
        if (end + length > max_bytes) break;
        end += length;
    }
    return text.substr(0, end);
}

}  // namespace quelt::edf
