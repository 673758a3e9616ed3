/*
 * Encodes and decodes protocol-buffer wire bytes for any message by walking its MessageDesc,
 * reading and writing members through each field's accessor. Encoding sizes each embedded message
 * with encoded_length (through value_length) so that its length prefix can be written before
 * encode_message writes its body. For that to work, both must skip exactly the same default
 * values. Decoding runs one Decoder over a Reader that spans the whole payload. It merges known
 * fields, skips unknown ones, and on failure fills the caller's WireDecodeError with a description
 * and a stack of (message, field) pairs.
 */
#include "proto/wire_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace quelt::proto {
namespace {

using schema::FieldDesc;
using schema::FieldKind;
using schema::MessageDesc;
using schema::WireType;

// Ten 7-bit groups are needed for 64 bits, since nine groups give only 63.
constexpr std::size_t kMaxVarintBytes = 10;
// A key is the field number shifted left by 3, plus the wire type. Keys above 32 bits are refused,
// which caps tags at 536,870,911.
constexpr std::uint64_t kMaxKey = 0xFFFF'FFFFu;
constexpr unsigned kFixed32Bytes = 4;
constexpr unsigned kFixed64Bytes = 8;

// ---- encoding ---------------------------------------------------------------

std::size_t varint_length(std::uint64_t value) {
    // Counts 7-bit groups: 0 to 127 take one byte, 300 takes two, and 4,294,967,295 takes five.
    std::size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The low seven bits go first, and every byte but the last has the continuation bit set.
        // For example, 300 (0x12C) is written as 0xAC 0x02.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t key_of(const FieldDesc& field) {
    // Field 3 of kind String gives (3 << 3) | 2 = 26, which is the single byte 0x1A.
    return (std::uint64_t{field.number} << 3) | static_cast<std::uint64_t>(field.wire_type());
}

template <class T>
const T& member(const FieldDesc& field, const void* message) {
    // The accessor only computes an address; encoding reads, never writes.
    return *static_cast<const T*>(field.member(const_cast<void*>(message)));
}

// Negative enumeration numbers are written as their 64-bit sign extension.
std::uint64_t enum_wire_value(std::int32_t number) {
    // -1 becomes 0xFFFFFFFFFFFFFFFF, a ten-byte varint; a non-negative number is unchanged.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
}

// Length of the value part of a field, or nullopt when the field is at its default.
std::optional<std::size_t> value_length(const FieldDesc& field, const void* message) {
    // Each default test here mirrors the one in encode_message. If they differ, a sub-message's
    // length prefix no longer matches the body written after it.
    switch (field.kind) {
        case FieldKind::U32: {
            const auto v = member<std::uint32_t>(field, message);
            if (v == 0) return std::nullopt;
            return varint_length(v);
        }
        case FieldKind::Bool:
            if (!member<bool>(field, message)) return std::nullopt;
            return 1;
        case FieldKind::Enum: {
            const auto v = member<std::int32_t>(field, message);
            if (v == 0) return std::nullopt;
            return varint_length(enum_wire_value(v));
        }
        case FieldKind::F32:
            // -0.0f compares equal to 0.0f, so it is dropped as a default. A NaN is not equal to
            // 0.0f and is encoded.
            if (member<float>(field, message) == 0.0f) return std::nullopt;
            return kFixed32Bytes;
        case FieldKind::String: {
            const auto& s = member<std::string>(field, message);
            if (s.empty()) return std::nullopt;
            // The length prefix plus the content: a 200-byte string takes 2 + 200 bytes.
            return varint_length(s.size()) + s.size();
        }
        case FieldKind::Bytes: {
            const auto& b = member<std::vector<std::uint8_t>>(field, message);
            if (b.empty()) return std::nullopt;
            return varint_length(b.size()) + b.size();
        }
        case FieldKind::Message: {
            const MessageDesc& sub = field.message_desc();
            const void* value = sub.value(field.member(const_cast<void*>(message)));
            // Only an absent optional is left out. A present but empty sub-message has length 0
            // and still costs its one-byte 0x00 prefix, both here and in encode_message.
            if (value == nullptr) return std::nullopt;
            const std::size_t length = encoded_length(sub, value);
            return varint_length(length) + length;
        }
    }
    return std::nullopt;
}

// ---- decoding ---------------------------------------------------------------

struct Reader {
    const std::uint8_t* data;
    std::size_t size;  // the whole payload: embedded messages read against it, then check their end
    std::size_t pos = 0;

