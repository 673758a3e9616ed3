/*
 * Tests the second-order-section filters in filter_sos against scipy reference data from
 * signal_reference_data.h. The local design() helper routes a kind string to the matching design
 * function. to_sections builds Sos values with zero state from scipy's rows, and expect_close
 * applies a tolerance scaled by the reference's largest magnitude. Further tests cover section
 * counts, refusal texts and the order in which the inputs are checked, the notch design, the
 * minimum signal length that zero_phase_padlen sets, constant input, and the NotchFilter and
 * SosFilter wrappers.
 */
#include "data_handler/filter_sos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "data_handler/filter_objects.h"
#include "signal_reference_data.h"

namespace {

using namespace quelt::data_handler;
namespace filter_sos = quelt::data_handler::filter_sos;

// Low-pass and high-pass use low as their cutoff and ignore high. Any kind not matched is designed
// as band-stop.
FilterResult<std::vector<Sos>> design(const std::string& kind, std::uint32_t order, double rate, double low,
                                      double high) {
    if (kind == "lowpass") return filter_sos::low_pass(order, rate, low);
    if (kind == "highpass") return filter_sos::high_pass(order, rate, low);
    if (kind == "bandpass") return filter_sos::band_pass(order, rate, low, high);
    return filter_sos::band_stop(order, rate, low, high);
}

// Each row holds b0, b1, b2, a0, a1, a2 in that order. The two trailing Sos fields, the z0 and z1
// state checked elsewhere, are set to 0. Rows are indexed without a size check, so each must have
// at least six entries.
std::vector<Sos> to_sections(const std::vector<std::vector<double>>& rows) {
    std::vector<Sos> out;
    for (const auto& r : rows) out.push_back(Sos{r[0], r[1], r[2], r[3], r[4], r[5], 0.0, 0.0});
    return out;
}

// Returns 0 for an empty vector.
double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// The tolerance is absolute and the same for every sample: rel times the larger of 1 and the
// biggest reference magnitude. For example, rel 1e-10 with a peak of 250 gives 2.5e-8, while a
// peak of 0.5 gives 1e-10.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
    ASSERT_EQ(got.size(), want.size());
    const double tol = rel * std::max(1.0, max_abs(want));
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "sample " << i;
}

// Sections, in scipy's order and with the gain in the first section.
TEST(FilterSos, ButterworthSectionsMatchScipy) {
    for (const auto& c : signal_reference::kButterCases) {
        SCOPED_TRACE(testing::Message() << c.kind << " order " << c.order << " fs " << c.fs << " " << c.low
                                        << ".." << c.high);
        const auto got = design(c.kind, c.order, c.fs, c.low, c.high);
        ASSERT_TRUE(got.ok()) << got.error().message;
        const auto& sections = got.value();
        ASSERT_EQ(sections.size(), c.sos.size());
        for (std::size_t k = 0; k < sections.size(); ++k) {
            const auto& want = c.sos[k];
            const Sos& s = sections[k];
            const double got_row[] = {s.b0, s.b1, s.b2, s.a0, s.a1, s.a2};
            // Each coefficient gets a relative tolerance of 1e-14, with a floor of 1e-14 absolute
            // for coefficients smaller than 1.
            for (int j = 0; j < 6; ++j)
                EXPECT_NEAR(got_row[j], want[j], 1e-14 * std::max(1.0, std::abs(want[j])))
                    << "section " << k << " coefficient " << j;
            // Designed sections must have a0 normalised to exactly 1 and zero state.
            EXPECT_EQ(s.a0, 1.0);
            EXPECT_EQ(s.z0, 0.0);
            EXPECT_EQ(s.z1, 0.0);
        }
    }
}

// Our design and our filtering against scipy's design and scipy's filtering.
TEST(FilterSos, DesignedAndFilteredMatchesScipy) {
    for (const auto& c : signal_reference::kButterCases) {
        SCOPED_TRACE(testing::Message() << c.kind << " order " << c.order << " fs " << c.fs << " " << c.low
                                        << ".." << c.high);
        const auto sections = design(c.kind, c.order, c.fs, c.low, c.high).value();
        const auto y = filter_sos::sosfiltfilt(sections, signal_reference::kSignal200);
        ASSERT_TRUE(y.ok()) << y.error().message;
        // Looser than the 1e-13 of the next test, because differences in the design add to
        // differences in the filtering.
        expect_close(y.value(), c.filtfilt200, 1e-10);
    }
}

