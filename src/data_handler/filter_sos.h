#pragma once
// Second-order-section filters: Butterworth designers, the mains notch and
// zero-phase (forward-backward) filtering.
//
// Everything here is a pure function of its arguments: any thread, no state.
// Zero-phase filtering never changes the sections it is given; it runs its own
// delay lines, started from the cascade's steady state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "data_handler/filter_result.h"
#include "data_handler/sos.h"

namespace quelt::data_handler::filter_sos {

// Error texts of the designers. The fs/2 text takes (fs, fs/2).
inline constexpr std::string_view kEdgeNotPositiveText = "filter critical frequencies must be greater than 0";
inline constexpr std::string_view kEdgeAboveNyquistFormat =
    "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs={} -> fs/2={})";
inline constexpr std::string_view kEdgesNotAscendingText = "Wn[0] must be less than Wn[1]";
inline constexpr std::string_view kDesignFailedText = "Failed to design filter";
// Takes (order, kMaxOrder).
inline constexpr std::string_view kOrderTooLargeFormat = "filter order {} too large (max {})";

// Highest order the designers accept. Every bank uses order 4; beyond a few
// tens a Butterworth cascade is numerically meaningless in double precision
// (poles crowd the unit circle, and the bilinear gain products leave the
// double range near order 256 for band designs), while the design's pole
// pairing grows quadratically and runs with the caller's interpreter lock held.
inline constexpr std::uint32_t kMaxOrder = 64;

// Digital Butterworth designs of the given order for sample rate fs (Hz), as
// sections: ceil(order/2) for low/high-pass, `order` for band-pass/-stop.
// Edges must satisfy 0 < edge < fs/2 and low < high, else the texts above; an
// order of 0 yields no sections and is refused with kDesignFailedText, an
// order above kMaxOrder with kOrderTooLargeFormat, before anything is allocated.
FilterResult<std::vector<Sos>> low_pass(std::uint32_t order, double fs, double cutoff);
FilterResult<std::vector<Sos>> high_pass(std::uint32_t order, double fs, double cutoff);
FilterResult<std::vector<Sos>> band_pass(std::uint32_t order, double fs, double low, double high);
FilterResult<std::vector<Sos>> band_stop(std::uint32_t order, double fs, double low, double high);

// One notch section removing f0 (Hz) at rate fs with quality factor `quality`.
// At the mains frequencies 50/60 Hz and the rates 250/500/1000/2000/4000 Hz
// (exact values) the quality is fixed at 30 whatever is given. No checks:
// fs == 0 or quality == 0 give non-finite coefficients.
std::vector<Sos> design_notch(double f0, double fs, double quality);

// Samples of odd extension at each end: 3 * (2m + 1 - min(#b2==0, #a2==0)).
// A signal must be longer than this to be filtered zero-phase.
std::size_t zero_phase_padlen(std::span<const Sos> sections) noexcept;

// Zero-phase filtering of x through the cascade (forward, then backward),
// with odd extension and steady-state initial conditions. Refuses a signal of
// zero_phase_padlen() samples or fewer with
// "signal length {} must be greater than {} for zero-phase filtering".
FilterResult<std::vector<double>> sosfiltfilt(std::span<const Sos> sections, std::span<const double> x);

}  // namespace quelt::data_handler::filter_sos
