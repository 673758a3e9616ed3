/*
 * Builds the per-frame errors that the parser only logs, and renders them in the debug form. Each
 * factory sets the kind and fills the fields that kind reads: `first` and `second` carry a
 * version, byte, source or destination, and the optional members carry a decode or JSON error.
 * `debug_string` then chooses the text by kind, reading only those fields.
 */
#include "proto/parse_error.h"

#include <fmt/format.h>

namespace quelt::proto {

ParseError ParseError::unknown_proto_type(MsgType family) {
    return ParseError{Kind::UnknownProtoType, family};
}

ParseError ParseError::unsupported_header_version(MsgType family, std::uint8_t version) {
    return ParseError{Kind::UnsupportedHeaderVersion, family, version};
}

ParseError ParseError::invalid_module(MsgType family, std::uint8_t source, std::uint8_t destination) {
    return ParseError{Kind::InvalidModule, family, source, destination};
}

ParseError ParseError::decoding(WireDecodeError error) {
    // Only the kind is set here, so `family` keeps its default and `first` and `second` stay 0;
    // the DecodingError text never reads them.
    ParseError result{Kind::DecodingError};
    result.decode_error = std::move(error);
    return result;
}

std::string ParseError::debug_string() const {
    switch (kind) {
        case Kind::UnknownProtoType:
            return fmt::format("UnknownProtoType({})", family);
        case Kind::UnsupportedHeaderVersion:
            return fmt::format("UnsupportedHeaderVersion({}, {})", family, first);
        case Kind::UnsupportedPayloadVersion:
            return fmt::format("UnsupportedPayloadVersion({}, {})", family, first);
        case Kind::InvalidSourceModule:
            return fmt::format("InvalidSourceModule({}, {})", family, first);
        case Kind::InvalidDestinationModule:
            return fmt::format("InvalidDestinationModule({}, {})", family, first);
        case Kind::InvalidModule:
            // The source is in `first` and the destination in `second`, so invalid_module(Quelt,
            // 1, 0) prints "InvalidModule(Quelt, 1, 0)".
            return fmt::format("InvalidModule({}, {}, {})", family, first, second);
        case Kind::DecodingError:
            // Without a stored decode error this prints "DecodingError()", with empty parentheses.
            return fmt::format("DecodingError({})", decode_error ? decode_error->to_string() : std::string());
        case Kind::JsonError:
            return fmt::format("JsonError({})", json_error ? json_error->message() : std::string());
    }
    // Reached only when `kind` holds a value outside the enumerators; the result is then an empty
    // string.
    return {};
}

}  // namespace quelt::proto
