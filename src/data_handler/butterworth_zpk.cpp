/*
 * Designs a digital Butterworth filter as second-order sections by moving zeros, poles and gain
 * through a chain of pure steps. butterworth_sections pre-warps the edges, takes the analogue
 * prototype's poles, reshapes them into a low-pass, high-pass, band-pass or band-stop, and maps
 * the result to the z-plane with the bilinear transform at the normalised rate of 2. to_sections
 * then pads zeros and poles to equal, even counts and reorders each set into conjugate-pair
 * representatives followed by reals. It then repeatedly takes the pole nearest the unit circle
 * with its nearest zeros, filling sections from the last backwards. Any root that cannot be paired
 * makes the whole design empty.
 */
#include "data_handler/butterworth_zpk.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <numeric>

namespace quelt::data_handler {
namespace {

using Complex = std::complex<double>;
using Roots = std::vector<Complex>;

// Sample rate of the normalised design: edges are fractions of Nyquist.
constexpr double kNormalisedFs = 2.0;
// Tolerance for telling real roots from conjugate pairs, relative to |z|.
constexpr double kConjugateTolerance = 100.0 * std::numeric_limits<double>::epsilon();

// Factored transfer function: gain times the product of (s - zero) over the product of (s - pole),
// in the s-plane until bilinear and in the z-plane after it; any surplus of poles over zeros
// stands for zeros at infinity.
struct Zpk {
    Roots zeros;
    Roots poles;
    double gain = 1.0;
};

// Exact test: in to_sections it only meets roots rebuilt by conjugates_then_reals, whose near-real
// roots have an imaginary part of exactly zero.
bool is_real(const Complex& z) { return z.imag() == 0.0; }

Complex product(const Roots& values) {
    if (values.empty()) return Complex(1.0, 0.0);
    Complex acc = values.front();
    for (std::size_t i = 1; i < values.size(); ++i) acc *= values[i];
    return acc;
}

Roots negated(const Roots& values) {
    Roots out;
    out.reserve(values.size());
    for (const Complex& v : values) out.push_back(-v);
    return out;
}

// Analogue Butterworth low-pass prototype of the given order: no zeros, poles
// on the left half of the unit circle, the middle one exactly -1 for odd orders.
Zpk prototype(std::uint32_t order) {
    Zpk zpk;
    const auto n = static_cast<std::int64_t>(order);
    zpk.poles.reserve(order);
    // m takes the n values -n+1, -n+3, ..., n-1, so each angle lies strictly inside (-pi/2, pi/2)
    // and the negated exponential has a negative real part; order 2 gives poles -0.707 +- 0.707i.
    for (std::int64_t m = -n + 1; m < n; m += 2) {
        const Complex arg = Complex(0.0, std::numbers::pi) * static_cast<double>(m) / static_cast<double>(2 * n);
        zpk.poles.push_back(-std::exp(arg));
    }
    return zpk;
}

std::size_t relative_degree(const Zpk& zpk) { return zpk.poles.size() - zpk.zeros.size(); }

Zpk to_low_pass(const Zpk& in, double wo) {
    Zpk out;
    for (const Complex& z : in.zeros) out.zeros.push_back(wo * z);
    for (const Complex& p : in.poles) out.poles.push_back(wo * p);
    // Scaling s by 1/wo multiplies the gain by wo once per surplus pole: the zero-free prototype
    // of order 4 gets wo^4.
    out.gain = in.gain * std::pow(wo, static_cast<double>(relative_degree(in)));
    return out;
}

Zpk to_high_pass(const Zpk& in, double wo) {
    Zpk out;
    for (const Complex& z : in.zeros) out.zeros.push_back(wo / z);
    for (const Complex& p : in.poles) out.poles.push_back(wo / p);
    // Each surplus pole becomes a zero at s = 0, so the high-pass has as many zeros as poles.
    out.zeros.resize(out.zeros.size() + relative_degree(in), Complex(0.0, 0.0));
    out.gain = in.gain * (product(negated(in.zeros)) / product(negated(in.poles))).real();
    return out;
}

// Each root r of the low-pass becomes the two roots r +- sqrt(r^2 - wo^2):
// all the "+" roots first, then all the "-" roots.
void split_roots(const Roots& in, double wo, Roots& out) {
    const double wo2 = std::pow(wo, 2.0);
    for (const Complex& r : in) out.push_back(r + std::sqrt(r * r - wo2));
    for (const Complex& r : in) out.push_back(r - std::sqrt(r * r - wo2));
}

Zpk to_band_pass(const Zpk& in, double wo, double bw) {
    Roots z_lp;
    Roots p_lp;
    // Scaling by bw/2 first makes r +- sqrt(r^2 - wo^2) the roots of the substitution s -> (s^2 +
    // wo^2)/(bw*s).
    for (const Complex& z : in.zeros) z_lp.push_back(z * bw / 2.0);
    for (const Complex& p : in.poles) p_lp.push_back(p * bw / 2.0);
    Zpk out;
    split_roots(z_lp, wo, out.zeros);
    split_roots(p_lp, wo, out.poles);
    // An order-n prototype gives 2n poles and n zeros at the origin, with gain bw^n.
    out.zeros.resize(out.zeros.size() + relative_degree(in), Complex(0.0, 0.0));
    out.gain = in.gain * std::pow(bw, static_cast<double>(relative_degree(in)));
    return out;
}

Zpk to_band_stop(const Zpk& in, double wo, double bw) {
    Roots z_hp;
    Roots p_hp;
    // Inverting each root first, scaled by bw/2, makes split_roots solve the substitution s ->
    // bw*s/(s^2 + wo^2).
    for (const Complex& z : in.zeros) z_hp.push_back((bw / 2.0) / z);
    for (const Complex& p : in.poles) p_hp.push_back((bw / 2.0) / p);
    Zpk out;
    split_roots(z_hp, wo, out.zeros);
    split_roots(p_hp, wo, out.poles);
    const std::size_t degree = relative_degree(in);
    // Surplus poles become zeros at +j*wo and -j*wo, the stop-band centre: all + copies, then all
    // - copies; conjugates_then_reals later matches them by value, not position.
    out.zeros.resize(out.zeros.size() + degree, Complex(0.0, wo));
    out.zeros.resize(out.zeros.size() + degree, Complex(0.0, -wo));
    out.gain = in.gain * (product(negated(in.zeros)) / product(negated(in.poles))).real();
    return out;
}

Zpk bilinear(const Zpk& in, double fs) {
    // With fs = 2 this is 4: a root s maps to (4 + s)/(4 - s), so s = -1 becomes 0.6 and the left
    // half-plane lands inside the unit circle.
    const double fs2 = 2.0 * fs;
    Zpk out;
    Roots num;
    Roots den;
    for (const Complex& z : in.zeros) {
        out.zeros.push_back((fs2 + z) / (fs2 - z));
        num.push_back(fs2 - z);
    }
    for (const Complex& p : in.poles) {
        out.poles.push_back((fs2 + p) / (fs2 - p));
        den.push_back(fs2 - p);
    }
    // Zeros at infinity map to z = -1, the Nyquist point, which also equalises the two counts.
    out.zeros.resize(out.zeros.size() + relative_degree(in), Complex(-1.0, 0.0));
    // The product of (4 - zero) over (4 - pole) keeps the factored form equal to the analogue one;
    // only its real part is kept.
    out.gain = in.gain * (product(num) / product(den)).real();
    return out;
}

// Reorders roots as: one representative (positive imaginary part) of each
// conjugate pair, by ascending real part, then the real roots ascending.
// Empty when a complex root has no conjugate partner.
std::optional<Roots> conjugates_then_reals(Roots z) {
    std::stable_sort(z.begin(), z.end(), [](const Complex& x, const Complex& y) {
        if (x.real() != y.real()) return x.real() < y.real();
        return std::abs(x.imag()) < std::abs(y.imag());
    });
    Roots reals;
    Roots upper;
    Roots lower;
    for (const Complex& r : z) {
        // A root within the relative tolerance of the real axis is snapped to an exact real.
        if (std::abs(r.imag()) <= kConjugateTolerance * std::abs(r))
            reals.emplace_back(r.real(), 0.0);
        else if (r.imag() > 0.0)
            upper.push_back(r);
        else
            lower.push_back(r);
    }
    // Unequal upper and lower counts mean some complex root has no partner.
    if (upper.size() != lower.size()) return std::nullopt;

    // Within a run of (nearly) equal real parts, order the pairs by |imag|.
    const auto by_abs_imag = [](const Complex& x, const Complex& y) {
        return std::abs(x.imag()) < std::abs(y.imag());
    };
    // A run is a stretch of upper roots whose neighbouring real parts differ by at most the
    // tolerance; sorting the same index range of both lists by |imag| lines up index i of each as
    // one pair.
    std::size_t start = 0;
    while (start < upper.size()) {
        std::size_t stop = start;
        while (stop + 1 < upper.size() &&
               upper[stop + 1].real() - upper[stop].real() <= kConjugateTolerance * std::abs(upper[stop]))
            ++stop;
        if (stop > start) {
            const auto first = static_cast<std::ptrdiff_t>(start);
            const auto last = static_cast<std::ptrdiff_t>(stop + 1);
            std::stable_sort(upper.begin() + first, upper.begin() + last, by_abs_imag);
            std::stable_sort(lower.begin() + first, lower.begin() + last, by_abs_imag);
        }
        start = stop + 1;
    }

    Roots out;
    out.reserve(upper.size() + reals.size());
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const Complex partner = std::conj(lower[i]);
        if (std::abs(upper[i] - partner) > kConjugateTolerance * std::abs(lower[i])) return std::nullopt;
        // The average of a root and its partner's conjugate is the kept representative;
        // to_sections later takes its conjugate.
        out.push_back((upper[i] + partner) / 2.0);
    }
    out.insert(out.end(), reals.begin(), reals.end());
    return out;
}

std::size_t count_real(const Roots& roots) {
    return static_cast<std::size_t>(std::count_if(roots.begin(), roots.end(), is_real));
}

// The pole that most needs a section of its own: closest to the unit circle.
// Precondition: candidates is not empty.
std::size_t worst_pole(const Roots& poles, const std::vector<std::size_t>& candidates) {
    // Distance to the unit circle is |1 - |p||; a tie keeps the earlier candidate because the
    // comparison is strict.
    std::size_t best = candidates.front();
    double best_distance = std::abs(1.0 - std::abs(poles[best]));
    for (std::size_t idx : candidates) {
        const double d = std::abs(1.0 - std::abs(poles[idx]));
        if (d < best_distance) {
            best = idx;
            best_distance = d;
        }
    }
    return best;
}

std::vector<std::size_t> all_indices(const Roots& roots) {
    std::vector<std::size_t> idx(roots.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    return idx;
}

enum class Kind { Real, Complex, Any };

// Index of the zero nearest to `to` among those of the given kind.
std::optional<std::size_t> nearest(const Roots& from, const Complex& to, Kind kind) {
    // Stable sort, so equally near zeros keep list order; an empty list or no zero of the kind
    // gives empty.
    std::vector<std::size_t> order = all_indices(from);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::abs(from[a] - to) < std::abs(from[b] - to);
    });
    for (std::size_t idx : order) {
        if (kind == Kind::Any || (kind == Kind::Real) == is_real(from[idx])) return idx;
    }
    return std::nullopt;
}

