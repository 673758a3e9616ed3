#pragma once
// Amplitude spectrum of one signal, restricted to 0 < f < 80 Hz.
// Stateless; any thread. Any length is accepted, not only powers of two.

#include <cstddef>
#include <span>
#include <vector>

namespace quelt::data_handler {

// Exclusive upper bound of the returned band.
inline constexpr double FFT_MAX_FREQ_HZ = 80.0;

// Largest prime factor a length may have to go to the library's mixed-radix
// transform, whose cost grows as N * p for a prime factor p. Lengths with a
// larger prime factor go through Bluestein's algorithm (data_handler/
// bluestein.h): O(N log N) at any length, but three or more power-of-two
// transforms of up to 3 N points. Up to this factor the mixed-radix
// transform is about as fast even for lengths made of it alone (23^3,
// 2 * 23^3), and several times faster for the usual lengths made of 2, 3 and 5,
// whose results stay exactly as they were.
inline constexpr std::size_t FFT_MAX_DIRECT_PRIME_FACTOR = 23;

struct FftData {
    std::vector<double> frequencies;  // ascending, hertz
    std::vector<double> amplitudes;   // same positions
};

// Forward, unnormalised DFT of the samples; amplitude |X[k]| / (fs / 2) at
// frequency k*df (k < N/2) or (k-N)*df, df = 1/((1/fs)*N). The divisor is half
// the sample rate, so a sine of amplitude A on a bin reads A*N/fs. No value is
// validated: fs == 0 returns nothing, a negative fs negative amplitudes.
FftData calculate_fft_data(std::span<const double> data, double fs);

}  // namespace quelt::data_handler