// Filtering alone, on scipy's own sections, at the shortest accepted lengths.
TEST(FilterSos, ZeroPhaseFilteringMatchesScipy) {
    for (const auto& c : signal_reference::kFiltfiltCases) {
        SCOPED_TRACE(testing::Message() << c.sos.size() << " sections, " << c.input.size() << " samples");
        const auto sections = to_sections(c.sos);
        const auto y = filter_sos::sosfiltfilt(sections, c.input);
        ASSERT_TRUE(y.ok()) << y.error().message;
        expect_close(y.value(), c.output, 1e-13);
    }
}

// The cases show low-pass and high-pass giving ceil(order/2) sections: 4 gives 2, 3 gives 2, 1
// gives 1 and 5 gives 3. Band designs give one section per order: 3 gives 3, 7 gives 7 and 64
// gives 64.
TEST(FilterSos, SectionCounts) {
    struct Case {
        const char* kind;
        std::uint32_t order;
        std::size_t sections;
    };
    for (const Case c : {Case{"lowpass", 4, 2}, Case{"lowpass", 3, 2}, Case{"lowpass", 1, 1},
                         Case{"highpass", 5, 3}, Case{"bandpass", 4, 4}, Case{"bandpass", 3, 3},
                         Case{"bandstop", 4, 4}, Case{"bandstop", 7, 7}, Case{"lowpass", 64, 32},
                         Case{"bandstop", 64, 64}}) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.order);
        // Edges 20 and 40 at rate 250 are valid for every kind. Low-pass and high-pass use only
        // 20.
        const auto d = design(c.kind, c.order, 250, 20, 40);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.value().size(), c.sections);
    }
    // Odd low-pass: the extra pole and zero at the origin give one section
    // with b2 == 0 and one with a2 == 0.
    const auto odd = filter_sos::low_pass(3, 250, 30).value();
    // count_if returns a difference type that is compared with the int 1.
    EXPECT_EQ(std::count_if(odd.begin(), odd.end(), [](const Sos& s) { return s.b2 == 0.0; }), 1);
    EXPECT_EQ(std::count_if(odd.begin(), odd.end(), [](const Sos& s) { return s.a2 == 0.0; }), 1);
}

TEST(FilterSos, InvalidDesignsAreRefusedWithTheirTexts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* kind;
        std::uint32_t order;
        double fs, low, high;
        const char* text;
    };
    // Read together, the cases fix some order of checks. Non-positive or NaN frequencies and a
    // negative rate are refused first, even for an order of 4294967295. Reversed edges are refused
    // before order 0. Order is checked only once the edges pass: 0 gives "Failed to design
    // filter", above 64 gives the too-large text. In the fs/2 text, numbers print without trailing
    // zeros, for example 250.5 prints as 125.25.
    const Case cases[] = {
        {"lowpass", 4, 250, 0, 0, "filter critical frequencies must be greater than 0"},
        {"highpass", 4, 250, -1, 0, "filter critical frequencies must be greater than 0"},
        {"lowpass", 4, 250, nan, 0, "filter critical frequencies must be greater than 0"},
        {"lowpass", 4, -250, 30, 0, "filter critical frequencies must be greater than 0"},
        {"bandpass", 4, 250, 0, 45, "filter critical frequencies must be greater than 0"},
        {"highpass", 2, 250, 125, 0, "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250 -> fs/2=125)"},
        {"lowpass", 4, 250.5, 200, 0,
         "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250.5 -> fs/2=125.25)"},
        {"bandstop", 4, 250, 49, 130, "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250 -> fs/2=125)"},
        {"bandpass", 4, 250, 45, 2, "Wn[0] must be less than Wn[1]"},
        {"bandstop", 4, 250, 50, 50, "Wn[0] must be less than Wn[1]"},
        {"bandpass", 4, 250, 2, nan, "filter critical frequencies must be greater than 0"},
        // Edges are checked before the order: order 0 yields no sections.
        {"lowpass", 0, 250, 30, 0, "Failed to design filter"},
        {"bandpass", 0, 250, 2, 45, "Failed to design filter"},
        {"bandpass", 0, 250, 45, 2, "Wn[0] must be less than Wn[1]"},
        // Refused before anything the size of the order is allocated.
        {"lowpass", 65, 250, 30, 0, "filter order 65 too large (max 64)"},
        {"bandstop", 4294967295u, 250, 49, 51, "filter order 4294967295 too large (max 64)"},
        {"highpass", 4294967295u, 250, 0, 0, "filter critical frequencies must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.order << " fs=" << c.fs << " " << c.low << ".."
                                        << c.high);
        // design() sends low as the cutoff for the single-edge kinds, so the high value of 0 in
        // those rows is never read.
        const auto d = design(c.kind, c.order, c.fs, c.low, c.high);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().message, c.text);
    }
}

