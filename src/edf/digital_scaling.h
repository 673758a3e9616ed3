#pragma once
// Conversion of physical values to the 16-bit digital samples of a data record.
//
// The arithmetic is fixed (division by the bit value, then subtraction of the
// offset, rounding half away from zero) so that every value maps to the same
// sample on every build. Immutable after construction; any thread.

#include <cmath>
#include <cstdint>
#include <span>

#include "edf/header.h"

namespace quelt::edf {

class DigitalScaling {
public:
    explicit DigitalScaling(const EdfSignalParam& signal) noexcept;

    // The digital value of physical value `x`: x / bitvalue - offset, rounded,
    // NaN as 0, limited to the signal's digital range.
    std::int32_t digital(double x) const noexcept {
        double v = std::round(x / bitvalue_ - offset_);
        if (v != v) v = 0.0;  // NaN
        if (v < digital_min_) v = digital_min_;
        if (v > digital_max_) v = digital_max_;
        return static_cast<std::int32_t>(v);
    }

    // Appends each value of `values` as 2 bytes, little-endian two's complement,
    // at `out` (2 * values.size() bytes).
    void encode(std::span<const double> values, char* out) const noexcept;

    double bitvalue() const noexcept { return bitvalue_; }
    double offset() const noexcept { return offset_; }

private:
    double bitvalue_;
    double offset_;
    double digital_min_;
    double digital_max_;
};

}  // namespace quelt::edf
