#include "data_handler/bluestein.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace {

using quelt::data_handler::bluestein_real_dft;
using Complex = std::complex<double>;

// An EEG-like signal: a DC offset under noise.
std::vector<double> offset_noise(std::size_t n) {
    std::mt19937_64 rng(n);
    std::normal_distribution<double> noise(0.0, 30.0);
    std::vector<double> x(n);
    for (double& v : x) v = 50.0 + noise(rng);
    return x;
}

std::vector<Complex> transform(const std::vector<double>& x, std::size_t bins) {
    std::vector<Complex> out(bins);
    bluestein_real_dft(x, out);
    return out;
}

// The measure of the spectrum tests: every bin within 1e-12 of the largest
// reference magnitude.
void expect_close(const std::vector<Complex>& got, const std::vector<Complex>& want) {
    ASSERT_EQ(got.size(), want.size());
    double largest = 0.0;
    for (const Complex& w : want) largest = std::max(largest, std::abs(w));
    double worst = 0.0;
    for (std::size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
    EXPECT_LE(worst, 1e-12 * largest) << "largest " << largest;
}

// The DFT summed directly in long double, each twiddle reduced exactly to k*m
// mod N: a reference that shares nothing with the algorithm under test.
std::vector<Complex> direct_dft(const std::vector<double>& x, std::size_t bins) {
    const std::size_t n = x.size();
    std::vector<std::complex<long double>> twiddle(n);
    for (std::size_t r = 0; r < n; ++r) {
        const long double angle = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>(r) /
                                  static_cast<long double>(n);
        twiddle[r] = {std::cos(angle), -std::sin(angle)};
    }
    std::vector<Complex> out(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        std::complex<long double> sum = 0.0L;
        for (std::size_t m = 0; m < n; ++m) sum += static_cast<long double>(x[m]) * twiddle[k * m % n];
        out[k] = {static_cast<double>(sum.real()), static_cast<double>(sum.imag())};
    }
    return out;
}

TEST(Bluestein, MatchesTheDirectSumAtSmallLengths) {
    // Odd lengths are transformed as they are, even ones packed at half the
    // length; primes, products of a large prime, and the shortest lengths.
    for (const std::size_t n : {1, 2, 3, 4, 5, 7, 29, 31, 58, 97, 251, 1009, 2018, 3 * 1009, 4099}) {
        SCOPED_TRACE(testing::Message() << n << " samples");
        const std::vector<double> x = offset_noise(n);
        const std::size_t half = n / 2 + 1;
        expect_close(transform(x, half), direct_dft(x, half));
        // Fewer bins than the half spectrum: a shorter convolution.
        const std::size_t few = std::min<std::size_t>(3, half);
        expect_close(transform(x, few), direct_dft(x, few));
    }
}

TEST(Bluestein, MatchesTheMixedRadixTransformAtLargeSmoothLengths) {
    // The library's transform is exact and fast at these lengths, so it can
    // check random data at sizes a direct sum cannot reach. 65,536 takes one
    // pass; 98,415 = 3^9 * 5 (odd) and 65,610 = 2 * 3^8 * 5 (even, 32,805
    // packed points) take two passes each, and the bins where one pass ends and
    // the next begins are checked with the rest.
    for (const std::size_t n : {65'536, 98'415, 65'610}) {
        SCOPED_TRACE(testing::Message() << n << " samples");
        const std::vector<double> x = offset_noise(n);
        std::vector<Complex> want(n / 2 + 1);
        Eigen::FFT<double> fft;
        fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        fft.fwd(want.data(), x.data(), static_cast<Eigen::Index>(n));
        expect_close(transform(x, want.size()), want);
    }
}

TEST(Bluestein, FindsCosinesOnTheirBinsAtLargePrimeLengths) {
    // A sum of cosines a * cos(2*pi*k*m/N + phi) on bins 0 < k < N/2 has the
    // spectrum a * N/2 * e^(i*phi) at each k and zero at every other bin. At
    // these lengths a chirp whose phase is not reduced exactly drifts by more
    // than the tolerance. 100,003 takes two passes of 131,072 points; at
    // 131,071 = 2^17 - 1 such a pass would hold two bins, and one pass of
    // 262,144 points is taken; 65,498 = 2 * 32,749 is packed at a prime half
    // length.
    for (const std::size_t n : {65'537, 100'003, 131'071, 65'498}) {
        SCOPED_TRACE(testing::Message() << n << " samples");
        std::mt19937_64 rng(n);
        std::uniform_int_distribution<std::size_t> bin(1, (n - 1) / 2 - 1);
        std::uniform_real_distribution<double> amplitude(1.0, 40.0);
        std::uniform_real_distribution<double> phase(-std::numbers::pi, std::numbers::pi);
        std::set<std::size_t> bins = {1, (n - 1) / 2 - 1};
        while (bins.size() < 16) bins.insert(bin(rng));

        std::vector<double> x(n, 0.0);
        std::vector<Complex> want(n / 2 + 1);
        for (const std::size_t k : bins) {
            const double a = amplitude(rng);
            const double phi = phase(rng);
            want[k] = std::polar(a * static_cast<double>(n) / 2.0, phi);
            for (std::size_t m = 0; m < n; ++m) {
                const double turns = static_cast<double>(k * m % n) / static_cast<double>(n);
                x[m] += a * std::cos(2.0 * std::numbers::pi * turns + phi);
            }
        }
        expect_close(transform(x, want.size()), want);
    }
}

}  // namespace
