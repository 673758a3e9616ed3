/*
 * Reads JSON text into a JsonValue tree and reports the first place where two trees differ. Reader
 * walks a string_view with one position, and value() chooses a branch by the first non-space
 * character. Objects keep their members in a vector in source order, and numbers keep their source
 * text. difference() walks two trees side by side, building a path of .member and [index] steps.
 * It compares members by position and compares numbers by their form: float form through strtof,
 * integer form as exact text.
 */
#include "json_tree.h"

#include <cstdint>
#include <cstdlib>

namespace quelt::test {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // The input must hold one value followed only by whitespace. Any trailing text gives nullopt.
    std::optional<JsonValue> document() {
        auto v = value();
        skip_ws();
        if (!v || pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
    }
    // Skips whitespace before testing. On a match, pos_ moves past the character; on no match,
    // only the whitespace is consumed.
    bool eat(char c) {
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Does not skip whitespace, because value() already has. It also does not check what follows
    // the word: in "[truex]" the trailing x makes the following eat calls fail.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Returns nullopt on any syntax error. Nested values are parsed by recursion, so nesting depth
    // is bounded only by the stack.
    std::optional<JsonValue> value() {
        skip_ws();
        if (pos_ >= s_.size()) return std::nullopt;
        JsonValue v;
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v.type = JsonValue::Type::Object;
            if (eat('}')) return v;
            do {
                // string() requires pos_ to be on the opening quote, so whitespace after '{' or
                // ',' is skipped first.
                skip_ws();
                auto key = string();
                if (!key || !eat(':')) return std::nullopt;
                auto member = value();
                if (!member) return std::nullopt;
                // Duplicate keys are both kept, in order.
                v.members.push_back(JsonMember{std::move(*key), std::move(*member)});
            } while (eat(','));
            if (!eat('}')) return std::nullopt;
            return v;
        }
        if (c == '[') {
            ++pos_;
            v.type = JsonValue::Type::Array;
            if (eat(']')) return v;
            do {
                auto item = value();
                if (!item) return std::nullopt;
                v.items.push_back(std::move(*item));
            } while (eat(','));
            if (!eat(']')) return std::nullopt;
            return v;
        }
        if (c == '"') {
            auto text = string();
            if (!text) return std::nullopt;
            v.type = JsonValue::Type::String;
            v.text = std::move(*text);
            return v;
        }
        if (literal("true")) {
            v.type = JsonValue::Type::Bool;
            v.boolean = true;
            return v;
        }
        if (literal("false")) {
            v.type = JsonValue::Type::Bool;
            return v;
        }
        // null returns a default-constructed JsonValue.
        if (literal("null")) return v;
        // Takes any run of characters from the set as a number, without checking it against the
        // JSON number grammar, and keeps it as text.
        const std::size_t start = pos_;
        while (pos_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
        if (pos_ == start) return std::nullopt;
        v.type = JsonValue::Type::Number;
        v.text = std::string(s_.substr(start, pos_ - start));
        return v;
    }

    // Writes 1 to 4 bytes depending on the range. For example, 0xE9 is below 0x800, so it becomes
    // 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Reads exactly four hex digits in either case, for example "00e9" gives 0xE9. pos_ advances
    // over each digit read, including a bad one.
    std::optional<std::uint32_t> hex4() {
        if (pos_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string() {
        if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
        ++pos_;
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return out;
            // Raw control characters below 0x20 make the string invalid.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // must be escaped
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            const char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::nullopt;
                    if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return std::nullopt;
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, *cp);
                    break;
                }
                default: return std::nullopt;
            }
        }
        // The input ended before the closing quote.
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// "1" is integer form and "1.0" float form, so difference() reports the two as differing in form.
bool float_form(const std::string& text) { return text.find_first_of(".eE") != std::string::npos; }

}  // namespace

std::optional<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }

// Returns nullopt when the trees are equal. Otherwise it returns a message starting with path,
// extended by "[i]" for array items and ".key" for members down to the first difference.
std::optional<std::string> JsonValue::difference(const JsonValue& a, const JsonValue& b, const std::string& path) {
    if (a.type != b.type) return path + ": types differ";
    switch (a.type) {
        case Type::Null: return std::nullopt;
        case Type::Bool:
            if (a.boolean != b.boolean) return path + ": booleans differ";
            return std::nullopt;
        case Type::String:
            if (a.text != b.text) return path + ": \"" + a.text + "\" vs \"" + b.text + "\"";
            return std::nullopt;
        case Type::Number: {
            const bool fa = float_form(a.text), fb = float_form(b.text);
            if (fa != fb) return path + ": number forms differ: " + a.text + " vs " + b.text;
            // Float forms are equal if they parse to the same float, so "0.1" and "0.10000000001"
            // match. Integer forms must match as text, so "01" and "1" differ.
            const bool same = fa ? std::strtof(a.text.c_str(), nullptr) == std::strtof(b.text.c_str(), nullptr)
                                 : a.text == b.text;
            if (!same) return path + ": " + a.text + " vs " + b.text;
            return std::nullopt;
        }
        case Type::Array:
            if (a.items.size() != b.items.size()) return path + ": array lengths differ";
            for (std::size_t i = 0; i < a.items.size(); ++i) {
                if (auto d = difference(a.items[i], b.items[i], path + "[" + std::to_string(i) + "]")) return d;
            }
            return std::nullopt;
        case Type::Object:
            // Members are matched by index: the same members in another order are reported as a
            // member where another was expected.
            for (std::size_t i = 0; i < a.members.size() || i < b.members.size(); ++i) {
                if (i >= a.members.size()) return path + ": missing member " + b.members[i].first;
                if (i >= b.members.size()) return path + ": extra member " + a.members[i].first;
                if (a.members[i].first != b.members[i].first) {
                    return path + ": member " + a.members[i].first + " where " + b.members[i].first + " was expected";
                }
                if (auto d = difference(a.members[i].second, b.members[i].second, path + "." + a.members[i].first)) return d;
            }
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quelt::test
