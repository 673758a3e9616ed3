/*
 * Builds frames using a process-wide configuration made once from the Quelt header tables. Each
 * frame is the prefix, the little-endian length, the three module bytes when the header version is
 * 2, the payload and a little-endian CRC over everything before it.
 */
#include "proto/msg_builder.h"

#include <atomic>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "log/log.h"
#include "proto/byte_format.h"
#include "proto/crc16.h"

namespace quelt::proto {
namespace {

constexpr std::string_view kBuilderLogTarget = "quelt_sdk::proto::msg_builder";
constexpr MsgType kBuilderType = MsgType::Quelt;
constexpr std::uint8_t kVersionWithModules = 2;
constexpr std::uint8_t kConfigByte = 0;
constexpr std::size_t kCrcBytes = 2;

}  // namespace

const BuilderConfig& builder_config() {
    // Built under the initialisation guard and logged after it, so that a logging
    // sink that takes the interpreter lock never runs inside the guard.
    // Never destroyed: frames may be built while the process exits.
    static const BuilderConfig& config = base::no_destructor<BuilderConfig>(
        header_prefix(kBuilderType), kBuilderType, header_version(kBuilderType), kConfigByte);
    static std::atomic<bool> logged{false};
    // The plain load skips the exchange once logging is done; the exchange lets exactly one thread
    // log, and other threads may return before that record is written.
    if (!logged.load(std::memory_order_acquire) && !logged.exchange(true, std::memory_order_acq_rel)) {
        QLOG_DEBUG(kBuilderLogTarget, "BuilderType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}",
                   config.builder_type, static_cast<unsigned>(config.builder_type), config.header_version,
                   hex_list(config.header_prefix, HexCase::Upper));
    }
    return config;
}

std::string FrameError::message() const {
    return fmt::format("payload of {} bytes exceeds the frame limit of {} bytes", payload_length, kMaxFramePayload);
}

Expected<Frame, FrameError> build_frame(std::span<const std::uint8_t> payload, std::uint8_t destination) {
    // The size check runs before builder_config, so an oversized payload neither creates nor logs
    // the configuration.
    if (payload.size() > kMaxFramePayload) return unexpected(FrameError{payload.size()});
    const BuilderConfig& config = builder_config();
    Frame frame;
    // Prefix, 2 length bytes, 3 module bytes, payload and 2 CRC bytes: with Quelt's 6-byte prefix,
    // a 10-byte payload makes a 23-byte frame.
    frame.reserve(config.header_prefix.size() + 2 + 3 + payload.size() + kCrcBytes);
    frame.insert(frame.end(), config.header_prefix.begin(), config.header_prefix.end());
    // Low byte first: a 300-byte payload (0x012C) writes 0x2C and then 0x01.
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    if (config.header_version == kVersionWithModules) {
        frame.push_back(kFrameSourceApp);
        frame.push_back(destination);
        frame.push_back(config.config_byte);
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The CRC covers the prefix, length, module bytes and payload, but not the CRC bytes
    // themselves.
    const std::uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

}  // namespace quelt::proto
