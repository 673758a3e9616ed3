#pragma once
// Discrete Fourier transform of any length through Bluestein's algorithm
// (chirp-z): the DFT is rewritten as a circular convolution, and that
// convolution is computed with power-of-two transforms, so the cost is
// O(N log N) whatever the prime factors of N. A mixed-radix transform instead
// costs O(N * p) for a length whose largest prime factor is p, which for a
// prime length of 100,000 samples is tens of seconds.
//
// A pure function of its arguments: any thread, no state; the transform plan
// is made for each call and dropped on return.

#include <complex>
#include <span>

namespace quelt::data_handler {

// Bins 0 .. out.size()-1 of the forward, unnormalised DFT of the real samples
// x: X[k] = sum over n of x[n] * e^(-2*pi*i*k*n/N), N = x.size(). The other
// bins are the conjugates of these, so the half spectrum is all a caller can
// ask for: requires N >= 1 and out.size() <= N/2 + 1.
void bluestein_real_dft(std::span<const double> x, std::span<std::complex<double>> out);

}  // namespace quelt::data_handler
