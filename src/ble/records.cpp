/*
 * Formats link records for logging: quoted strings, debug renderings of optionals and device info,
 * byte lists, and lossy UTF-8 decoding. utf8_lossy walks the bytes once. For each sequence,
 * lead_info gives its length and the allowed range of its first continuation byte, and later
 * continuation bytes are checked against 0x80..0xBF.
 */
#include "ble/records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quelt::ble {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Allowed range of the second byte after `lead` (the first continuation byte),
// and the sequence's length; length 0 for a byte that cannot start one.
struct LeadInfo {
    std::size_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

// The narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and code
// points past U+10FFFF (F4). The bytes 0x80..0xC1 and 0xF5..0xFF get length 0.
LeadInfo lead_info(std::uint8_t lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above fall through to the default branch unescaped, so UTF-8 text
        // keeps its characters.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", quoted(*text)) : std::string("None");
}

std::string debug_string(const BLEDeviceInfo& info) {
    return fmt::format("BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
                       quoted(info.manufacturer), quoted(info.model), quoted(info.serial), quoted(info.hardware),
                       quoted(info.firmware));
}

std::string decimal_list(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

std::string hex_list(std::span<const std::uint8_t> bytes) {
    // The 02x spec applies to each joined element, so the bytes 1 and 255 print as [01, ff].
    return fmt::format("[{:02x}]", fmt::join(bytes, ", "));
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const LeadInfo lead = lead_info(bytes[pos]);
        if (lead.length == 1) {
            out.push_back(static_cast<char>(bytes[pos++]));
            continue;
        }
        if (lead.length == 0) {
            out += REPLACEMENT_CHARACTER;
            ++pos;
            continue;
        }
        // Count the continuation bytes that still fit a well-formed sequence.
        std::size_t valid = 1;
        // The loop also stops at the end of the input, so a sequence cut off by the end counts as
        // ill-formed.
        while (valid < lead.length && pos + valid < bytes.size()) {
            const std::uint8_t next = bytes[pos + valid];
            const bool fits = valid == 1 ? (next >= lead.second_min && next <= lead.second_max)
                                         : (next >= 0x80 && next <= 0xBF);
            if (!fits) break;
            ++valid;
        }
        if (valid == lead.length) {
            out.append(reinterpret_cast<const char*>(bytes.data() + pos), valid);
        } else {
            // Example E2 82 41: E2 needs three bytes, 82 fits and 41 does not, so valid is 2. One
            // U+FFFD replaces E2 82, and 41 is decoded as "A" on the next pass.
            out += REPLACEMENT_CHARACTER;  // one for the longest beginning of a sequence
        }
        pos += valid;
    }
    return out;
}

}  // namespace quelt::ble
