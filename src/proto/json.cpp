/*
 * Renders a protocol message as JSON by walking its schema descriptor's fields in order and
 * reading each member through the descriptor's address accessor. Fields holding their default
 * value are skipped. Nested messages recurse into the same output string. Strings are escaped,
 * bytes go out as base64, and floats pass through append_json_f32, which reshapes the shortest
 * scientific digits from to_chars into positional or exponent form. render_json only wraps the
 * text, so it has no failure path.
 */
#include "proto/json.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace quelt::proto {
namespace {

using schema::FieldDesc;
using schema::FieldKind;
using schema::MessageDesc;

// The log form leaves out Wi-Fi pass phrases.
constexpr std::string_view kSecretMessage = "WpaConfig";
constexpr std::string_view kSecretField = "password";

// Decimal exponents written positionally; others use scientific notation.
constexpr int kMinPositionalExponent = -6;
constexpr int kMaxPositionalExponent = 12;

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_string(std::string& out, std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (byte < 0x20) {
                    out.append("\\u00");
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Each 3 input bytes become 4 characters, and a leftover of 1 or 2 bytes is padded with = to 4:
// the single byte 0x4D gives "TQ==".
void append_base64(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out.push_back('"');
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[group & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    out.push_back('"');
}

// The caller must pick T to match field.kind; any other T reads the member as the wrong type.
template <class T>
const T& json_member(const FieldDesc& field, const void* message) {
    // The accessor only computes an address; the member is read, never written.
    return *static_cast<const T*>(field.member(const_cast<void*>(message)));
}

// The first flag makes key() put a comma before every key but the first. Keys are appended without
// escaping, so an empty message renders as {}.
void render(const MessageDesc& desc, const void* message, JsonForm form, std::string& out) {
    out.push_back('{');
    bool first = true;
    auto key = [&](const FieldDesc& field) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(field.json_key);
        out.append("\":");
    };
    for (const FieldDesc& field : desc.fields) {
        switch (field.kind) {
            case FieldKind::U32: {
                const auto value = json_member<std::uint32_t>(field, message);
                // Zero, false and empty values are left out, so only fields that differ from their
                // default appear.
                if (value == 0) break;
                key(field);
                out.append(std::to_string(value));
                break;
            }
            case FieldKind::Bool:
                if (!json_member<bool>(field, message)) break;
                key(field);
                out.append("true");
                break;
            case FieldKind::Enum: {
                const auto number = json_member<std::int32_t>(field, message);
                // Enum number 0 is left out even when the schema names it.
                if (number == 0) break;
                key(field);
                // A number the schema does not name (a newer device, a fault) still
                // shows, as the number itself, rather than losing the whole message.
                if (const schema::EnumValue* value = field.enum_desc().find(number)) {
                    out.push_back('"');
                    out.append(value->name);
                    out.push_back('"');
                } else {
                    out.append(std::to_string(number));
                }
                break;
            }
            case FieldKind::F32: {
                const float value = json_member<float>(field, message);
                // -0.0f compares equal to 0.0f, so negative zero is left out as well.
                if (value == 0.0f) break;
                key(field);
                append_json_f32(out, value);
                break;
            }
            case FieldKind::String: {
                const auto& text = json_member<std::string>(field, message);
                if (text.empty()) break;
                // Only the field named password in the message named WpaConfig is dropped, and
                // only in the log form.
                if (form == JsonForm::Log && desc.name == kSecretMessage && field.name == kSecretField) break;
                key(field);
                append_string(out, text);
                break;
            }
            case FieldKind::Bytes: {
                const auto& bytes = json_member<std::vector<std::uint8_t>>(field, message);
                if (bytes.empty()) break;
                key(field);
                append_base64(out, bytes);
                break;
            }
            case FieldKind::Message: {
                const schema::MessageDesc& sub = field.message_desc();
                // A null from sub.value leaves the field out; a sub-message that is present but
                // holds only defaults still renders, as {}.
                const void* value = sub.value(field.member(const_cast<void*>(message)));
                if (value == nullptr) break;
                key(field);
                render(sub, value, form, out);
                break;
            }
        }
    }
    out.push_back('}');
}

}  // namespace

std::string JsonError::message() const { return fmt::format("Invalid variant {}", number); }

// Always holds the string alternative; JsonError is never produced here.
JsonResult render_json(const MessageDesc& desc, const void* message, JsonForm form) {
    std::string out;
    render(desc, message, form, out);
    return out;
}

// Worked cases: 1.5f comes out as "1.5", 100.0f as "100.0", 0.00025f as "0.00025" and 1e13f as
// "1e+13".
void append_json_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // Shortest round-trip digits, closest to the value among equally short ones.
    char buffer[48];
    // Scientific format with no precision gives the shortest digits that round-trip, e.g.
    // "2.5e-04".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) {
        out.append("null");  // cannot happen: the buffer fits any float
        return;
    }
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (!text.empty() && text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    std::string_view exp_text = text.substr(e_pos + 1);
    // from_chars rejects a leading '+', so the sign is stripped before parsing.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int n = static_cast<int>(digits.size());
    if (exponent >= kMinPositionalExponent && exponent <= kMaxPositionalExponent) {
        // For exponent -4 and digits "25", three zeros follow "0.", giving 0.00025.
        if (exponent < 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits);
        } else if (exponent <= n - 2) {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        } else {
            out.append(digits);
            out.append(static_cast<std::size_t>(exponent - n + 1), '0');
            out.append(".0");
        }
        return;
    }
    // Exponent form: a point appears only with two or more digits, the sign is always written, and
    // the exponent has no leading zeros, e.g. 1e-7.
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(exponent < 0 ? -exponent : exponent));
}

}  // namespace quelt::proto
