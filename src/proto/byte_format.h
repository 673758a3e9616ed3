#pragma once
// Text forms of byte buffers for log records: bracketed, comma-separated lists
// of two-digit hexadecimal numbers ("[48, 4C, 56]") or of decimal byte values
// ("[8, 5, 26]"). Pure functions; any thread.
//
// The capped forms serve warn and error records, which reach the application's
// logging: they list at most `shown` bytes and then " …(+N bytes)" for the N
// bytes left out, so that a record never carries a whole large buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quelt::proto {

enum class HexCase { Upper, Lower };

// Most bytes a warn or error record lists of one buffer.
constexpr std::size_t kLoggedBytesMax = 64;

std::string hex_list(std::span<const std::uint8_t> bytes, HexCase hex_case);
std::string decimal_list(std::span<const std::uint8_t> bytes);

std::string capped_hex_list(std::span<const std::uint8_t> bytes, HexCase hex_case,
                            std::size_t shown = kLoggedBytesMax);
std::string capped_decimal_list(std::span<const std::uint8_t> bytes, std::size_t shown = kLoggedBytesMax);

}  // namespace quelt::proto
