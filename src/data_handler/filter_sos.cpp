#include "data_handler/filter_sos.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "data_handler/butterworth_zpk.h"

namespace quelt::data_handler::filter_sos {
namespace {

constexpr double kPi = std::numbers::pi;

// Rates and mains frequencies at which the notch uses its fixed quality.
constexpr std::array<double, 5> kFixedNotchRates = {250.0, 500.0, 1000.0, 2000.0, 4000.0};
constexpr std::array<double, 2> kMainsFrequencies = {50.0, 60.0};
constexpr double kFixedNotchQuality = 30.0;

FilterError error_text(std::string_view text) { return FilterError{std::string(text)}; }

// Edges as fractions of Nyquist, checked in the order the design reports
// them. Written as negated comparisons so that NaN edges are refused too.
FilterResult<std::vector<Sos>> design(std::uint32_t order, double fs, ButterworthType type,
                                      std::span<const double> edges) {
    std::array<double, 2> wn{};
    for (std::size_t i = 0; i < edges.size(); ++i) wn[i] = edges[i] / (fs / 2.0);
    const std::span<const double> w(wn.data(), edges.size());

    if (std::any_of(w.begin(), w.end(), [](double v) { return !(v > 0.0); }))
        return error_text(kEdgeNotPositiveText);
    if (w.size() > 1 && !(w[0] < w[1])) return error_text(kEdgesNotAscendingText);
    if (std::any_of(w.begin(), w.end(), [](double v) { return !(v < 1.0); }))
        return FilterError{fmt::format(fmt::runtime(kEdgeAboveNyquistFormat), fs, fs / 2.0)};
    if (order > kMaxOrder) return FilterError{fmt::format(fmt::runtime(kOrderTooLargeFormat), order, kMaxOrder)};

    auto sections = butterworth_sections(order, type, w);
    if (!sections || sections->empty()) return error_text(kDesignFailedText);
    return std::move(*sections);
}

bool is_one_of(double value, std::span<const double> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The delay-line state a constant unit input leaves in one section
// (direct form II transposed), given its steady-state output.
std::array<double, 2> unit_steady_state(const Sos& s) {
    const double y = (s.b0 + s.b1 + s.b2) / (s.a0 + s.a1 + s.a2);
    const double z1 = s.b2 - s.a2 * y;
    const double z0 = s.b1 - s.a1 * y + z1;
    return {z0, z1};
}

// Runs the cascade over `signal` in place, each section's state started at
// zi[k] scaled by `scale`.
void cascade_in_place(std::span<const Sos> sections, std::span<const std::array<double, 2>> zi, double scale,
                      std::span<double> signal) {
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const Sos& s = sections[k];
        double z0 = zi[k][0] * scale;
        double z1 = zi[k][1] * scale;
        for (double& v : signal) {
            const double x = v;
            const double y = s.b0 * x + z0;
            z0 = s.b1 * x - s.a1 * y + z1;
            z1 = s.b2 * x - s.a2 * y;
            v = y;
        }
    }
}

}  // namespace

FilterResult<std::vector<Sos>> low_pass(std::uint32_t order, double fs, double cutoff) {
    const double edges[] = {cutoff};
    return design(order, fs, ButterworthType::LowPass, edges);
}

FilterResult<std::vector<Sos>> high_pass(std::uint32_t order, double fs, double cutoff) {
    const double edges[] = {cutoff};
    return design(order, fs, ButterworthType::HighPass, edges);
}

FilterResult<std::vector<Sos>> band_pass(std::uint32_t order, double fs, double low, double high) {
    const double edges[] = {low, high};
    return design(order, fs, ButterworthType::BandPass, edges);
}

FilterResult<std::vector<Sos>> band_stop(std::uint32_t order, double fs, double low, double high) {
    const double edges[] = {low, high};
    return design(order, fs, ButterworthType::BandStop, edges);
}

std::vector<Sos> design_notch(double f0, double fs, double quality) {
    Sos s;
    if (is_one_of(fs, kFixedNotchRates) && is_one_of(f0, kMainsFrequencies)) {
        const double beta = std::tan(kPi * f0 / (kFixedNotchQuality * fs));
        const double g = 1.0 / (1.0 + beta);
        s.b0 = g;
        s.b1 = -2.0 * std::cos(2.0 * kPi * f0 / fs) * g;
        s.a2 = 2.0 * g - 1.0;
    } else {
        const double w0 = f0 * 2.0 * kPi / fs;
        const double alpha = std::sin(w0) / (2.0 * quality);
        s.b0 = 1.0 / (1.0 + alpha);
        s.b1 = -2.0 * std::cos(w0) / (1.0 + alpha);
        s.a2 = (1.0 - alpha) / (1.0 + alpha);
    }
    s.b2 = s.b0;
    s.a0 = 1.0;
    s.a1 = s.b1;
    return {s};
}

std::size_t zero_phase_padlen(std::span<const Sos> sections) noexcept {
    const auto zero_b2 = std::count_if(sections.begin(), sections.end(), [](const Sos& s) { return s.b2 == 0.0; });
    const auto zero_a2 = std::count_if(sections.begin(), sections.end(), [](const Sos& s) { return s.a2 == 0.0; });
    const std::size_t ntaps = 2 * sections.size() + 1 - static_cast<std::size_t>(std::min(zero_b2, zero_a2));
    return 3 * ntaps;
}

FilterResult<std::vector<double>> sosfiltfilt(std::span<const Sos> sections, std::span<const double> x) {
    const std::size_t n = x.size();
    const std::size_t edge = zero_phase_padlen(sections);
    if (n <= edge)
        return FilterError{fmt::format("signal length {} must be greater than {} for zero-phase filtering", n, edge)};

    // Odd extension: reflect `edge` samples through each end point.
    std::vector<double> ext(n + 2 * edge);
    for (std::size_t i = 0; i < edge; ++i) ext[i] = 2.0 * x[0] - x[edge - i];
    std::copy(x.begin(), x.end(), ext.begin() + static_cast<std::ptrdiff_t>(edge));
    for (std::size_t i = 0; i < edge; ++i) ext[edge + n + i] = 2.0 * x[n - 1] - x[n - 2 - i];

    // Steady state for a unit step, each section's scaled by the DC gain of
    // the sections before it.
    std::vector<std::array<double, 2>> zi(sections.size());
    double gain_before = 1.0;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const Sos& s = sections[k];
        const auto state = unit_steady_state(s);
        zi[k] = {gain_before * state[0], gain_before * state[1]};
        gain_before *= (s.b0 + s.b1 + s.b2) / (s.a0 + s.a1 + s.a2);
    }

    cascade_in_place(sections, zi, ext.front(), ext);
    std::reverse(ext.begin(), ext.end());
    cascade_in_place(sections, zi, ext.front(), ext);
    std::reverse(ext.begin(), ext.end());

    const auto first = ext.begin() + static_cast<std::ptrdiff_t>(edge);
    return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(n));
}

}  // namespace quelt::data_handler::filter_sos