TEST(FilterSos, FixedQualityNotchMatchesScipyExactly) {
    for (const auto& c : signal_reference::kFixedNotchCases) {
        SCOPED_TRACE(testing::Message() << c.f0 << " Hz at " << c.fs);
        const auto s = filter_sos::design_notch(c.f0, c.fs, c.quality);
        // A notch design returns one section.
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].b0, c.b0);
        EXPECT_EQ(s[0].b1, c.b1);
        // b2 is checked against c.b0: the fixed notch's numerator is symmetric.
        EXPECT_EQ(s[0].b2, c.b0);
        EXPECT_EQ(s[0].a0, 1.0);
        EXPECT_EQ(s[0].a1, c.a1);
        EXPECT_EQ(s[0].a2, c.a2);
    }
    // Documented values; quality is ignored at these rates.
    for (double q : {0.0, 10.0, 30.0}) {
        // Quality values of 0, 10 and 30 must give bit-identical coefficients at 50 Hz and rate
        // 250.
        const Sos s = filter_sos::design_notch(50, 250, q)[0];
        EXPECT_EQ(s.b0, 0.9794827609814495);
        EXPECT_EQ(s.b1, -0.6053536376811252);
        EXPECT_EQ(s.a2, 0.958965521962899);
    }
    // The same holds at 60 Hz for rates 250 and 1000, with quality 1.
    const Sos s60 = filter_sos::design_notch(60, 250, 1)[0];
    EXPECT_EQ(s60.b0, 0.975478390750534);
    EXPECT_EQ(s60.a1, -0.12250158988968947);
    EXPECT_EQ(s60.a2, 0.950956781501068);
    const Sos s60k = filter_sos::design_notch(60, 1000, 1)[0];
    EXPECT_EQ(s60k.b0, 0.9937559649536571);
    EXPECT_EQ(s60k.b1, -1.8479418578501994);
    EXPECT_EQ(s60k.a2, 0.9875119299073143);
}

TEST(FilterSos, ComputedNotchUsesGivenQuality) {
    for (const auto& c : signal_reference::kComputedNotchCases) {
        SCOPED_TRACE(testing::Message() << c.f0 << " Hz at " << c.fs << " Q " << c.quality);
        const Sos s = filter_sos::design_notch(c.f0, c.fs, c.quality)[0];
        EXPECT_NEAR(s.b0, c.b0, 1e-15);
        EXPECT_NEAR(s.b1, c.b1, 1e-15);
        // For a computed notch, a1 equals b1 exactly and b2 equals b0, so only b0, b1 and a2 need
        // reference values.
        EXPECT_EQ(s.a1, s.b1);
        EXPECT_EQ(s.b2, s.b0);
        EXPECT_NEAR(s.a2, c.a2, 1e-15);
        EXPECT_EQ(s.z0, 0.0);
        EXPECT_EQ(s.z1, 0.0);
    }
    // alpha = sin(w0)/(2Q), with w0 = 2*pi*50/300 = pi/3 and 2Q = 60 for Q = 30. The expected a2
    // is then (1-alpha)/(1+alpha).
    const double alpha = std::sin(std::numbers::pi / 3) / 60;
    EXPECT_NEAR(filter_sos::design_notch(50, 300, 30)[0].a2, (1 - alpha) / (1 + alpha), 1e-15);
    // Off the fixed rates the notch is narrower: the coefficients step.
    EXPECT_NE(filter_sos::design_notch(50, 250.0001, 30)[0].a2, filter_sos::design_notch(50, 250, 30)[0].a2);
}

