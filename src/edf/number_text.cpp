/*
 * Renders numbers as text for EDF+ fields, always in positional notation through std::to_chars,
 * and converts seconds to 100-ns units. Non-finite values are caught before to_chars and get fixed
 * words. trimmed_fixed strips trailing zeros and the point, and both time renderings are built on
 * it.
 */
#include "edf/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quelt::edf {
namespace {

// One second is 10,000,000 units of 100 ns.
constexpr double kUnitsPerSecond = 10'000'000.0;
// Large enough for any double in positional notation (up to 309 integer digits
// plus the shortest fraction of a tiny value).
constexpr std::size_t kMaxFixedChars = 1100;

// A negative precision asks for the shortest text that reads back as the same value. A failed
// conversion (buffer too small) gives an empty string.
std::string to_chars_text(double value, std::chars_format format, int precision = -1) {
    char buffer[kMaxFixedChars];
    std::to_chars_result result = precision < 0
                                      ? std::to_chars(buffer, buffer + sizeof buffer, value, format)
                                      : std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (result.ec != std::errc{}) return {};
    return std::string(buffer, result.ptr);
}

std::string non_finite_text(double value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string shortest_decimal(double value) {
    if (!std::isfinite(value)) return non_finite_text(value);
    return to_chars_text(value, std::chars_format::fixed);
}

std::string shortest_decimal(std::int64_t value) {
    // 24 bytes hold the 20 characters of the most negative int64, "-9223372036854775808".
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string trimmed_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite_text(value);
    std::string text = to_chars_text(value, std::chars_format::fixed, decimals);
    // Trimming only after a point keeps the zeros of whole numbers, e.g. (500.0, 0) stays "500".
    // Example: (2.0, 7) gives "2.0000000", then "2.", then "2".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        while (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

std::string tal_seconds(std::int64_t units) {
    // Seven decimals is the resolution of one unit: 120480000 / 1e7 = 12.048 gives "12.0480000",
    // trimmed to "12.048".
    return trimmed_fixed(static_cast<double>(units) / kUnitsPerSecond, 7);
}

std::string record_start_seconds(double seconds) {
    // The bound 9.2e18 stays below 2^63, so the cast to int64 is defined. 12.0 gives "12"; 12.5
    // falls through to "12.500000", trimmed to "12.5".
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) &&
        std::fabs(seconds) < 9.2e18) {
        return shortest_decimal(static_cast<std::int64_t>(seconds));
    }
    return trimmed_fixed(seconds, 6);
}

std::int64_t seconds_to_units(double seconds) {
    // std::round rounds halves away from zero: 1.5 units gives 2, and -1.5 gives -2.
    double units = std::round(seconds * kUnitsPerSecond);
    if (std::isnan(units)) return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // Infinities land in these two branches. -2^63 itself is exactly the int64 minimum and
    // converts directly.
    if (units >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (units < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(units);
}

}  // namespace quelt::edf
