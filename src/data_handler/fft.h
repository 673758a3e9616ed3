#pragma once
// Amplitude spectrum of one signal, restricted to 0 < f < 80 Hz.
// Stateless; any thread. Any length is accepted, not only powers of two.

#include <span>
#include <vector>

namespace quelt::data_handler {

// Exclusive upper bound of the returned band.
inline constexpr double FFT_MAX_FREQ_HZ = 80.0;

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
