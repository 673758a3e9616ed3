/*
 * Parses the four accepted text forms of a UUID into its 16 bytes and writes the lower-case
 * hyphenated form. Uuid::parse picks a form by length and strips braces or the "urn:uuid:" prefix
 * down to 36 characters. from_hyphenated then checks and drops the four hyphens, and from_digits
 * turns the remaining 32 hex digits into bytes, two digits per byte.
 */
#include "bluez/uuid.h"

namespace quelt::bluez {
namespace {

constexpr std::string_view URN_PREFIX = "urn:uuid:";
// Where the hyphens of the hyphenated form stand.
constexpr std::array<std::size_t, 4> HYPHEN_POSITIONS{8, 13, 18, 23};
constexpr std::size_t HYPHENATED_LENGTH = 36;
constexpr std::size_t SIMPLE_LENGTH = 32;

// Any other character gives -1, which makes from_digits reject the whole text.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, nothing else.
std::optional<Uuid> from_digits(std::string_view digits) {
    if (digits.size() != SIMPLE_LENGTH) return std::nullopt;
    Uuid::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The high digit comes first: the pair "a7" gives 10 * 16 + 7 = 167.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return Uuid(bytes);
}

std::optional<Uuid> from_hyphenated(std::string_view text) {
    if (text.size() != HYPHENATED_LENGTH) return std::nullopt;
    std::string digits;
    digits.reserve(SIMPLE_LENGTH);
    std::size_t next_hyphen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The index guard stops the check once all four hyphens are seen, so characters 24 to 35
        // are all taken as digits.
        if (next_hyphen < HYPHEN_POSITIONS.size() && i == HYPHEN_POSITIONS[next_hyphen]) {
            if (text[i] != '-') return std::nullopt;
            ++next_hyphen;
        } else {
            digits.push_back(text[i]);
        }
    }
    return from_digits(digits);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() == SIMPLE_LENGTH) return from_digits(text);
    if (text.size() == HYPHENATED_LENGTH) return from_hyphenated(text);
    // The braced form is 38 characters; the inner 36 start just after the opening brace.
    if (text.size() == HYPHENATED_LENGTH + 2 && text.front() == '{' && text.back() == '}') {
        return from_hyphenated(text.substr(1, HYPHENATED_LENGTH));
    }
    if (text.size() == URN_PREFIX.size() + HYPHENATED_LENGTH) {
        const std::string_view prefix = text.substr(0, URN_PREFIX.size());
        bool prefix_matches = true;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char c = prefix[i];
            // Only ASCII upper-case letters are folded, so "URN:UUID:" matches as well as
            // "urn:uuid:".
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower != URN_PREFIX[i]) prefix_matches = false;
        }
        if (prefix_matches) return from_hyphenated(text.substr(URN_PREFIX.size()));
    }
    return std::nullopt;
}

std::string Uuid::to_string() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(HYPHENATED_LENGTH);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // A hyphen goes before bytes 4, 6, 8 and 10, which puts the hyphens at characters 8, 13,
        // 18 and 23, the same positions from_hyphenated expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(DIGITS[bytes_[i] >> 4]);
        text.push_back(DIGITS[bytes_[i] & 0x0F]);
    }
    return text;
}

}  // namespace quelt::bluez
