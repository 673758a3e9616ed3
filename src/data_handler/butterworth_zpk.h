#pragma once
// Digital Butterworth design to second-order sections, by way of the analogue
// prototype's zeros and poles: prototype, frequency transformation, bilinear
// transform with pre-warped edges, then pairing of poles with their nearest
// zeros into sections (the poles closest to the unit circle go last, the
// overall gain into the first section). Internal to filter_sos, which checks
// the band edges first. Pure function; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data_handler/sos.h"

namespace quelt::data_handler {

enum class ButterworthType { LowPass, HighPass, BandPass, BandStop };

// wn: one edge (low/high-pass) or two ascending edges (band-pass/-stop), as
// fractions of the Nyquist rate, each strictly between 0 and 1.
// Empty when the design yields no sections (order 0) or its poles cannot be
// paired into real sections.
std::optional<std::vector<Sos>> butterworth_sections(std::uint32_t order, ButterworthType type,
                                                     std::span<const double> wn);

}  // namespace quelt::data_handler
