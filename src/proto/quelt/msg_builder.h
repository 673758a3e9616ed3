#pragma once
// The decoder of received Quelt payloads. The file is msg_builder, the name
// this module has in the package's layout and in its log target
// (PARSE_MESSAGE_LOG_TARGET), though it builds nothing: the command builders
// are in quelt_msg_builder.h.
//
// Decode-and-dispatch of received Quelt payloads: the frame's source and
// destination module bytes select the envelope, whose payload is decoded into a
// ProtoMessage. Stateless; any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/expected.h"
#include "proto/parse_error.h"
#include "proto/quelt/proto_message.h"

namespace quelt::proto {

using ::quelt::base::Expected;
using ::quelt::base::unexpected;

// Target of parse_message's trace record of every payload.
inline constexpr std::string_view PARSE_MESSAGE_LOG_TARGET = "quelt_sdk::proto::quelt::msg_builder";

// (APP, BLE) AppBle; (APP, other than APP) AppMain; (BLE, APP) BleApp;
// (other than APP, APP) MainApp; anything else InvalidModule(Quelt, source,
// destination). A payload that does not decode gives DecodingError, after an
// error record naming the envelope type.
Expected<ProtoMessage, ParseError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                 std::span<const std::uint8_t> payload);

}  // namespace quelt::proto
