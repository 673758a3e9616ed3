#pragma once
// A D-Bus value of any type, with its signature: what a message argument or a
// property holds.
//
// Reads never trust the wire: every accessor checks the type first and gives
// "absent" (nullopt / null) for a value of another type, so a wrongly typed
// property is ignored, never misread. Typed views exist for the shapes the
// BLE central uses: a{sv} (properties, options), a{qv} (manufacturer data),
// a{sa{sv}} and a{oa{sa{sv}}} (interfaces and managed objects), ay, as, ao.
//
// Builders check what libdbus would abort on: a string that is not UTF-8 or
// holds a NUL, an array item of the wrong type, a dict key that is not a basic
// type. They throw std::invalid_argument; text from outside is checked with
// dbus/names.h first.
//
// Plain value type; any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dbus/object_path.h"

namespace quelt::dbus {

class Value;
struct DictEntry;

using Bytes = std::vector<std::uint8_t>;
// a{sv} read or written with the variants unwrapped: name -> contained value.
using PropertyMap = std::map<std::string, Value>;
// a{qv} with the variants unwrapped: 16-bit key -> contained value.
using U16ValueMap = std::map<std::uint16_t, Value>;
// a{sa{sv}}: interface name -> its properties.
using InterfaceMap = std::map<std::string, PropertyMap>;
// a{oa{sa{sv}}}: object path -> its interfaces.
using ManagedObjects = std::map<ObjectPath, InterfaceMap>;

// A D-Bus signature string, checked to be one complete type.
struct Signature {
    std::string text;
    friend bool operator==(const Signature&, const Signature&) = default;
};

class Value {
public:
    // An array other than ay: items of one type.
    struct Array {
        std::string element_signature;
        std::vector<Value> items;
    };
    // a{..}: entries whose keys and values each have one type.
    struct Dict {
        std::string key_signature;
        std::string value_signature;
        std::vector<DictEntry> entries;
    };
    struct Struct {
        std::vector<Value> fields;
    };
    // v: one value of any type. (A vector so that Value may stay incomplete here.)
    struct Variant {
        std::vector<Value> boxed;
    };
    // A value this layer does not take apart (a unix file descriptor); only its
    // signature is kept.
    struct Unsupported {
        std::string signature;
    };

    using Storage = std::variant<std::uint8_t, bool, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                 std::int64_t, std::uint64_t, double, std::string, ObjectPath, Signature, Bytes,
                                 Array, Dict, Struct, Variant, Unsupported>;

    // The empty string "s".
    Value();

    static Value byte(std::uint8_t v);
    static Value boolean(bool v);
    static Value int16(std::int16_t v);
    static Value uint16(std::uint16_t v);
    static Value int32(std::int32_t v);
    static Value uint32(std::uint32_t v);
    static Value int64(std::int64_t v);
    static Value uint64(std::uint64_t v);
    static Value float64(double v);
    // Throws std::invalid_argument unless is_valid_string(v).
    static Value string(std::string v);
    static Value object_path(ObjectPath v);
    // Throws std::invalid_argument unless `v` is one complete type.
    static Value signature(std::string v);
    static Value bytes(Bytes v);
    // as / ao (throws like string()).
    static Value strings(const std::vector<std::string>& v);
    static Value object_paths(const std::vector<ObjectPath>& v);
    static Value variant(Value v);
    // Throws std::invalid_argument when an item's signature is not `element_signature`.
    static Value array(std::string element_signature, std::vector<Value> items);
    // Throws std::invalid_argument when the key type is not basic or an entry does not match.
    static Value dict(std::string key_signature, std::string value_signature, std::vector<DictEntry> entries);
    static Value structure(std::vector<Value> fields);
    // a{sv} / a{qv}: each value wrapped in a variant.
    static Value property_map(const PropertyMap& v);
    static Value u16_value_map(const U16ValueMap& v);

    static Value unsupported(std::string signature);

    // This value's D-Bus signature ("s", "a{sv}", ...).
    std::string signature() const;
    const Storage& storage() const noexcept { return data_; }

    // Typed reads: the value when it has exactly that type, else nullopt/null.
    std::optional<std::uint8_t> as_byte() const;
    std::optional<bool> as_bool() const;
    std::optional<std::int16_t> as_int16() const;
    std::optional<std::uint16_t> as_uint16() const;
    std::optional<std::int32_t> as_int32() const;
    std::optional<std::uint32_t> as_uint32() const;
    std::optional<std::int64_t> as_int64() const;
    std::optional<std::uint64_t> as_uint64() const;
    std::optional<double> as_double() const;
    const std::string* as_string() const;
    const ObjectPath* as_object_path() const;
    const Bytes* as_bytes() const;  // ay
    std::optional<std::vector<std::string>> as_strings() const;      // as
    std::optional<std::vector<ObjectPath>> as_object_paths() const;  // ao
    const Value* as_variant() const;                                  // v: the contained value
    const Array* as_array() const;
    const Dict* as_dict() const;
    const Struct* as_struct() const;
    std::optional<PropertyMap> as_property_map() const;        // a{sv}
    std::optional<U16ValueMap> as_u16_value_map() const;       // a{qv}
    std::optional<InterfaceMap> as_interface_map() const;      // a{sa{sv}}
    std::optional<ManagedObjects> as_managed_objects() const;  // a{oa{sa{sv}}}

    friend bool operator==(const Value& a, const Value& b);

private:
    explicit Value(Storage data) : data_(std::move(data)) {}
    Storage data_;
};

struct DictEntry {
    Value key;
    Value value;
    friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

// A readable rendering for logs and test failures ("{'Powered': <true>}").
std::string to_string(const Value& value);

}  // namespace quelt::dbus
