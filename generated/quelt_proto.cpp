/*
 * Defines the descriptor() functions that the schema header declares, by expanding the same two
 * tables with row macros that build descriptor data instead of members. Enumeration descriptors
 * are compile-time arrays. A message descriptor is built once, on the first call, by
 * make_message_desc; each of its rows carries a lambda that turns a message pointer into the
 * address of that field's member.
 */
#include "generated/quelt_proto.h"

namespace quelt::generated::quelt_proto {

namespace schema = ::quelt::proto::schema;

// #wire_name turns the identifier into text, so the name sent on the wire is exactly the C++
// constant's name: V(3, MVDD) gives EnumValue{3, "MVDD"}.
#define QUELT_PROTO_ENUM_VALUE(number, wire_name) schema::EnumValue{number, #wire_name},
// Both objects are static constexpr, so they exist before any call and the returned reference
// stays valid for the whole program.
#define QUELT_PROTO_ENUM_DESC(Name, values)                                  \
    const schema::EnumDesc& Name::descriptor() {                             \
        static constexpr schema::EnumValue kValues[] = {values};             \
        static constexpr schema::EnumDesc kDesc{#Name, kValues};             \
        return kDesc;                                                        \
    }
// Each E row of the table yields one descriptor() definition, for example EegMode::descriptor()
// listing its two values.
QUELT_PROTO_ENUMS(QUELT_PROTO_ENUM_DESC, QUELT_PROTO_ENUM_VALUE)
#undef QUELT_PROTO_ENUM_DESC
#undef QUELT_PROTO_ENUM_VALUE

#define QUELT_PROTO_FIELD_ROW(number, field_name, Kind, Type)                                   \
    schema::field<schema::FieldKind::Kind, Type, decltype(Self::field_name)>(                  \
        number, #field_name, [](void* m) -> void* { return &static_cast<Self*>(m)->field_name; }),
#define QUELT_PROTO_MESSAGE_DESC(Name, fields)                                                 \
    const schema::MessageDesc& Name::descriptor() {                                            \
        using Self = Name;                                                                     \
        static const schema::MessageDesc& desc = schema::make_message_desc<Name>(#Name, {fields}); \
        return desc;                                                                           \
    }
QUELT_PROTO_MESSAGES(QUELT_PROTO_MESSAGE_DESC, QUELT_PROTO_FIELD_ROW)
#undef QUELT_PROTO_MESSAGE_DESC
#undef QUELT_PROTO_FIELD_ROW

}  // namespace quelt::generated::quelt_proto
