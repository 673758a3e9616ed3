#pragma once
// Protocol-buffer (proto3) wire codec for the messages of the schema, driven by
// their descriptors (proto/schema.h).
//
// Encoding writes fields in ascending number order and leaves out defaults
// (0, false, 0.0 and -0.0, empty text or bytes, absent messages); it cannot fail.
// Decoding accepts any field order, skips unlisted fields (groups included),
// lets the last scalar win and merges repeated message fields; on the first
// failure it stops with a WireDecodeError whose stack names every known field
// the failure passed out through.
//
// Stateless; any number of threads may encode and decode at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "proto/schema.h"

namespace quelt::proto {

using ::quelt::base::Expected;
using ::quelt::base::unexpected;

// Nesting budget of a decode: the envelope's fields are read at this depth and
// every embedded message or skipped group is one level deeper.
constexpr int kDecodeRecursionLimit = 100;

struct WireDecodeError {
    struct FieldRef {
        std::string_view message;  // bare message name, e.g. "BleApp"
        std::string_view field;    // field name, e.g. "device_info"
        bool operator==(const FieldRef&) const = default;
    };

    std::string description;
    std::vector<FieldRef> stack;  // innermost first

    // Log form: DecodeError { description: "...", stack: [("DeviceInfo", "model"), ...] }
    std::string to_string() const;
};

std::size_t encoded_length(const schema::MessageDesc& desc, const void* message);
void encode_message(const schema::MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out);

// Decodes `bytes` (the whole payload) into `message`, which must start at its
// defaults. On failure `message` holds a partial value that callers drop.
std::optional<WireDecodeError> decode_message(const schema::MessageDesc& desc, void* message,
                                              std::span<const std::uint8_t> bytes);

template <class Msg>
std::vector<std::uint8_t> encode(const Msg& message) {
    std::vector<std::uint8_t> out;
    out.reserve(encoded_length(Msg::descriptor(), &message));
    encode_message(Msg::descriptor(), &message, out);
    return out;
}

template <class Msg>
Expected<Msg, WireDecodeError> decode(std::span<const std::uint8_t> bytes) {
    Msg message{};
    if (auto error = decode_message(Msg::descriptor(), &message, bytes)) return unexpected(std::move(*error));
    return message;
}

}  // namespace quelt::proto
