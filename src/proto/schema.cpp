/*
 * Out-of-line lookups and the name conversion behind the schema descriptors.
 */
#include "proto/schema.h"

#include <cctype>

namespace quelt::proto::schema {

std::string_view wire_type_name(WireType type) noexcept {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    // Reached only for a value outside the six named wire types, which gets the empty text.
    return "";
}

// A linear search. Number 0 and any number without a named value both give null.
const EnumValue* EnumDesc::find(std::int32_t number) const noexcept {
    for (const EnumValue& value : values) {
        if (value.number == number) return &value;
    }
    return nullptr;
}

const FieldDesc* MessageDesc::find_sparse(std::uint32_t number) const noexcept {
    for (const FieldDesc& field : fields) {
        if (field.number == number) return &field;
    }
    return nullptr;
}

// Each underscore is dropped and the character after it is upper-cased. Digits are unchanged, and
// a doubled or trailing underscore adds nothing, so "a__b_" becomes "aB".
std::string json_key_of(std::string_view field_name) {
    std::string key;
    key.reserve(field_name.size());
    bool upper_next = false;
    for (char c : field_name) {
        if (c == '_') {
            upper_next = true;
            continue;
        }
        key.push_back(upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper_next = false;
    }
    return key;
}

}  // namespace quelt::proto::schema
