#pragma once
// Durations written the way the elapsed times of the discovery records read:
// the largest unit in which the value is at least one (s, ms, µs, ns), with the
// fraction of that unit written exactly and without trailing zeros, e.g.
// "1.25s", "830ms", "12.5µs", "0ns". Pure function, any thread.

#include <chrono>
#include <string>

namespace quelt::utils {

std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace quelt::utils
