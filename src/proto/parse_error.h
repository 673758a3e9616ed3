#pragma once
// The error of one received frame. It goes nowhere but into the parser's log,
// so its only text form is the debug form, e.g. "UnknownProtoType(Ulk)",
// "InvalidModule(Quelt, 1, 0)", "DecodingError(DecodeError { ... })".
// A plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/enums.h"
#include "proto/json.h"
#include "proto/wire_codec.h"

namespace quelt::proto {

struct ParseError {
    enum class Kind : std::uint8_t {
        UnknownProtoType,          // (family)
        UnsupportedHeaderVersion,  // (family, version)
        UnsupportedPayloadVersion, // (family, byte)
        InvalidSourceModule,       // (family, byte)
        InvalidDestinationModule,  // (family, byte)
        InvalidModule,             // (family, source, destination)
        DecodingError,             // (decode error)
        JsonError,                 // (json error)
    };

    Kind kind;
    MsgType family = MsgType::Korvani;
    std::uint8_t first = 0;   // version, byte or source
    std::uint8_t second = 0;  // destination (InvalidModule)
    std::optional<WireDecodeError> decode_error;
    std::optional<::quelt::proto::JsonError> json_error;

    static ParseError unknown_proto_type(MsgType family);
    static ParseError unsupported_header_version(MsgType family, std::uint8_t version);
    static ParseError invalid_module(MsgType family, std::uint8_t source, std::uint8_t destination);
    static ParseError decoding(WireDecodeError error);

    std::string debug_string() const;
};

}  // namespace quelt::proto

template <>
struct fmt::formatter<quelt::proto::ParseError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const quelt::proto::ParseError& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error.debug_string(), ctx);
    }
};
