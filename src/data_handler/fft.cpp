#include "data_handler/fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include <unsupported/Eigen/FFT>

#include "data_handler/bluestein.h"

namespace quelt::data_handler {

namespace {

// True when no prime factor of n exceeds `limit` (trial division: a few tens
// of steps, nothing beside a transform).
bool factors_within(std::size_t n, std::size_t limit) {
    for (std::size_t d = 2; d <= limit && n > 1; ++d)
        while (n % d == 0) n /= d;
    return n == 1;
}

}  // namespace

FftData calculate_fft_data(std::span<const double> data, double fs) {
    const std::size_t n = data.size();
    FftData result;
    if (n == 0) return result;

    const double df = 1.0 / ((1.0 / fs) * static_cast<double>(n));
    const std::size_t half = n / 2;

    // The input is real, so X[n-k] is the conjugate of X[k]: bins 0..n/2 give
    // every magnitude, and the library's real-input transform computes only
    // those (at about half the cost of a complex transform of n points).
    std::vector<std::complex<double>> spectrum(half + 1);
    if (n == 1) {
        // A one-point transform is the identity; the library's plan for a
        // length of one dereferences an empty scratch buffer.
        spectrum[0] = {data[0], 0.0};
    } else if (factors_within(n, FFT_MAX_DIRECT_PRIME_FACTOR)) {
        Eigen::FFT<double> fft;  // one plan per call, dropped on return
        fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        fft.fwd(spectrum.data(), data.data(), static_cast<Eigen::Index>(n));
    } else {
        // A large prime factor: the mixed-radix transform would take seconds
        // (65,537 samples, a prime, about half a minute).
        bluestein_real_dft(data, spectrum);
    }

    const double divisor = fs * 0.5;
    for (std::size_t k = 0; k < n; ++k) {
        const double kd = static_cast<double>(k);
        const double freq = k < half ? kd * df : (kd - static_cast<double>(n)) * df;
        if (freq > 0.0 && freq < FFT_MAX_FREQ_HZ) {
            const std::complex<double>& bin = spectrum[std::min(k, n - k)];
            result.frequencies.push_back(freq);
            result.amplitudes.push_back(std::hypot(bin.real(), bin.imag()) / divisor);
        }
    }
    return result;
}

}  // namespace quelt::data_handler
