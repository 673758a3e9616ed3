/*
 * Builds and inspects Value, a tagged union over D-Bus types kept in a std::variant. The factory
 * functions check strings, signatures, array items, dict entries and struct fields, and throw
 * std::invalid_argument on bad input. As a result, arrays and dicts built here hold only items
 * whose signatures match the container's. Accessors such as as_strings and as_property_map rely on
 * that and dereference items without checking again. signature(), operator== and to_string walk
 * containers recursively.
 */
#include "dbus/value.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dbus/names.h"

namespace quelt::dbus {

namespace {

// Merges several lambdas into one visitor, so std::visit picks the lambda whose parameter matches
// the stored alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
std::optional<T> get_exact(const Value::Storage& data) {
    if (const T* v = std::get_if<T>(&data)) return *v;
    return std::nullopt;
}

bool is_basic_signature(std::string_view sig) {
    // A one-character complete signature other than "v" can only be a basic type code, which is
    // what dict keys must be.
    return sig.size() == 1 && sig != "v" && is_single_complete_signature(sig);
}

}  // namespace

// A default Value is an empty string, with signature "s".
Value::Value() : data_(std::in_place_type<std::string>) {}

Value Value::byte(std::uint8_t v) { return Value(Storage(std::in_place_type<std::uint8_t>, v)); }
Value Value::boolean(bool v) { return Value(Storage(std::in_place_type<bool>, v)); }
Value Value::int16(std::int16_t v) { return Value(Storage(std::in_place_type<std::int16_t>, v)); }
Value Value::uint16(std::uint16_t v) { return Value(Storage(std::in_place_type<std::uint16_t>, v)); }
Value Value::int32(std::int32_t v) { return Value(Storage(std::in_place_type<std::int32_t>, v)); }
Value Value::uint32(std::uint32_t v) { return Value(Storage(std::in_place_type<std::uint32_t>, v)); }
Value Value::int64(std::int64_t v) { return Value(Storage(std::in_place_type<std::int64_t>, v)); }
Value Value::uint64(std::uint64_t v) { return Value(Storage(std::in_place_type<std::uint64_t>, v)); }
Value Value::float64(double v) { return Value(Storage(std::in_place_type<double>, v)); }

Value Value::string(std::string v) {
    // The text is checked before storing, so no Value holds a string that libdbus would refuse.
    if (!is_valid_string(v)) throw std::invalid_argument("D-Bus string is not UTF-8 or holds a NUL character");
    return Value(Storage(std::in_place_type<std::string>, std::move(v)));
}

Value Value::object_path(ObjectPath v) { return Value(Storage(std::in_place_type<ObjectPath>, std::move(v))); }

Value Value::signature(std::string v) {
    // Only one complete type is accepted; "ii" or "a" throws.
    if (!is_single_complete_signature(v)) throw std::invalid_argument("invalid D-Bus signature: '" + v + "'");
    return Value(Storage(std::in_place_type<Signature>, Signature{std::move(v)}));
}

Value Value::bytes(Bytes v) { return Value(Storage(std::in_place_type<Bytes>, std::move(v))); }

Value Value::strings(const std::vector<std::string>& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    // Each element goes through string(), so one invalid element throws for the whole call.
    for (const std::string& s : v) items.push_back(string(s));
    return Value(Storage(std::in_place_type<Array>, Array{"s", std::move(items)}));
}

Value Value::object_paths(const std::vector<ObjectPath>& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const ObjectPath& p : v) items.push_back(object_path(p));
    return Value(Storage(std::in_place_type<Array>, Array{"o", std::move(items)}));
}

Value Value::variant(Value v) {
    Variant boxed;
    // The boxed vector holds exactly one value here; as_variant returns nothing for any other
    // size.
    boxed.boxed.push_back(std::move(v));
    return Value(Storage(std::in_place_type<Variant>, std::move(boxed)));
}

