#pragma once
// Text forms of byte buffers for log records: bracketed, comma-separated lists
// of two-digit hexadecimal numbers ("[48, 4C, 56]") or of decimal byte values
// ("[8, 5, 26]"). Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>

namespace quelt::proto {

enum class HexCase { Upper, Lower };

std::string hex_list(std::span<const std::uint8_t> bytes, HexCase hex_case);
std::string decimal_list(std::span<const std::uint8_t> bytes);

}  // namespace quelt::proto
