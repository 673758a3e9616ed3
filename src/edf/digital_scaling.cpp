/*
 * Derives a signal's scaling from its physical and digital limits, and packs each value into two
 * little-endian bytes.
 */
#include "edf/digital_scaling.h"

namespace quelt::edf {

// Physical -1..1 over digital -32768..32767 gives bitvalue 2/65535 and offset 32767.5 - 32767 =
// 0.5.
DigitalScaling::DigitalScaling(const EdfSignalParam& signal) noexcept
    : bitvalue_((signal.physical_max - signal.physical_min) /
                static_cast<double>(std::int64_t{signal.digital_max} - signal.digital_min)),
      offset_(signal.physical_max / bitvalue_ - signal.digital_max),
      digital_min_(signal.digital_min),
      digital_max_(signal.digital_max) {}

void DigitalScaling::encode(std::span<const double> values, char* out) const noexcept {
    for (double x : values) {
        const auto sample = static_cast<std::uint16_t>(digital(x));
        *out++ = static_cast<char>(sample & 0xFF);
        *out++ = static_cast<char>(sample >> 8);
    }
}

}  // namespace quelt::edf