Value Value::array(std::string element_signature, std::vector<Value> items) {
    if (!is_single_complete_signature(element_signature)) {
        throw std::invalid_argument("invalid D-Bus array element signature: '" + element_signature + "'");
    }
    for (const Value& item : items) {
        // Item signatures must match exactly, so an int32 item in an array of "x" throws instead
        // of being widened.
        if (item.signature() != element_signature) {
            throw std::invalid_argument("D-Bus array item of type '" + item.signature() + "' in an array of '" +
                                        element_signature + "'");
        }
    }
    // Collapsing "y" arrays into Bytes makes array("y", {byte(1)}) compare equal to bytes({1}),
    // since operator== first compares which alternative is stored.
    if (element_signature == "y") {  // one representation for ay, whichever way it was built
        Bytes bytes;
        bytes.reserve(items.size());
        // The signature check above guarantees every item holds a byte, so the dereference always
        // has a value.
        for (const Value& item : items) bytes.push_back(*item.as_byte());
        return Value(Storage(std::in_place_type<Bytes>, std::move(bytes)));
    }
    return Value(Storage(std::in_place_type<Array>, Array{std::move(element_signature), std::move(items)}));
}

Value Value::dict(std::string key_signature, std::string value_signature, std::vector<DictEntry> entries) {
    // The key must be a basic type, so a{sv} and a{qv} are accepted but a{vs} and a{(i)s} throw.
    if (!is_basic_signature(key_signature) || !is_single_complete_signature(value_signature)) {
        throw std::invalid_argument("invalid D-Bus dict signature: a{" + key_signature + value_signature + "}");
    }
    for (const DictEntry& entry : entries) {
        if (entry.key.signature() != key_signature || entry.value.signature() != value_signature) {
            throw std::invalid_argument("D-Bus dict entry {" + entry.key.signature() + entry.value.signature() +
                                        "} in a dict a{" + key_signature + value_signature + "}");
        }
    }
    return Value(Storage(std::in_place_type<Dict>,
                         Dict{std::move(key_signature), std::move(value_signature), std::move(entries)}));
}

Value Value::structure(std::vector<Value> fields) {
    // D-Bus has no empty struct, which matches the "()" rejection in the signature grammar.
    if (fields.empty()) throw std::invalid_argument("a D-Bus struct needs at least one field");
    return Value(Storage(std::in_place_type<Struct>, Struct{std::move(fields)}));
}

Value Value::property_map(const PropertyMap& v) {
    std::vector<DictEntry> entries;
    entries.reserve(v.size());
    // Names go through string() and may throw; each value is wrapped in a variant so the dict is
    // a{sv}.
    for (const auto& [name, value] : v) entries.push_back(DictEntry{string(name), variant(value)});
    return dict("s", "v", std::move(entries));
}

Value Value::u16_value_map(const U16ValueMap& v) {
    std::vector<DictEntry> entries;
    entries.reserve(v.size());
    for (const auto& [key, value] : v) entries.push_back(DictEntry{uint16(key), variant(value)});
    return dict("q", "v", std::move(entries));
}

// Carries only the type text of a value this layer does not model, so signature() can still report
// it.
Value Value::unsupported(std::string signature) {
    return Value(Storage(std::in_place_type<Unsupported>, Unsupported{std::move(signature)}));
}

std::string Value::signature() const {
    // A struct's type is derived from its fields, so structure({int32(1), string("x")}) gives
    // "(is)".
    return std::visit(Overloaded{
                          [](std::uint8_t) -> std::string { return "y"; },
                          [](bool) -> std::string { return "b"; },
                          [](std::int16_t) -> std::string { return "n"; },
                          [](std::uint16_t) -> std::string { return "q"; },
                          [](std::int32_t) -> std::string { return "i"; },
                          [](std::uint32_t) -> std::string { return "u"; },
                          [](std::int64_t) -> std::string { return "x"; },
                          [](std::uint64_t) -> std::string { return "t"; },
                          [](double) -> std::string { return "d"; },
                          [](const std::string&) -> std::string { return "s"; },
                          [](const ObjectPath&) -> std::string { return "o"; },
                          [](const Signature&) -> std::string { return "g"; },
                          [](const Bytes&) -> std::string { return "ay"; },
                          [](const Array& a) -> std::string { return "a" + a.element_signature; },
                          [](const Dict& d) -> std::string {
                              return "a{" + d.key_signature + d.value_signature + "}";
                          },
                          [](const Struct& s) -> std::string {
                              std::string sig = "(";
                              for (const Value& field : s.fields) sig += field.signature();
                              return sig + ")";
                          },
                          [](const Variant&) -> std::string { return "v"; },
                          [](const Unsupported& u) -> std::string { return u.signature; },
                      },
                      data_);
}

