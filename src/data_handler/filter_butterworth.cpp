/*
 * Computes the coefficients of the four closed-form Butterworth records and runs their direct-form
 * II recursions. design() turns fs and the half-power edges into a gain and feedback coefficients.
 * apply() advances the delay line by one sample, and filter_in_place and filter loop apply over a
 * span, so the record's state carries across calls. The band designs share band_terms and refuse
 * fu <= fl before any coefficient is computed.
 */
#include "data_handler/filter_butterworth.h"

#include <cmath>
#include <numbers>
#include <string>

namespace quelt::data_handler {
namespace {

constexpr double h = kButterworthH;

// Shared by the band designs: (c, t, den) of the band [fl, fu].
struct BandTerms {
    double c;
    double t;
    double den;
};

// den divides every band coefficient, so the recursion's leading feedback coefficient is 1; e.g.
// fs 250, fl 2, fu 45 gives t = tan(pi*43/250) ≈ 0.600, c ≈ 0.831/0.858 ≈ 0.969, den ≈ 0.36 +
// 0.849 + 1 ≈ 2.209.
BandTerms band_terms(double fs, double fl, double fu) {
    const double c = std::cos(std::numbers::pi * (fl + fu) / fs) / std::cos(std::numbers::pi * (fu - fl) / fs);
    const double t = std::tan(std::numbers::pi * (fu - fl) / fs);
    const double den = t * t + 2.0 * h * t + 1.0;
    return {c, t, den};
}

FilterError band_edge_error() { return FilterError{std::string(kBandEdgeErrorText)}; }

// The copy is filtered through filter_in_place, so filter() advances the same delay line a caller
// of filter_in_place would, while the input span stays untouched.
template <class Record>
std::vector<double> filter_copy(Record& record, std::span<const double> samples) {
    std::vector<double> out(samples.begin(), samples.end());
    record.filter_in_place(out);
    return out;
}

}  // namespace

// ---- second order ----------------------------------------------------------

LowPassFilter LowPassFilter::design(double fs, double fl) noexcept {
    const double t = std::tan(std::numbers::pi * fl / fs);
    const double den = t * t + 2.0 * h * t + 1.0;
    LowPassFilter f;
    f.a = t * t / den;
    f.d1 = 2.0 * (1.0 - t * t) / den;
    f.d2 = -(t * t - 2.0 * h * t + 1.0) / den;
    return f;
}

double LowPassFilter::apply(double x) noexcept {
    // Feedback first, then numerator taps 1, 2, 1 over the delay line; the shifts must follow the
    // output so the next call sees this sample's w0 as w1.
    w0 = d1 * w1 + d2 * w2 + x;
    const double y = a * (w0 + 2.0 * w1 + w2);
    w2 = w1;
    w1 = w0;
    return y;
}

void LowPassFilter::filter_in_place(std::span<double> samples) noexcept {
    for (double& x : samples) x = apply(x);
}

std::vector<double> LowPassFilter::filter(std::span<const double> samples) {
    return filter_copy(*this, samples);
}

HighPassFilter HighPassFilter::design(double fs, double fu) noexcept {
    const double t = std::tan(std::numbers::pi * fu / fs);
    const double den = t * t + 2.0 * h * t + 1.0;
    HighPassFilter f;
    f.a = 1.0 / den;
    f.d1 = 2.0 * (1.0 - t * t) / den;
    f.d2 = -(t * t - 2.0 * h * t + 1.0) / den;
    return f;
}

double HighPassFilter::apply(double x) noexcept {
    w0 = d1 * w1 + d2 * w2 + x;
    // Numerator taps 1, -2, 1 put a zero at DC, so a constant input settles to 0.
    const double y = a * (w0 - 2.0 * w1 + w2);
    w2 = w1;
    w1 = w0;
    return y;
}

void HighPassFilter::filter_in_place(std::span<double> samples) noexcept {
    for (double& x : samples) x = apply(x);
}

std::vector<double> HighPassFilter::filter(std::span<const double> samples) {
    return filter_copy(*this, samples);
}

// ---- fourth order ----------------------------------------------------------

FilterResult<BandPassFilter> BandPassFilter::design(double fs, double fl, double fu) {
    // The refusal returns before band_terms runs, so no record exists for equal or reversed edges.
    if (fu <= fl) return band_edge_error();
    const auto [c, t, den] = band_terms(fs, fl, fu);
    BandPassFilter f;
    f.a = t * t / den;
    f.d1 = 4.0 * c * (1.0 + h * t) / den;
    f.d2 = 2.0 * (t * t - 2.0 * c * c - 1.0) / den;
    f.d3 = 4.0 * c * (1.0 - h * t) / den;
    f.d4 = -(t * t - 2.0 * h * t + 1.0) / den;
    return f;
}

double BandPassFilter::apply(double x) noexcept {
    w0 = d1 * w1 + d2 * w2 + d3 * w3 + d4 * w4 + x;
    // Numerator taps 1, 0, -2, 0, 1 put zeros at DC and at fs/2.
    const double y = a * (w0 - 2.0 * w2 + w4);
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = w0;
    return y;
}

void BandPassFilter::filter_in_place(std::span<double> samples) noexcept {
    for (double& x : samples) x = apply(x);
}

std::vector<double> BandPassFilter::filter(std::span<const double> samples) {
    return filter_copy(*this, samples);
}

FilterResult<BandStopFilter> BandStopFilter::design(double fs, double fl, double fu) {
    if (fu <= fl) return band_edge_error();
    const auto [c, t, den] = band_terms(fs, fl, fu);
    BandStopFilter f;
    f.a = 1.0 / den;
    f.d1 = 4.0 * c * (1.0 + h * t) / den;
    f.d2 = 2.0 * (t * t - 2.0 * c * c - 1.0) / den;
    f.d3 = 4.0 * c * (1.0 - h * t) / den;
    f.d4 = -(t * t - 2.0 * h * t + 1.0) / den;
    // The numerator taps 1, -r, s, -r, 1 are the square of 1 - 2c z^-1 + z^-2, so the zeros sit
    // where the cosine of the normalized frequency equals c, the band centre.
    f.r = 4.0 * c;
    f.s = 4.0 * c * c + 2.0;
    return f;
}

double BandStopFilter::apply(double x) noexcept {
    w0 = d1 * w1 + d2 * w2 + d3 * w3 + d4 * w4 + x;
    const double y = a * (w0 - r * w1 + s * w2 - r * w3 + w4);
    w4 = w3;
    w3 = w2;
    w2 = w1;
    w1 = w0;
    return y;
}

void BandStopFilter::filter_in_place(std::span<double> samples) noexcept {
    for (double& x : samples) x = apply(x);
}

std::vector<double> BandStopFilter::filter(std::span<const double> samples) {
    return filter_copy(*this, samples);
}

std::vector<double> BandStopFilter::filter_f32(std::span<const float> samples) {
    // Every float is widened into the double buffer before any step, so the result equals filter()
    // on the widened values.
    std::vector<double> out(samples.begin(), samples.end());
    filter_in_place(out);
    return out;
}

}  // namespace quelt::data_handler
