/*
 * Checks D-Bus names with small hand-written scanners. Dotted names are split on '.', and each
 * element goes to a predicate that differs for identifiers and for bus-name elements. Object paths
 * are scanned one character at a time. Signatures are parsed by recursive descent, which counts
 * array and struct depth separately. Only ASCII letters, digits, '_' and, in bus names, '-' are
 * ever accepted.
 */
#include "dbus/names.h"

#include <cstddef>

#include "base/utf8.h"

namespace quelt::dbus {

namespace {

// The limit the D-Bus wire format puts on every name.
constexpr std::size_t MAX_NAME_LENGTH = 255;
// Signatures are at most 255 bytes, and arrays and structs nest at most 32 deep each.
constexpr std::size_t MAX_SIGNATURE_LENGTH = 255;
// Each counter may reach 32; the 33rd nested array or struct is rejected.
constexpr int MAX_CONTAINER_DEPTH = 32;

bool is_alpha_or_underscore(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_name_char(char c) noexcept { return is_alpha_or_underscore(c) || is_digit(c); }

// Elements separated by '.', at least `min_elements`, each one checked by `element_ok`.
template <class ElementOk>
bool dotted_name(std::string_view text, std::size_t min_elements, ElementOk element_ok) noexcept {
    // The 255 limit applies to the whole dotted text, not to each element.
    if (text.empty() || text.size() > MAX_NAME_LENGTH) return false;
    std::size_t elements = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        // With no further dot, the length argument is npos, which takes the rest of the text.
        const std::string_view element = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Empty elements are rejected here, before the predicate runs, so "a..b", ".a" and "a."
        // all fail and the predicates may read front() safely.
        if (element.empty() || !element_ok(element)) return false;
        ++elements;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // "org.example" has 2 elements and passes with min_elements 2; "example" has 1 and fails.
    return elements >= min_elements;
}

bool identifier(std::string_view element) noexcept {
    // Requires a non-empty element; callers check for emptiness first.
    if (is_digit(element.front())) return false;
    for (char c : element) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

bool bus_name_element(std::string_view element, bool unique) noexcept {
    // Only well-known names forbid a leading digit, so ":1.42" is a valid unique name while "1.42"
    // is not a valid well-known name.
    if (!unique && is_digit(element.front())) return false;
    for (char c : element) {
        if (!is_name_char(c) && c != '-') return false;
    }
    return true;
}

bool is_basic_type_code(char c) noexcept {
    switch (c) {
        case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't':
        case 'd': case 'h': case 's': case 'o': case 'g':
            return true;
        default:
            return false;
    }
}

// Parses one complete type starting at `pos`; returns the position after it
// or npos when the text there is not a complete type.
std::size_t parse_single_type(std::string_view sig, std::size_t pos, int arrays, int structs) noexcept {
    // Running off the end means a container was left open, as in "a" or "(i".
    if (pos >= sig.size()) return std::string_view::npos;
    const char c = sig[pos];
    if (is_basic_type_code(c) || c == 'v') return pos + 1;
    if (c == 'a') {
        // The check counts arrays already opened, so "a" nested 32 deep with a basic type inside
        // still parses.
        if (arrays >= MAX_CONTAINER_DEPTH) return std::string_view::npos;
        if (pos + 1 < sig.size() && sig[pos + 1] == '{') {
            // A dict entry is accepted only right after 'a', and its key must be a single basic
            // type; "a{vs}" and "a{(i)s}" fail, and a '{' anywhere else falls through to npos.
            if (pos + 2 >= sig.size() || !is_basic_type_code(sig[pos + 2])) return std::string_view::npos;
            // The dict value counts one level of both array and struct nesting.
            const std::size_t after_value = parse_single_type(sig, pos + 3, arrays + 1, structs + 1);
            if (after_value == std::string_view::npos || after_value >= sig.size() || sig[after_value] != '}') {
                return std::string_view::npos;
            }
            return after_value + 1;
        }
        return parse_single_type(sig, pos + 1, arrays + 1, structs);
    }
    if (c == '(') {
        if (structs >= MAX_CONTAINER_DEPTH) return std::string_view::npos;
        std::size_t at = pos + 1;
        // "()" is rejected, while "(i)" parses one field and returns the position after ')'.
        if (at < sig.size() && sig[at] == ')') return std::string_view::npos;  // empty structs are not allowed
        while (at < sig.size() && sig[at] != ')') {
            at = parse_single_type(sig, at, arrays, structs + 1);
            if (at == std::string_view::npos) return at;
        }
        // The loop also stops at the end of the text, so a struct with no closing ')' fails.
        return at < sig.size() ? at + 1 : std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace

bool is_valid_object_path(std::string_view text) noexcept {
    if (text.empty() || text.front() != '/') return false;
    // The root "/" is the only path that may end in '/'.
    if (text.size() == 1) return true;
    if (text.back() == '/') return false;
    // Starting from '/' lets the loop reject "//x" as well as "/a//b".
    char previous = '/';
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/') {
            if (previous == '/') return false;
        } else if (!is_name_char(c)) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool is_valid_interface_name(std::string_view text) noexcept { return dotted_name(text, 2, identifier); }

bool is_valid_error_name(std::string_view text) noexcept { return is_valid_interface_name(text); }

bool is_valid_member_name(std::string_view text) noexcept {
    return !text.empty() && text.size() <= MAX_NAME_LENGTH && identifier(text);
}

bool is_unique_bus_name(std::string_view text) noexcept {
    // The ':' and the length are checked on the full name; the rest must be at least two elements
    // such as "1.42".
    if (text.empty() || text.front() != ':' || text.size() > MAX_NAME_LENGTH) return false;
    return dotted_name(text.substr(1), 2, [](std::string_view e) { return bus_name_element(e, true); });
}

bool is_valid_bus_name(std::string_view text) noexcept {
    // A leading ':' always selects the unique-name grammar, so ":org.x" is judged as a unique name
    // and passes.
    if (!text.empty() && text.front() == ':') return is_unique_bus_name(text);
    return dotted_name(text, 2, [](std::string_view e) { return bus_name_element(e, false); });
}

bool is_valid_string(std::string_view text) noexcept {
    // Rejects embedded NUL bytes even when the text is otherwise valid UTF-8.
    return text.find('\0') == std::string_view::npos && base::is_valid_utf8(text);
}

bool is_single_complete_signature(std::string_view text) noexcept {
    if (text.empty() || text.size() > MAX_SIGNATURE_LENGTH) return false;
    // The parse must end exactly at the end of the text, so "ii" (two types) fails because parsing
    // stops at position 1.
    return parse_single_type(text, 0, 0, 0) == text.size();
}

}  // namespace quelt::dbus
