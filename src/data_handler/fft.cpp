#include "data_handler/fft.h"

#include <cmath>
#include <complex>
#include <cstddef>

#include <unsupported/Eigen/FFT>

namespace quelt::data_handler {

FftData calculate_fft_data(std::span<const double> data, double fs) {
    const std::size_t n = data.size();
    FftData result;
    if (n == 0) return result;

    const double df = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    const std::size_t half = n / 2;

    std::vector<std::complex<double>> signal(n);
    for (std::size_t k = 0; k < n; ++k) signal[k] = {data[k], 0.0};
    std::vector<std::complex<double>> spectrum;
    if (n == 1) {
        // A one-point transform is the identity; the library's plan for a
        // length of one dereferences an empty scratch buffer.
        spectrum = signal;
    } else {
        Eigen::FFT<double> fft;  // one plan per call, dropped on return
        fft.fwd(spectrum, signal);
    }

    const double divisor = fs * 0.5;
    for (std::size_t k = 0; k < n; ++k) {
        const double kd = static_cast<double>(k);
        const double freq = k < half ? kd * df : (kd - static_cast<double>(n)) * df;
        if (freq > 0.0 && freq < FFT_MAX_FREQ_HZ) {
            result.frequencies.push_back(freq);
            result.amplitudes.push_back(std::hypot(spectrum[k].real(), spectrum[k].imag()) / divisor);
        }
    }
    return result;
}

}  // namespace quelt::data_handler
