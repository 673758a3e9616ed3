#pragma once
// Test helper: a small JSON reader, so that tests compare JSON values rather
// than texts. Numbers keep their text; JsonValue::equivalent compares numbers
// written with a point or exponent as single-precision values and integers
// exactly, and object members in order.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::test {

struct JsonMember;

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // number text or decoded string (UTF-8)
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;  // a std::pair would need JsonValue complete here

    // Empty when equivalent, else a description of the first difference.
    static std::optional<std::string> difference(const JsonValue& a, const JsonValue& b, const std::string& path = "$");
};

struct JsonMember {
    std::string first;  // key
    JsonValue second;   // value
};

// nullopt when `text` is not one complete JSON value.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace quelt::test