    std::size_t remaining() const { return size - pos; }
};

class Decoder {
public:
    // Keeps only a reference to the caller's error object, so the decoder must not outlive it.
    explicit Decoder(WireDecodeError& error) : error_(error) {}

    bool merge_fields_to_end(const MessageDesc& desc, void* message, Reader& r) {
        while (r.remaining() > 0) {
            std::uint32_t tag = 0;
            WireType wire_type{};
            if (!decode_key(r, tag, wire_type)) return false;
            if (!merge_field(desc, message, tag, wire_type, r, kDecodeRecursionLimit)) return false;
        }
        return true;
    }

private:
    // Stores the description and returns false. Enclosing frames then add their stack entries as
    // the false result travels up.
    [[gnu::cold, gnu::noinline]] bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    bool decode_varint(Reader& r, std::uint64_t& value) {
        // Keys, lengths of small fields and small numbers take one byte.
        if (r.pos < r.size && r.data[r.pos] < 0x80) {
            // A first byte below 0x80 is a whole varint. The long path also handles an empty
            // reader, and there it fails.
            value = r.data[r.pos++];
            return true;
        }
        return decode_long_varint(r, value);
    }

    bool decode_long_varint(Reader& r, std::uint64_t& value) {
        value = 0;
        // At most ten bytes are examined, fewer near the payload's end. Running out before a byte
        // without the continuation bit fails as "invalid varint", and pos moves only on success.
        const std::size_t available = std::min(kMaxVarintBytes, r.remaining());
        for (std::size_t count = 0; count < available; ++count) {
            const std::uint8_t byte = r.data[r.pos + count];
            value |= std::uint64_t{byte & 0x7Fu} << (7 * count);
            if (byte < 0x80) {
                // The tenth byte may only carry the 64th bit.
                if (count == kMaxVarintBytes - 1 && byte > 1) return fail("invalid varint");
                r.pos += count + 1;
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool decode_key(Reader& r, std::uint32_t& tag, WireType& wire_type) {
        // Field numbers up to 15 make one-byte keys: every key of this schema.
        if (r.pos < r.size) {
            const std::uint8_t byte = r.data[r.pos];
            // Accepts bytes 0x08 to 0x7F with wire type 0 to 5, for example 0x12 as tag 2,
            // LengthDelimited. A tag-0 byte such as 0x02 or a type-7 byte such as 0x0F goes to the
            // full path, which reports the error.
            if (byte < 0x80 && byte >= 0x08 && (byte & 0x07) <= static_cast<unsigned>(WireType::ThirtyTwoBit)) {
                ++r.pos;
                tag = byte >> 3;
                wire_type = static_cast<WireType>(byte & 0x07);
                return true;
            }
        }
        std::uint64_t key = 0;
        if (!decode_varint(r, key)) return false;
        if (key > kMaxKey) return fail(fmt::format("invalid key value: {}", key));
        const auto type = static_cast<unsigned>(key & 0x07);
        if (type > static_cast<unsigned>(WireType::ThirtyTwoBit)) {
            return fail(fmt::format("invalid wire type value: {}", type));
        }
        wire_type = static_cast<WireType>(type);
        tag = static_cast<std::uint32_t>(key >> 3);
        if (tag == 0) return fail("invalid tag value: 0");
        return true;
    }

    bool check_wire_type(WireType expected, WireType actual) {
        // A known field that arrives with another wire type is an error, not skipped. For example,
        // a U32 field sent LengthDelimited reports "invalid wire type: LengthDelimited (expected
        // Varint)".
        if (expected == actual) return true;
        return fail(fmt::format("invalid wire type: {} (expected {})", schema::wire_type_name(actual),
                                schema::wire_type_name(expected)));
    }

    bool read_length(Reader& r, std::size_t& length) {
        std::uint64_t value = 0;
        if (!decode_varint(r, value)) return false;
        // Bounded by the rest of the whole payload, not by an enclosing message's end. An overrun
        // of that end is caught after the sub-message loop.
        if (value > r.remaining()) return fail("buffer underflow");
        length = static_cast<std::size_t>(value);
        return true;
    }

    bool merge_field(const MessageDesc& desc, void* message, std::uint32_t tag, WireType wire_type, Reader& r,
                     int depth) {
        const FieldDesc* field = desc.find(tag);
        if (field == nullptr) return skip_field(wire_type, tag, r, depth);
        if (merge_known(*field, field->member(message), wire_type, r, depth)) return true;
        // Entries are pushed as the failure unwinds, so the innermost message comes first, e.g.
        // [(Inner, field), (Outer, field)]. A failure inside a skipped field adds no entry at its
        // own level.
        error_.stack.push_back({desc.name, field->name});
        return false;
    }

    bool merge_known(const FieldDesc& field, void* target, WireType wire_type, Reader& r, int depth) {
        if (!check_wire_type(field.wire_type(), wire_type)) return false;
        switch (field.kind) {
            case FieldKind::U32:
            case FieldKind::Bool:
            case FieldKind::Enum: {
                std::uint64_t value = 0;
                if (!decode_varint(r, value)) return false;
                // A later occurrence of the same scalar overwrites the earlier one. U32 keeps the
                // low 32 bits, so 2^32 + 5 reads as 5, and Bool is true for any non-zero value.
                // Enum reinterprets the low 32 bits as signed, so the ten-byte encoding of -1
                // reads back as -1.
                if (field.kind == FieldKind::U32) {
                    *static_cast<std::uint32_t*>(target) = static_cast<std::uint32_t>(value);
                } else if (field.kind == FieldKind::Bool) {
                    *static_cast<bool*>(target) = value != 0;
                } else {
                    *static_cast<std::int32_t*>(target) = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
                }
                return true;
            }
            case FieldKind::F32: {
                if (r.remaining() < kFixed32Bytes) return fail("buffer underflow");
                // Assembled little-endian byte by byte, so the result does not depend on the
                // host's byte order.
                const std::uint32_t bits = std::uint32_t{r.data[r.pos]} | (std::uint32_t{r.data[r.pos + 1]} << 8) |
                                           (std::uint32_t{r.data[r.pos + 2]} << 16) |
                                           (std::uint32_t{r.data[r.pos + 3]} << 24);
                float value;
                std::memcpy(&value, &bits, sizeof value);
                *static_cast<float*>(target) = value;
                r.pos += kFixed32Bytes;
                return true;
            }
            case FieldKind::String:
            case FieldKind::Bytes: {
                std::size_t length = 0;
                if (!read_length(r, length)) return false;
                const std::uint8_t* begin = r.data + r.pos;
                r.pos += length;
                // Strings and bytes replace any earlier value rather than append to it. Only
                // String content is checked for UTF-8.
                if (field.kind == FieldKind::Bytes) {
                    static_cast<std::vector<std::uint8_t>*>(target)->assign(begin, begin + length);
                    return true;
                }
                if (!base::is_valid_utf8({reinterpret_cast<const char*>(begin), length})) {
                    return fail("invalid string value: data is not UTF-8 encoded");
                }
                static_cast<std::string*>(target)->assign(reinterpret_cast<const char*>(begin), length);
                return true;
            }
            case FieldKind::Message: {
                // Checked before the length is read. Each nesting passes depth - 1, so no more
                // message levels than the starting allowance can be entered.
                if (depth == 0) return fail("recursion limit reached");
                std::size_t length = 0;
                if (!read_length(r, length)) return false;
                const std::size_t end = r.pos + length;
                const MessageDesc& sub = field.message_desc();
                // A field seen again merges into the value already there.
                void* value = sub.emplace(target);
                // Fields are read against the whole payload; one that runs past the
                // declared end is caught by the end check below.
                while (r.pos < end) {
                    std::uint32_t tag = 0;
                    WireType inner_type{};
                    if (!decode_key(r, tag, inner_type)) return false;
                    if (!merge_field(sub, value, tag, inner_type, r, depth - 1)) return false;
                }
                // A last inner field that ran past end leaves pos beyond it. For example, a 3-byte
                // sub-message whose string claims 5 bytes ends 4 bytes past end and fails here.
                if (r.pos != end) return fail("delimited length exceeded");
                return true;
            }
        }
        return false;
    }

    bool skip_field(WireType wire_type, std::uint32_t tag, Reader& r, int depth) {
        // The limit applies to every skipped field. So in a message entered at the last allowed
        // level, an unknown scalar fails, while known scalars there still decode.
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t length = 0;
        switch (wire_type) {
            case WireType::Varint: {
                std::uint64_t ignored = 0;
                if (!decode_varint(r, ignored)) return false;
                break;
            }
            case WireType::SixtyFourBit:
                length = kFixed64Bytes;
                break;
            case WireType::ThirtyTwoBit:
                length = kFixed32Bytes;
                break;
            case WireType::LengthDelimited:
                // The length is read as a 64-bit number and checked against the remaining bytes
                // below, so a huge length fails as "buffer underflow".
                if (!decode_varint(r, length)) return false;
                break;
            case WireType::StartGroup:
                // Skips nested fields until an EndGroup whose tag matches the opening tag. A group
                // nested inside recurses with one level less, and length stays 0, so there is no
                // further advance after the loop.
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    WireType inner_type{};
                    if (!decode_key(r, inner_tag, inner_type)) return false;
                    if (inner_type == WireType::EndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip_field(inner_type, inner_tag, r, depth - 1)) return false;
                }
                break;
            case WireType::EndGroup:
                return fail("unexpected end group tag");
        }
        // The Varint and group cases leave length at 0, having already consumed their bytes.
        if (length > r.remaining()) return fail("buffer underflow");
        r.pos += static_cast<std::size_t>(length);
        return true;
    }

    WireDecodeError& error_;
};

}  // namespace

std::string WireDecodeError::to_string() const {
    // Gives, for example, DecodeError { description: "buffer underflow", stack: [("Inner", "a"),
    // ("Outer", "b")] }. The doubled brace is fmt's escape for a literal brace.
    std::string text = fmt::format("DecodeError {{ description: \"{}\", stack: [", description);
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) text.append(", ");
        text.append(fmt::format("(\"{}\", \"{}\")", stack[i].message, stack[i].field));
    }
    text.append("] }");
    return text;
}

