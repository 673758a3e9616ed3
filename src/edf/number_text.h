#pragma once
// Number renderings of EDF+ headers and annotation lists.
//
// Everything here is independent of the process locale (no grouping, always
// "." as decimal point) and never uses exponent notation, which EDF+ readers
// do not accept in header fields or time stamps. Pure functions, any thread.

#include <cstdint>
#include <string>

namespace quelt::edf {

// Shortest decimal text that reads back as `value`, in positional notation:
// 5000.0 -> "5000", -1.0 -> "-1", 0.16 -> "0.16". Non-finite values give "NaN",
// "inf" or "-inf" (header fields refuse them before this matters).
std::string shortest_decimal(double value);
std::string shortest_decimal(std::int64_t value);

// `value` with `decimals` digits after the point, then trailing "0" and then
// trailing "." removed: (1.5, 7) -> "1.5", (2.0, 7) -> "2", (0.0000001, 7) -> "0.0000001".
std::string trimmed_fixed(double value, int decimals);

// A time in 100-ns units as seconds for an annotation's onset or duration:
// 120480000 -> "12.048".
std::string tal_seconds(std::int64_t units);

// The start of a data record in seconds for its time-keeping annotation: a whole
// number as an integer ("12"), otherwise six decimals trimmed.
std::string record_start_seconds(double seconds);

// Seconds times 10,000,000, rounded half away from zero, saturated to the 64-bit
// range; NaN gives 0.
std::int64_t seconds_to_units(double seconds);

}  // namespace quelt::edf