std::optional<std::uint8_t> Value::as_byte() const { return get_exact<std::uint8_t>(data_); }
std::optional<bool> Value::as_bool() const { return get_exact<bool>(data_); }
std::optional<std::int16_t> Value::as_int16() const { return get_exact<std::int16_t>(data_); }
std::optional<std::uint16_t> Value::as_uint16() const { return get_exact<std::uint16_t>(data_); }
std::optional<std::int32_t> Value::as_int32() const { return get_exact<std::int32_t>(data_); }
std::optional<std::uint32_t> Value::as_uint32() const { return get_exact<std::uint32_t>(data_); }
std::optional<std::int64_t> Value::as_int64() const { return get_exact<std::int64_t>(data_); }
std::optional<std::uint64_t> Value::as_uint64() const { return get_exact<std::uint64_t>(data_); }
std::optional<double> Value::as_double() const { return get_exact<double>(data_); }
const std::string* Value::as_string() const { return std::get_if<std::string>(&data_); }
const ObjectPath* Value::as_object_path() const { return std::get_if<ObjectPath>(&data_); }
const Bytes* Value::as_bytes() const { return std::get_if<Bytes>(&data_); }
const Value::Array* Value::as_array() const { return std::get_if<Array>(&data_); }
const Value::Dict* Value::as_dict() const { return std::get_if<Dict>(&data_); }
const Value::Struct* Value::as_struct() const { return std::get_if<Struct>(&data_); }

const Value* Value::as_variant() const {
    const Variant* v = std::get_if<Variant>(&data_);
    // Returns a pointer into this Value, valid only while it is neither changed nor destroyed.
    return v != nullptr && v->boxed.size() == 1 ? &v->boxed.front() : nullptr;
}

std::optional<std::vector<std::string>> Value::as_strings() const {
    const Array* array = as_array();
    if (array == nullptr || array->element_signature != "s") return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->items.size());
    // Arrays with element type "s" hold only string items, so the dereference always succeeds.
    for (const Value& item : array->items) out.push_back(*item.as_string());
    return out;
}

std::optional<std::vector<ObjectPath>> Value::as_object_paths() const {
    const Array* array = as_array();
    if (array == nullptr || array->element_signature != "o") return std::nullopt;
    std::vector<ObjectPath> out;
    out.reserve(array->items.size());
    for (const Value& item : array->items) out.push_back(*item.as_object_path());
    return out;
}

std::optional<PropertyMap> Value::as_property_map() const {
    const Dict* dict = as_dict();
    if (dict == nullptr || dict->key_signature != "s" || dict->value_signature != "v") return std::nullopt;
    PropertyMap out;
    for (const DictEntry& entry : dict->entries) {
        const Value* inner = entry.value.as_variant();
        // Entries without exactly one boxed value are skipped, and with duplicate keys
        // insert_or_assign keeps the later entry.
        if (inner != nullptr) out.insert_or_assign(*entry.key.as_string(), *inner);
    }
    return out;
}

std::optional<U16ValueMap> Value::as_u16_value_map() const {
    const Dict* dict = as_dict();
    if (dict == nullptr || dict->key_signature != "q" || dict->value_signature != "v") return std::nullopt;
    U16ValueMap out;
    for (const DictEntry& entry : dict->entries) {
        const Value* inner = entry.value.as_variant();
        if (inner != nullptr) out.insert_or_assign(*entry.key.as_uint16(), *inner);
    }
    return out;
}