std::size_t encoded_length(const MessageDesc& desc, const void* message) {
    std::size_t total = 0;
    for (const FieldDesc& field : desc.fields) {
        // Absent and default-valued fields add nothing, so a message with every field at its
        // default has length 0.
        if (auto length = value_length(field, message)) total += varint_length(key_of(field)) + *length;
    }
    return total;
}

void encode_message(const MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out) {
    for (const FieldDesc& field : desc.fields) {
        switch (field.kind) {
            case FieldKind::U32: {
                const auto v = member<std::uint32_t>(field, message);
                if (v == 0) break;
                put_varint(out, key_of(field));
                put_varint(out, v);
                break;
            }
            case FieldKind::Bool:
                if (!member<bool>(field, message)) break;
                put_varint(out, key_of(field));
                out.push_back(1);
                break;
            case FieldKind::Enum: {
                const auto v = member<std::int32_t>(field, message);
                if (v == 0) break;
                put_varint(out, key_of(field));
                put_varint(out, enum_wire_value(v));
                break;
            }
            case FieldKind::F32: {
                const float v = member<float>(field, message);
                if (v == 0.0f) break;
                put_varint(out, key_of(field));
                std::uint32_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                for (unsigned i = 0; i < kFixed32Bytes; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
                break;
            }
            case FieldKind::String: {
                const auto& s = member<std::string>(field, message);
                if (s.empty()) break;
                put_varint(out, key_of(field));
                put_varint(out, s.size());
                out.insert(out.end(), s.begin(), s.end());
                break;
            }
            case FieldKind::Bytes: {
                const auto& b = member<std::vector<std::uint8_t>>(field, message);
                if (b.empty()) break;
                put_varint(out, key_of(field));
                put_varint(out, b.size());
                out.insert(out.end(), b.begin(), b.end());
                break;
            }
            case FieldKind::Message: {
                const MessageDesc& sub = field.message_desc();
                const void* value = sub.value(field.member(const_cast<void*>(message)));
                if (value == nullptr) break;
                put_varint(out, key_of(field));
                put_varint(out, encoded_length(sub, value));
                encode_message(sub, value, out);
                break;
            }
        }
    }
}

std::optional<WireDecodeError> decode_message(const MessageDesc& desc, void* message,
                                              std::span<const std::uint8_t> bytes) {
    WireDecodeError error;
    Decoder decoder(error);
    Reader reader{bytes.data(), bytes.size()};
    // Merges into message without clearing it first: fields already set stay unless the payload
    // sets them again. On failure the message is left partly filled. An empty payload succeeds and
    // changes nothing.
    if (decoder.merge_fields_to_end(desc, message, reader)) return std::nullopt;
    return error;
}

}  // namespace quelt::proto
