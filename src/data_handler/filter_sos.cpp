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

using State = std::array<double, 2>;  // z0, z1 of one section

// Runs M consecutive sections over n samples in place, sample by sample: each
// sample passes through all M sections before the next one enters, so the
// sections' recursions overlap in the processor instead of each section
// waiting on its own chain. Every section performs the same operations on the
// same inputs as one section at a time would, so results are bit-identical.
// Backward runs from the last sample to the first (the time-reversed pass,
// without reversing the buffer). `state` is read first and written back, so
// a signal can be run in pieces.
template <std::size_t M, bool Backward>
void cascade_block(const Sos* sections, State* state, double* data, std::size_t n) {
    double b0[M], b1[M], b2[M], a1[M], a2[M], z0[M], z1[M];
    for (std::size_t k = 0; k < M; ++k) {
        b0[k] = sections[k].b0;
        b1[k] = sections[k].b1;
        b2[k] = sections[k].b2;
        a1[k] = sections[k].a1;
        a2[k] = sections[k].a2;
        z0[k] = state[k][0];
        z1[k] = state[k][1];
    }
    for (std::size_t i = 0; i < n; ++i) {
        double& v = data[Backward ? n - 1 - i : i];
        double x = v;
        for (std::size_t k = 0; k < M; ++k) {
            const double y = b0[k] * x + z0[k];
            z0[k] = b1[k] * x - a1[k] * y + z1[k];
            z1[k] = b2[k] * x - a2[k] * y;
            x = y;
        }
        v = x;
    }
    for (std::size_t k = 0; k < M; ++k) state[k] = {z0[k], z1[k]};
}

// Sections are run in groups of up to kGroup, each group over all pieces of
// the signal (in order, or all reversed in reverse order) before the next.
constexpr std::size_t kGroup = 4;

template <bool Backward>
void cascade_pieces(std::span<const Sos> sections, std::span<State> state, std::span<const std::span<double>> pieces) {
    for (std::size_t first = 0; first < sections.size(); first += kGroup) {
        const Sos* s = sections.data() + first;
        State* z = state.data() + first;
        const std::size_t count = std::min(kGroup, sections.size() - first);
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const std::span<double> piece = pieces[Backward ? pieces.size() - 1 - p : p];
            switch (count) {
                case 1:
                    cascade_block<1, Backward>(s, z, piece.data(), piece.size());
                    break;
                case 2:
                    cascade_block<2, Backward>(s, z, piece.data(), piece.size());
                    break;
                case 3:
                    cascade_block<3, Backward>(s, z, piece.data(), piece.size());
                    break;
                default:
                    cascade_block<kGroup, Backward>(s, z, piece.data(), piece.size());
                    break;
            }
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

    // Odd extension by `edge` samples at each end, kept in two small pieces
    // beside the signal so that the only buffer of the signal's size is the
    // result itself.
    std::vector<double> head(edge);
    std::vector<double> tail(edge);
    for (std::size_t i = 0; i < edge; ++i) head[i] = 2.0 * x[0] - x[edge - i];
    for (std::size_t i = 0; i < edge; ++i) tail[i] = 2.0 * x[n - 1] - x[n - 2 - i];
    std::vector<double> out(x.begin(), x.end());

    // Steady state for a unit step, each section's scaled by the DC gain of
    // the sections before it.
    std::vector<State> zi(sections.size());
    double gain_before = 1.0;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const Sos& s = sections[k];
        const auto state = unit_steady_state(s);
        zi[k] = {gain_before * state[0], gain_before * state[1]};
        gain_before *= (s.b0 + s.b1 + s.b2) / (s.a0 + s.a1 + s.a2);
    }
    const auto scaled = [&](double scale) {
        std::vector<State> state(zi.size());
        for (std::size_t k = 0; k < zi.size(); ++k) state[k] = {zi[k][0] * scale, zi[k][1] * scale};
        return state;
    };

    // Forward over head, signal, tail, starting from the first extended sample.
    auto state = scaled(head.front());
    const std::span<double> forward[] = {head, out, tail};
    cascade_pieces<false>(sections, state, forward);
    // Backward from the last forward output. The head comes last in this pass
    // and its outputs are dropped, so it is not run.
    state = scaled(tail.back());
    const std::span<double> backward[] = {out, tail};
    cascade_pieces<true>(sections, state, backward);
    return out;
}

}  // namespace quelt::data_handler::filter_sos