TEST(FilterSos, ShortSignalsAreRefused) {
    // The three filters have 4, 2 and 1 sections.
    const auto band = filter_sos::band_pass(4, 250, 2, 45).value();
    const auto low = filter_sos::low_pass(4, 250, 30).value();
    const auto notch = filter_sos::design_notch(50, 250, 30);
    struct Case {
        const std::vector<Sos>* sections;
        std::size_t edge;
    };
    // Each edge is three times 2*sections+1: one section gives 9, two give 15, four give 27.
    for (const Case c : {Case{&band, 27}, Case{&low, 15}, Case{&notch, 9}}) {
        SCOPED_TRACE(testing::Message() << "edge " << c.edge);
        EXPECT_EQ(filter_sos::zero_phase_padlen(*c.sections), c.edge);
        // Lengths 0, 1 and exactly the edge are all refused. Edge+1 is the shortest length
        // accepted.
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, c.edge}) {
            const auto y = filter_sos::sosfiltfilt(*c.sections, std::vector<double>(n, 1.0));
            ASSERT_FALSE(y.ok());
            // The refusal text must contain both the given length and the edge, as decimal
            // integers.
            EXPECT_EQ(y.error().message, "signal length " + std::to_string(n) + " must be greater than " +
                                             std::to_string(c.edge) + " for zero-phase filtering");
        }
        const auto y = filter_sos::sosfiltfilt(*c.sections, std::vector<double>(c.edge + 1, 1.0));
        ASSERT_TRUE(y.ok());
        EXPECT_EQ(y.value().size(), c.edge + 1);
    }
    // Odd order: the first-order section shortens the padding (2*2+1-1 = 4 taps).
    EXPECT_EQ(filter_sos::zero_phase_padlen(filter_sos::low_pass(3, 250, 30).value()), 12u);
}

TEST(FilterSos, ConstantThroughUnitDcGainHasNoTransient) {
    // 100 samples is well above every edge used here (15, 12, 27 and 9).
    const std::vector<double> constant(100, 7.25);
    const std::vector<std::vector<Sos>> filters = {
        filter_sos::low_pass(4, 250, 30).value(),     filter_sos::low_pass(3, 250, 30).value(),
        filter_sos::band_stop(4, 250, 49, 51).value(), filter_sos::design_notch(50, 250, 30),
        filter_sos::design_notch(55, 300, 5)};
    // Each output sample, both ends included, must stay within 1e-9 of the constant input.
    for (const auto& sections : filters) {
        const auto y = filter_sos::sosfiltfilt(sections, constant).value();
        for (double v : y) ASSERT_NEAR(v, 7.25, 1e-9);
    }
}

TEST(FilterSos, NotchAndSosFilterObjects) {
    const NotchFilter n10(50, 250, 10);
    const NotchFilter n30(50, 250, 30);
    ASSERT_EQ(n10.sections().size(), 1u);
    // At rate 250, quality 10 and 30 give equal sections. At 256 they differ, so there the quality
    // takes effect.
    EXPECT_EQ(n10.sections()[0], n30.sections()[0]);
    EXPECT_NE(NotchFilter(50, 256, 10).sections()[0], NotchFilter(50, 256, 30).sections()[0]);

    const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const auto y = n30.apply(ten);
    ASSERT_TRUE(y.ok());
    EXPECT_EQ(y.value().size(), 10u);
    EXPECT_EQ(n30.apply(ten).value(), y.value());  // no state between calls
    // The wrapper accepts a span. Nine samples equals the notch edge of 9, so it is refused.
    EXPECT_FALSE(n30.apply(std::span(ten).first(9)).ok());

    EXPECT_EQ(SosFilter::create_low_pass(4, 250, 30).value().sections().size(), 2u);
    EXPECT_EQ(SosFilter::create_low_pass(3, 250, 30).value().sections().size(), 2u);
    EXPECT_EQ(SosFilter::create_band_pass(4, 250, 2, 45).value().sections().size(), 4u);
    const auto stop = SosFilter::create_band_stop(4, 250, 49, 51).value();
    // Compared with ranges::equal, which requires only that sections() returns a range of Sos.
    EXPECT_TRUE(std::ranges::equal(stop.sections(), filter_sos::band_stop(4, 250, 49, 51).value()));
    EXPECT_EQ(SosFilter::create_band_pass(4, 250, 45, 2).error().message, "Wn[0] must be less than Wn[1]");
    EXPECT_EQ(SosFilter::create_high_pass(2, 250, 125).error().message,
              "Digital filter critical frequencies must be 0 < Wn < fs/2 (fs=250 -> fs/2=125)");
    EXPECT_EQ(SosFilter::create_low_pass(0, 250, 30).error().message, "Failed to design filter");

    const auto low = SosFilter::create_low_pass(4, 250, 30).value();
    // A four-section filter has edge 15: 15 samples are refused and 16 are accepted, keeping their
    // length.
    EXPECT_FALSE(low.apply(std::vector<double>(15, 1.0)).ok());
    const auto sixteen = low.apply(std::vector<double>(16, 1.0));
    ASSERT_TRUE(sixteen.ok());
    EXPECT_EQ(sixteen.value().size(), 16u);
}

}  // namespace
