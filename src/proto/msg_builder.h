#pragma once
// Frame builder: wraps one protobuf envelope into a Quelt frame
//   "HLVN" 0x02 0x0B | length (u16 LE) | source APP | destination | config 0 |
//   payload | CRC-16/MODBUS of everything before it (u16 LE)
//
// BUILDER_CONFIG (builder_config()) is created on first use and never changes;
// build_frame keeps no state. Any number of threads may build frames at once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/enums.h"
#include "base/expected.h"

namespace quelt::proto {

using ::quelt::base::Expected;
using ::quelt::base::unexpected;

// Largest payload the 16-bit length field can carry.
constexpr std::size_t kMaxFramePayload = 0xFFFF;
// Source module of every frame this library builds (QueltModuleId APP).
constexpr std::uint8_t kFrameSourceApp = 2;

struct BuilderConfig {
    std::vector<std::uint8_t> header_prefix;
    MsgType builder_type;
    std::uint8_t header_version;
    std::uint8_t config_byte;
};

// The process's builder settings (Quelt); the first call logs them at debug level.
const BuilderConfig& builder_config();

// A payload too long for the frame's 16-bit length field. Callers that send
// frames report it inside their own send-failure text.
struct FrameError {
    std::size_t payload_length;
    std::string message() const;  // "payload of {} bytes exceeds the frame limit of 65535 bytes"
};

using Frame = std::vector<std::uint8_t>;

// One complete frame from APP to `destination` (a QueltModuleId value) carrying
// `payload`, or FrameError when the payload exceeds kMaxFramePayload.
Expected<Frame, FrameError> build_frame(std::span<const std::uint8_t> payload, std::uint8_t destination);

}  // namespace quelt::proto
