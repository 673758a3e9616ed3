/*
 * Picks the envelope type from a received frame's source and destination module bytes and decodes
 * the payload into it with the schema-driven wire decoder. parse_message sends each pair to one
 * instantiation of decode_envelope. That function either hands the filled envelope to a
 * ProtoMessage or logs the failure and wraps the decoder's error in a ParseError.
 */
#include "proto/quelt/msg_builder.h"

#include <string_view>

#include "log/log.h"
#include "proto/byte_format.h"
#include "proto/quelt/enums.h"
#include "proto/wire_codec.h"

namespace quelt::proto {
namespace {

constexpr std::string_view kQueltDecodeLogTarget = PARSE_MESSAGE_LOG_TARGET;
// Decoding failures are reported under the envelope decoder's own target.
constexpr std::string_view kDecodeTarget = "quelt_sdk::proto::enums";
constexpr std::string_view kTypeNamePrefix = "quelt_sdk::generated::quelt_proto::";

constexpr std::uint8_t kApp = to_code(QueltModuleId::APP);
constexpr std::uint8_t kBle = to_code(QueltModuleId::BLE);

template <class Envelope>
Expected<ProtoMessage, ParseError> decode_envelope(std::uint8_t source, std::uint8_t destination,
                                                   std::span<const std::uint8_t> payload) {
    // Decoded in place on the heap: an envelope is large, and moving it is not free.
    auto envelope = std::make_unique<Envelope>();
    auto failure = decode_message(Envelope::descriptor(), envelope.get(), payload);
    if (!failure) return ProtoMessage(std::move(envelope));
    // A frame to or from the BLE module gets a cap of zero bytes, so its payload bytes stay out of
    // this error record.
    const std::size_t shown = concerns_ble_module(source, destination) ? 0 : kLoggedBytesMax;
    QLOG_ERROR(kDecodeTarget, "Decoding error for type {}{}: {}", kTypeNamePrefix, Envelope::descriptor().name,
               capped_decimal_list(payload, shown));
    // The partly filled envelope is dropped with its unique_ptr; only the error's description and
    // field stack are kept.
    return unexpected(ParseError::decoding(std::move(*failure)));
}

}  // namespace

Expected<ProtoMessage, ParseError> parse_message(std::uint8_t source, std::uint8_t destination,
                                                 std::span<const std::uint8_t> payload) {
    QLOG_TRACE(kQueltDecodeLogTarget, "parse_message: {}, {}, {}", source, destination, decimal_list(payload));
    if (source == kApp) {
        if (destination == kBle) return decode_envelope<qp::AppBle>(source, destination, payload);
        if (destination == kApp) return unexpected(ParseError::invalid_module(MsgType::Quelt, source, destination));
        // Any destination other than BLE or APP lands here, so (APP, MCU) and (APP, 7) both decode
        // as AppMain.
        return decode_envelope<qp::AppMain>(source, destination, payload);
    }
    if (destination == kApp) {
        if (source == kBle) return decode_envelope<qp::BleApp>(source, destination, payload);
        // The same holds for any source other than BLE, such as (MCU, APP) = (0, 2). A pair with
        // no APP side, such as (BLE, MCU), falls through to InvalidModule below.
        return decode_envelope<qp::MainApp>(source, destination, payload);
    }
    return unexpected(ParseError::invalid_module(MsgType::Quelt, source, destination));
}

}  // namespace quelt::proto