std::optional<InterfaceMap> Value::as_interface_map() const {
    const Dict* dict = as_dict();
    if (dict == nullptr || dict->key_signature != "s" || dict->value_signature != "a{sv}") return std::nullopt;
    InterfaceMap out;
    for (const DictEntry& entry : dict->entries) {
        // A value signature of "a{sv}" means the entry is a dict that as_property_map accepts, so
        // the dereference has a value.
        out.insert_or_assign(*entry.key.as_string(), *entry.value.as_property_map());
    }
    return out;
}

std::optional<ManagedObjects> Value::as_managed_objects() const {
    const Dict* dict = as_dict();
    if (dict == nullptr || dict->key_signature != "o" || dict->value_signature != "a{sa{sv}}") return std::nullopt;
    ManagedObjects out;
    for (const DictEntry& entry : dict->entries) {
        // The same rule applies one level up: "a{sa{sv}}" values always convert through
        // as_interface_map.
        out.insert_or_assign(*entry.key.as_object_path(), *entry.value.as_interface_map());
    }
    return out;
}

bool operator==(const Value& a, const Value& b) {
    // Differing alternatives are unequal even when they print the same, for example int32(1) and
    // uint32(1).
    if (a.data_.index() != b.data_.index()) return false;
    return std::visit(
        [&b](const auto& left) -> bool {
            using T = std::decay_t<decltype(left)>;
            // The index check above guarantees that b holds the same alternative T.
            const T& right = std::get<T>(b.data_);
            if constexpr (std::is_same_v<T, Value::Array>) {
                return left.element_signature == right.element_signature && left.items == right.items;
            } else if constexpr (std::is_same_v<T, Value::Dict>) {
                return left.key_signature == right.key_signature && left.value_signature == right.value_signature &&
                       left.entries == right.entries;
            } else if constexpr (std::is_same_v<T, Value::Struct>) {
                return left.fields == right.fields;
            } else if constexpr (std::is_same_v<T, Value::Variant>) {
                return left.boxed == right.boxed;
            } else if constexpr (std::is_same_v<T, Value::Unsupported>) {
                return left.signature == right.signature;
            } else {
                // Scalars, strings, object paths, signatures and Bytes compare with their own ==.
                return left == right;
            }
        },
        a.data_);
}

std::string to_string(const Value& value) {
    // Gives a readable form for logs: variant(int32(5)) gives "<5>", and a{sv} holding "a" mapped
    // to it gives "{'a': <5>}".
    return std::visit(Overloaded{
                          [](std::uint8_t v) { return fmt::format("byte {}", v); },
                          [](bool v) -> std::string { return v ? "true" : "false"; },
                          [](double v) { return fmt::format("{}", v); },
                          [](const std::string& v) { return fmt::format("'{}'", v); },
                          [](const ObjectPath& v) { return fmt::format("objectpath '{}'", v.str()); },
                          [](const Signature& v) { return fmt::format("signature '{}'", v.text); },
                          [](const Bytes& v) { return fmt::format("bytes [{:02x}]", fmt::join(v, " ")); },
                          [](const Value::Array& a) {
                              std::vector<std::string> items;
                              for (const Value& item : a.items) items.push_back(to_string(item));
                              return fmt::format("[{}]", fmt::join(items, ", "));
                          },
                          [](const Value::Dict& d) {
                              std::vector<std::string> items;
                              for (const DictEntry& e : d.entries) {
                                  items.push_back(to_string(e.key) + ": " + to_string(e.value));
                              }
                              return fmt::format("{{{}}}", fmt::join(items, ", "));
                          },
                          [](const Value::Struct& s) {
                              std::vector<std::string> items;
                              for (const Value& field : s.fields) items.push_back(to_string(field));
                              return fmt::format("({})", fmt::join(items, ", "));
                          },
                          [](const Value::Variant& v) {
                              // An empty variant prints as "<>" instead of failing.
                              return v.boxed.empty() ? std::string("<>") : "<" + to_string(v.boxed.front()) + ">";
                          },
                          [](const Value::Unsupported& u) { return fmt::format("<unsupported {}>", u.signature); },
                          [](auto v) { return fmt::format("{}", v); },
                      },
                      value.storage());
}

}  // namespace quelt::dbus
