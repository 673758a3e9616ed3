#include "data_handler/bluestein.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace quelt::data_handler {

namespace {

using Complex = std::complex<double>;

// w[m] = e^(-pi*i*m^2/N) for m in [0, N). The phase depends on m^2 only modulo
// 2N, so m^2 is reduced exactly in integers, step by step, and the angle handed
// to cos and sin stays within half a turn of zero. A floating-point phase
// pi*m*m/N would instead reach about pi*N for the last samples, and every
// doubling of N would cost the chirp another bit of its phase.
std::vector<Complex> make_chirp(std::size_t n) {
    std::vector<Complex> chirp(n);
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    const double n_real = static_cast<double>(n);
    std::uint64_t square = 0;  // m^2 mod 2N
    for (std::size_t m = 0; m < n; ++m) {
        // Residue taken in (-N, N]: the angle lies within [-pi, pi].
        const double residue = square <= n ? static_cast<double>(square)
                                           : static_cast<double>(square) - static_cast<double>(period);
        const double angle = std::numbers::pi * residue / n_real;
        chirp[m] = {std::cos(angle), -std::sin(angle)};
        // (m+1)^2 = m^2 + 2m + 1; both terms are below 2N, one subtraction reduces.
        square += 2 * static_cast<std::uint64_t>(m) + 1;
        if (square >= period) square -= period;
    }
    return chirp;
}

// k*m = (k^2 + m^2 - (k-m)^2) / 2 turns the DFT into
//   X[k] = w[k] * sum over m of (x[m] * w[m]) * conj(w[k-m]),
// a convolution of x*w with the taps conj(w[j]). Bins first .. first+count-1
// read the taps j = first-(N-1) .. first+count-1; a circular convolution of M
// points gives them exactly when those N + count - 1 taps do not wrap onto one
// another, so one pass over M points yields up to M - N + 1 bins. The
// transform of x*w serves every pass; each pass adds two more transforms.
struct Passes {
    std::size_t size;          // M, a power of two
    std::size_t bins_per_pass;
};

// M is picked among the powers of two from N + 1 up by the count of
// transforms times M log M. For 100,003 samples and half the spectrum, two
// passes over 131,072 points beat one over 262,144, whose buffers no longer
// stay in cache either; ties go to the smaller M.
Passes plan_passes(std::size_t n, std::size_t bins) {
    Passes best{};
    double best_cost = std::numeric_limits<double>::infinity();
    for (std::size_t size = std::bit_ceil(n + 1);; size *= 2) {
        const std::size_t per_pass = std::min(bins, size - n + 1);
        const std::size_t passes = (bins + per_pass - 1) / per_pass;
        const double cost = static_cast<double>(1 + 2 * passes) * static_cast<double>(size) *
                            static_cast<double>(std::bit_width(size));
        if (cost < best_cost) {
            best = {size, per_pass};
            best_cost = cost;
        }
        if (per_pass == bins) return best;  // a larger M only costs more
    }
}

// Bins 0 .. out.size()-1 of the DFT of x, out.size() <= x.size().
template <class Sample>
void chirp_z(std::span<const Sample> x, std::span<Complex> out) {
    const std::size_t n = x.size();
    const std::size_t bins = out.size();
    const std::vector<Complex> chirp = make_chirp(n);
    const auto [size, bins_per_pass] = plan_passes(n, bins);
    const auto length = static_cast<Eigen::Index>(size);
    // The inverse transform is taken as conj(F(conj(Y))) / M, so one forward
    // plan serves every transform; the 1/M (exact: M is a power of two) is
    // folded into the taps.
    const double scale = 1.0 / static_cast<double>(size);

    Eigen::FFT<double> fft;  // one plan per call, dropped on return
    std::vector<Complex> work(size);
    std::vector<Complex> taps(size);
    std::vector<Complex> chirped_spectrum(size);
    for (std::size_t m = 0; m < n; ++m) work[m] = x[m] * chirp[m];
    fft.fwd(chirped_spectrum.data(), work.data(), length);

    for (std::size_t first = 0; first < bins; first += bins_per_pass) {
        const std::size_t count = std::min(bins_per_pass, bins - first);
        // Tap j sits at (j - first) mod M: j >= first at the bottom of the
        // buffer, j < first at the top. w[-j] = w[j], and |j| < N.
        std::fill(taps.begin(), taps.end(), Complex{});
        for (std::size_t i = 0; i < count; ++i) taps[i] = std::conj(chirp[first + i]) * scale;
        for (std::size_t d = 1; d < n; ++d)
            taps[size - d] = std::conj(chirp[first >= d ? first - d : d - first]) * scale;
        fft.fwd(work.data(), taps.data(), length);
        for (std::size_t i = 0; i < size; ++i) work[i] = std::conj(chirped_spectrum[i] * work[i]);
        fft.fwd(taps.data(), work.data(), length);  // the conjugate of the convolution
        for (std::size_t i = 0; i < count; ++i) out[first + i] = chirp[first + i] * std::conj(taps[i]);
    }
}

}  // namespace

void bluestein_real_dft(std::span<const double> x, std::span<Complex> out) {
    const std::size_t n = x.size();
    if (n % 2 == 1) {
        chirp_z(x, out);
        return;
    }
    // An even length is transformed at half the length: the even and odd
    // samples, packed as the real and imaginary parts of N/2 points, give
    // Z = E + i*O, from which X[k] = E[k] + e^(-2*pi*i*k/N) * O[k] with
    // E[k] = (Z[k] + conj(Z[N/2-k])) / 2 and O[k] = (Z[k] - conj(Z[N/2-k])) / 2i.
    const std::size_t half = n / 2;
    std::vector<Complex> packed(half);
    for (std::size_t m = 0; m < half; ++m) packed[m] = {x[2 * m], x[2 * m + 1]};
    std::vector<Complex> z(half);
    chirp_z<Complex>(packed, z);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const Complex zk = z[k % half];  // Z has period N/2: Z[N/2] = Z[0]
        const Complex mirror = std::conj(z[(half - k) % half]);
        const Complex even = 0.5 * (zk + mirror);
        const Complex odd = Complex{0.0, -0.5} * (zk - mirror);
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        out[k] = even + Complex{std::cos(angle), -std::sin(angle)} * odd;
    }
}

}  // namespace quelt::data_handler
