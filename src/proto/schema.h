#pragma once
// Run-time description of the protocol's message schema.
//
// Every message type of generated/quelt_proto.h carries a MessageDesc built from
// its row table: field numbers, names, JSON keys, kinds, the enumeration or
// message type of a field, and an accessor from a message to each member. The
// wire encoder, the wire decoder and the JSON renderer walk these descriptors,
// so a field exists in all three as soon as its row does.
//
// Member storage per kind: U32 std::uint32_t, Bool bool, Enum std::int32_t (any
// number, named or not), F32 float, String std::string, Bytes
// std::vector<std::uint8_t>, Message std::optional<the message type>.
//
// Descriptors are built on first use (thread-safe) and never destroyed; after
// that they are read-only and shared by all threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/no_destructor.h"

namespace quelt::proto::schema {

enum class FieldKind : std::uint8_t { U32, Bool, Enum, F32, String, Bytes, Message };

// Protocol-buffer wire types, named as in decode error texts.
enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) noexcept;

constexpr WireType wire_type_of(FieldKind kind) noexcept {
    switch (kind) {
        case FieldKind::U32:
        case FieldKind::Bool:
        case FieldKind::Enum:
            return WireType::Varint;
        case FieldKind::F32:
            return WireType::ThirtyTwoBit;
        case FieldKind::String:
        case FieldKind::Bytes:
        case FieldKind::Message:
            return WireType::LengthDelimited;
    }
    return WireType::Varint;
}

struct EnumValue {
    std::int32_t number;
    std::string_view name;  // wire name, also the JSON text
};

// Number 0 is the unset value of every enumeration and has no entry.
struct EnumDesc {
    std::string_view name;
    std::span<const EnumValue> values;

    const EnumValue* find(std::int32_t number) const noexcept;
};

struct MessageDesc;
using MessageDescFn = const MessageDesc& (*)();
using EnumDescFn = const EnumDesc& (*)();
using MemberFn = void* (*)(void* message);

struct FieldDesc {
    std::uint32_t number;
    std::string_view name;
    std::string json_key;  // lowerCamelCase of name
    FieldKind kind;
    MemberFn member;                // address of the member inside a message
    EnumDescFn enum_desc;           // Enum fields only
    MessageDescFn message_desc;     // Message fields only

    WireType wire_type() const noexcept { return wire_type_of(kind); }
};

struct MessageDesc {
    std::string_view name;
    std::vector<FieldDesc> fields;  // ascending field numbers
    // Operations on a std::optional of this message type, the storage of every
    // field whose type is this message.
    bool (*present)(const void* optional);
    const void* (*value)(const void* optional);  // null when absent
    void* (*emplace)(void* optional);            // the value, default-constructed when absent

    const FieldDesc* find(std::uint32_t number) const noexcept {
        // Most messages number their fields 1, 2, 3, ...: try the field's own place first.
        if (number - 1 < fields.size() && fields[number - 1].number == number) return &fields[number - 1];
        return find_sparse(number);
    }
    // The search behind find() for fields out of their place.
    const FieldDesc* find_sparse(std::uint32_t number) const noexcept;
};

// "band_40mhz" -> "band40mhz", "mag_soft_iron_a" -> "magSoftIronA".
std::string json_key_of(std::string_view field_name);

template <class T>
struct OptionalOps {
    static bool present(const void* optional) {
        return static_cast<const std::optional<T>*>(optional)->has_value();
    }
    static const void* value(const void* optional) {
        const auto& o = *static_cast<const std::optional<T>*>(optional);
        return o.has_value() ? &*o : nullptr;
    }
    static void* emplace(void* optional) {
        auto& o = *static_cast<std::optional<T>*>(optional);
        if (!o.has_value()) o.emplace();
        return &*o;
    }
};

template <FieldKind K, class Ref>
struct StorageOf;
template <class Ref> struct StorageOf<FieldKind::U32, Ref> { using type = std::uint32_t; };
template <class Ref> struct StorageOf<FieldKind::Bool, Ref> { using type = bool; };
template <class Ref> struct StorageOf<FieldKind::Enum, Ref> { using type = std::int32_t; };
template <class Ref> struct StorageOf<FieldKind::F32, Ref> { using type = float; };
template <class Ref> struct StorageOf<FieldKind::String, Ref> { using type = std::string; };
template <class Ref> struct StorageOf<FieldKind::Bytes, Ref> { using type = std::vector<std::uint8_t>; };
template <class Ref> struct StorageOf<FieldKind::Message, Ref> { using type = std::optional<Ref>; };

// One row of a message's descriptor; Member is the declared type of the member,
// checked against the kind so that a row cannot disagree with its struct.
template <FieldKind K, class Ref, class Member>
FieldDesc field(std::uint32_t number, std::string_view name, MemberFn member) {
    static_assert(std::is_same_v<Member, typename StorageOf<K, Ref>::type>,
                  "member type does not match the field kind");
    FieldDesc desc{number, name, json_key_of(name), K, member, nullptr, nullptr};
    if constexpr (K == FieldKind::Enum) desc.enum_desc = &Ref::descriptor;
    if constexpr (K == FieldKind::Message) desc.message_desc = &Ref::descriptor;
    return desc;
}

template <class T>
const MessageDesc& make_message_desc(std::string_view name, std::vector<FieldDesc> fields) {
    // Never destroyed: decoding may run on other threads while the process exits.
    return base::no_destructor<MessageDesc>(name, std::move(fields), &OptionalOps<T>::present,
                                            &OptionalOps<T>::value, &OptionalOps<T>::emplace);
}

}  // namespace quelt::proto::schema