Complex take(Roots& roots, std::size_t idx) {
    const Complex value = roots[idx];
    // Erasing shifts later indices down by one, so each index must be found afresh after a take.
    roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(idx));
    return value;
}

// Coefficients of the monic polynomial with these (at most two) roots,
// right-aligned in three slots: a real-coefficient polynomial because the
// roots are real or a conjugate pair.
std::array<double, 3> poly(const Roots& roots) {
    // Roots 0.5 and 0.25 give {1, -0.75, 0.125}; one root r gives {0, 1, -r}.
    switch (roots.size()) {
        case 0:
            return {0.0, 0.0, 1.0};
        case 1:
            return {0.0, 1.0, (-roots[0]).real()};
        default:
            return {1.0, ((-roots[1]) + (-roots[0])).real(), ((-roots[0]) * (-roots[1])).real()};
    }
}

Sos single_section(const Roots& zeros, const Roots& poles) {
    const auto b = poly(zeros);
    const auto a = poly(poles);
    Sos s;
    s.b0 = b[0];
    s.b1 = b[1];
    s.b2 = b[2];
    s.a0 = a[0];
    s.a1 = a[1];
    s.a2 = a[2];
    return s;
}

bool all_finite(const Roots& roots) {
    return std::all_of(roots.begin(), roots.end(),
                       [](const Complex& r) { return std::isfinite(r.real()) && std::isfinite(r.imag()); });
}

