#include "data_handler/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

#include <unsupported/Eigen/FFT>

#include "signal_reference_data.h"

namespace {

using quelt::data_handler::calculate_fft_data;
using quelt::data_handler::FFT_MAX_DIRECT_PRIME_FACTOR;

TEST(Fft, MatchesNumpy) {
    for (const auto& c : signal_reference::kFftCases) {
        SCOPED_TRACE(testing::Message() << c.input.size() << " samples at " << c.fs);
        const auto r = calculate_fft_data(c.input, c.fs);
        ASSERT_EQ(r.frequencies, c.frequencies);  // same expression, same bits
        ASSERT_EQ(r.amplitudes.size(), c.amplitudes.size());
        for (std::size_t i = 0; i < c.amplitudes.size(); ++i)
            EXPECT_NEAR(r.amplitudes[i], c.amplitudes[i], 1e-12 * std::max(1.0, c.amplitudes[i])) << "bin " << i;
    }
}

TEST(Fft, BandIsOpenAtBothEnds) {
    struct Case {
        std::size_t n;
        double fs;
        std::size_t count;
        double first, last;
    };
    // N 250 at 250 Hz: 1..79 Hz. N 251: bins up to index 124 (123.5 Hz) are
    // positive; index 125 is negative. N 10 at 250 Hz: df 25, index 5 is -125.
    for (const Case c : {Case{250, 250, 79, 1.0, 79.0}, Case{500, 250, 159, 0.5, 79.5}, Case{10, 250, 3, 25.0, 75.0},
                         Case{3, 250, 0, 0, 0}, Case{1, 250, 0, 0, 0}, Case{0, 250, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.n << " samples at " << c.fs);
        const auto r = calculate_fft_data(std::vector<double>(c.n, 1.0), c.fs);
        ASSERT_EQ(r.frequencies.size(), c.count);
        ASSERT_EQ(r.amplitudes.size(), c.count);
        if (c.count == 0) continue;
        EXPECT_EQ(r.frequencies.front(), c.first);
        EXPECT_EQ(r.frequencies.back(), c.last);
        EXPECT_TRUE(std::is_sorted(r.frequencies.begin(), r.frequencies.end()));
    }
    // Odd N: the middle bin gets a negative frequency even when below 80 Hz
    // (N 5 at 100 Hz: df 20, bins 20 Hz only; index 2 would be 40 Hz).
    const auto odd = calculate_fft_data(std::vector<double>(5, 0.0), 100);
    EXPECT_EQ(odd.frequencies, std::vector<double>{20.0});
    // fs 0: every frequency is 0, nothing returned.
    EXPECT_TRUE(calculate_fft_data(std::vector<double>(16, 1.0), 0.0).frequencies.empty());
}

TEST(Fft, AmplitudeScalesWithHalfTheSampleRate) {
    // A sine of amplitude A on a bin reads A*N/fs; constant reads zero.
    const double a = 3.0;
    for (const auto& [n, fs] : {std::pair<std::size_t, double>{250, 250.0}, {500, 250.0}, {256, 512.0}}) {
        const double freq = 10.0;
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = 5.0 + a * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / fs);
        const auto r = calculate_fft_data(x, fs);
        // Every bin of the open band 0..80 Hz, the sine's among them: an empty result must not pass.
        const double df = fs / static_cast<double>(n);
        ASSERT_EQ(r.frequencies.size(), static_cast<std::size_t>(std::ceil(80.0 / df)) - 1);
        ASSERT_EQ(std::count(r.frequencies.begin(), r.frequencies.end(), freq), 1);
        for (std::size_t i = 0; i < r.frequencies.size(); ++i) {
            const double want = r.frequencies[i] == freq ? a * static_cast<double>(n) / fs : 0.0;
            EXPECT_NEAR(r.amplitudes[i], want, 1e-9) << r.frequencies[i] << " Hz, N " << n;
        }
    }
}

TEST(Fft, SmallPrimeFactorsKeepTheMixedRadixTransform) {
    // Lengths whose prime factors are all at most FFT_MAX_DIRECT_PRIME_FACTOR
    // give, bit for bit, what the library's transform gives; a length with a
    // larger factor goes the other way and is checked against numpy elsewhere.
    static_assert(FFT_MAX_DIRECT_PRIME_FACTOR == 23);
    const double fs = 100.0;  // every positive bin lies below 80 Hz
    for (const std::size_t n : {4, 9, 250, 256, 1000, 23 * 16, 23 * 23 * 23, 2 * 3 * 5 * 7 * 11 * 13}) {
        SCOPED_TRACE(testing::Message() << n << " samples");
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = 40.0 + 25.0 * std::sin(0.37 * static_cast<double>(i * i % 101));
        std::vector<std::complex<double>> bins(n / 2 + 1);
        Eigen::FFT<double> fft;
        fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        fft.fwd(bins.data(), x.data(), static_cast<Eigen::Index>(n));

        const auto r = calculate_fft_data(x, fs);
        ASSERT_EQ(r.amplitudes.size(), n / 2 - 1);  // bins 1 .. floor(N/2)-1
        for (std::size_t i = 0; i < r.amplitudes.size(); ++i) {
            const std::complex<double>& bin = bins[i + 1];
            ASSERT_EQ(r.amplitudes[i], std::hypot(bin.real(), bin.imag()) / (fs * 0.5)) << "bin " << i + 1;
        }
    }
}

}  // namespace
