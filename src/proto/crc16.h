#pragma once
// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR),
// the check of every frame. "123456789" gives 0x4B37. Pure; any thread.

#include <cstdint>
#include <span>

namespace quelt::proto {

// Long inputs use carry-less multiplication where the processor has it.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) noexcept;

// The same CRC without carry-less multiplication, the form other processors use.
std::uint16_t crc16_modbus_portable(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace quelt::proto