std::optional<std::vector<Sos>> to_sections(Zpk zpk) {
    Roots& z = zpk.zeros;
    Roots& p = zpk.poles;
    // The orderings below need comparable roots.
    if (!all_finite(z) || !all_finite(p)) return std::nullopt;
    // Padding with roots at z = 0 adds only delay and equalises the counts.
    if (p.size() < z.size()) p.resize(z.size(), Complex(0.0, 0.0));
    if (z.size() < p.size()) z.resize(p.size(), Complex(0.0, 0.0));
    // One section per two poles, rounded up: five poles give three.
    const std::size_t n_sections = (p.size() + 1) / 2;
    // An odd count gets one more pole and zero at the origin, so every section takes two of each.
    if (p.size() % 2 == 1) {
        p.emplace_back(0.0, 0.0);
        z.emplace_back(0.0, 0.0);
    }
    auto zs = conjugates_then_reals(std::move(z));
    auto ps = conjugates_then_reals(std::move(p));
    if (!zs || !ps) return std::nullopt;
    Roots zeros = std::move(*zs);
    Roots poles = std::move(*ps);

    std::vector<Sos> sos(n_sections);
    // Filled from the last section backwards, so the pole nearest the unit circle, taken first,
    // ends in the last section.
    for (std::size_t si = n_sections; si-- > 0;) {
        if (poles.empty()) return std::nullopt;
        const Complex p1 = take(poles, worst_pole(poles, all_indices(poles)));
        if (is_real(p1) && count_real(poles) == 0) {
            // The last real pole: pair it with the nearest real zero, first order.
            const auto z1 = nearest(zeros, p1, Kind::Real);
            if (!z1) return std::nullopt;
            // The 0 padding gives b = {1, -z, 0} and a = {1, -p, 0}: first order in second-order
            // form.
            sos[si] = single_section({take(zeros, *z1), Complex(0.0, 0.0)}, {p1, Complex(0.0, 0.0)});
        } else if (poles.size() + 1 == zeros.size() && !is_real(p1) && count_real(poles) == 1 &&
                   count_real(zeros) == 1) {
            // One real pole and one real zero remain to be paired together:
            // this complex pole must take a complex zero.
            const auto z1 = nearest(zeros, p1, Kind::Complex);
            if (!z1) return std::nullopt;
            const Complex zero = take(zeros, *z1);
            sos[si] = single_section({zero, std::conj(zero)}, {p1, std::conj(p1)});
        } else {
            Complex p2;
            // A real p1 pairs with the real pole nearest the unit circle; real_idx is not empty,
            // since the first branch took the case with no real pole left.
            if (is_real(p1)) {
                std::vector<std::size_t> real_idx;
                for (std::size_t i = 0; i < poles.size(); ++i)
                    if (is_real(poles[i])) real_idx.push_back(i);
                p2 = take(poles, worst_pole(poles, real_idx));
            } else {
                p2 = std::conj(p1);
            }
            if (zeros.empty()) {
                sos[si] = single_section({}, {p1, p2});
                continue;
            }
            // zeros is not empty here, so a Kind::Any search always finds an index.
            const Complex z1 = take(zeros, *nearest(zeros, p1, Kind::Any));
            if (!is_real(z1)) {
                sos[si] = single_section({z1, std::conj(z1)}, {p1, p2});
            } else if (!zeros.empty()) {
                const auto z2 = nearest(zeros, p1, Kind::Real);
                if (!z2) return std::nullopt;
                sos[si] = single_section({z1, take(zeros, *z2)}, {p1, p2});
            } else {
                sos[si] = single_section({z1}, {p1, p2});
            }
        }
    }
    // Any root left over means the kinds of zeros and poles could not be matched.
    if (!poles.empty() || !zeros.empty()) return std::nullopt;

    // The overall gain scales only the first section's numerator.
    sos[0].b0 *= zpk.gain;
    sos[0].b1 *= zpk.gain;
    sos[0].b2 *= zpk.gain;
    return sos;
}

}  // namespace

std::optional<std::vector<Sos>> butterworth_sections(std::uint32_t order, ButterworthType type,
                                                     std::span<const double> wn) {
    if (order == 0) return std::nullopt;
    const bool band = type == ButterworthType::BandPass || type == ButterworthType::BandStop;
    if (wn.size() != (band ? 2u : 1u)) return std::nullopt;

    // Pre-warp the edges so that the bilinear transform lands them exactly.
    std::array<double, 2> warped{};
    // With fs = 2 each edge becomes 4*tan(pi*wn/2): wn = 0.5 gives 4, and bilinear maps s = 4j to
    // (4 + 4j)/(4 - 4j) = j, exactly half Nyquist.
    for (std::size_t i = 0; i < wn.size(); ++i)
        warped[i] = 2.0 * kNormalisedFs * std::tan(std::numbers::pi * wn[i] / kNormalisedFs);

    const Zpk proto = prototype(order);
    Zpk analogue;
    switch (type) {
        case ButterworthType::LowPass:
            analogue = to_low_pass(proto, warped[0]);
            break;
        case ButterworthType::HighPass:
            analogue = to_high_pass(proto, warped[0]);
            break;
        case ButterworthType::BandPass:
        case ButterworthType::BandStop: {
            // The centre is the geometric mean of the warped edges, so wo^2 equals their product.
            const double bw = warped[1] - warped[0];
            const double wo = std::sqrt(warped[0] * warped[1]);
            analogue = type == ButterworthType::BandPass ? to_band_pass(proto, wo, bw)
                                                         : to_band_stop(proto, wo, bw);
            break;
        }
    }
    return to_sections(bilinear(analogue, kNormalisedFs));
}

}  // namespace quelt::data_handler
