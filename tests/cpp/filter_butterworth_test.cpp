/*
 * Checks the Butterworth filter records from data_handler in five ways: exact coefficients from
 * each design, refusal of band edges that are not strictly ascending, outputs equal to the last
 * bit against reference data, agreement between one-sample steps and whole-sequence filtering, and
 * float input widened to double. Designs are copied before each check, so every copy starts from
 * the same freshly designed state. Records are compared through their public fields a, d1..d4, r,
 * s and the delay values w0..w4.
 */
#include "data_handler/filter_butterworth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal_reference_data.h"

namespace {

using namespace quelt::data_handler;

// EXPECT_EQ rather than EXPECT_NEAR, so any change to the order of floating-point operations in a
// design fails here, even if it is mathematically equivalent.
TEST(FilterButterworth, CoefficientsToTheLastBit) {
    const auto lp = LowPassFilter::design(250, 30);
    EXPECT_EQ(lp.a, 0.09131490043583197);
    EXPECT_EQ(lp.d1, 0.9824057931083954);
    EXPECT_EQ(lp.d2, -0.34766539485172343);

    // High-pass takes its single cutoff as the second argument, as low-pass does; the reference
    // loop below passes c.fu to it.
    const auto hp = HighPassFilter::design(250, 1);
    EXPECT_EQ(hp.a, 0.9823854385260917);
    EXPECT_EQ(hp.d1, 1.964460580205232);
    EXPECT_EQ(hp.d2, -0.965081173899135);

    // Band designs return a result type, and value() is taken only where the edges are known to
    // ascend (2 < 45).
    const auto bp = BandPassFilter::design(250, 2, 45).value();
    EXPECT_EQ(bp.a, 0.16297324553611073);
    EXPECT_EQ(bp.d1, 2.4987127797454463);
    EXPECT_EQ(bp.d2, -2.279096658060669);
    EXPECT_EQ(bp.d3, 1.010219938883916);
    EXPECT_EQ(bp.d4, -0.2316225677083063);

    const auto bs = BandStopFilter::design(250, 49, 51).value();
    EXPECT_EQ(bs.a, 0.965080986344734);
    EXPECT_EQ(bs.d1, 1.214493479318978);
    EXPECT_EQ(bs.d2, -2.2978033419137995);
    EXPECT_EQ(bs.d3, 1.1720716293477162);
    EXPECT_EQ(bs.d4, -0.9313816821269026);
    // Band-stop records carry r and s in addition to a and d1..d4.
    EXPECT_EQ(bs.r, 1.2364584643335808);
    EXPECT_EQ(bs.s, 2.382207383505539);

    // d4 depends on the band width only.
    const auto narrow = BandPassFilter::design(250, 30, 32).value();
    // Edges 30..32 have the same width of 2 Hz as 49..51, so d4 equals the band-stop d4 above,
    // while a differs.
    EXPECT_EQ(narrow.a, 0.0006098547187172994);
    EXPECT_EQ(narrow.d4, -0.9313816821269026);
}

TEST(FilterButterworth, BandEdgesNotAscendingAreRefused) {
    const std::string text = "ERROR: Lower half-power frequency is smaller than higher half-power frequency";
    struct Case {
        double fl, fu;
    };
    // Covers equal edges, reversed edges and edges reversed by only 0.001. Both band designs must
    // refuse each one with the same text.
    for (const Case c : {Case{45, 45}, Case{51, 49}, Case{2, 1.999}}) {
        SCOPED_TRACE(testing::Message() << c.fl << ".." << c.fu);
        const auto bp = BandPassFilter::design(250, c.fl, c.fu);
        const auto bs = BandStopFilter::design(250, c.fl, c.fu);
        ASSERT_FALSE(bp.ok());
        ASSERT_FALSE(bs.ok());
        EXPECT_EQ(bp.error().message, text);
        EXPECT_EQ(bs.error().message, text);
    }
    // Control case: ascending edges at the same rate are accepted, so the refusals above come from
    // the edge order.
    EXPECT_TRUE(BandPassFilter::design(250, 2, 45).ok());
}

// Outputs of a fresh record over kSignal64, against a plain recomputation of
// the recursion in the same order of operations: equal to the last bit.
TEST(FilterButterworth, OutputsMatchRecursionExactly) {
    for (const auto& c : signal_reference::kClosedFormCases) {
        SCOPED_TRACE(testing::Message() << c.kind << " fs=" << c.fs << " " << c.fl << ".." << c.fu);
        // kind is converted to std::string so that == compares the text, not pointers.
        const std::string kind = c.kind;
        std::vector<double> out;
        // Low-pass reads its cutoff from c.fl and high-pass from c.fu. Any kind not matched falls
        // to band-stop.
        if (kind == "low") {
            auto f = LowPassFilter::design(c.fs, c.fl);
            out = f.filter(signal_reference::kSignal64);
        } else if (kind == "high") {
            auto f = HighPassFilter::design(c.fs, c.fu);
            out = f.filter(signal_reference::kSignal64);
        } else if (kind == "bandpass") {
            auto f = BandPassFilter::design(c.fs, c.fl, c.fu).value();
            out = f.filter(signal_reference::kSignal64);
        } else {
            auto f = BandStopFilter::design(c.fs, c.fl, c.fu).value();
            out = f.filter(signal_reference::kSignal64);
        }
        ASSERT_EQ(out.size(), c.output.size());
        // ASSERT stops at the first mismatching sample and reports its index.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], c.output[i]) << "sample " << i;
    }
}

// Compares only w0..w2, which every record type checked here has. The band-pass delay values w3
// and w4 are checked separately below.
template <class Record>
void expect_same_state(const Record& x, const Record& y) {
    EXPECT_EQ(x.w0, y.w0);
    EXPECT_EQ(x.w1, y.w1);
    EXPECT_EQ(x.w2, y.w2);
}

// f is taken by value, and each part below copies it again, so the parts do not share state.
template <class Record>
void check_steps(Record f) {
    // First output of a fresh record is a*x; afterwards w0 == w1 == x.
    Record fresh = f;
    EXPECT_EQ(fresh.apply(3.5), fresh.a * 3.5);
    EXPECT_EQ(fresh.w0, 3.5);
    EXPECT_EQ(fresh.w1, 3.5);

    // A sequence equals single steps, outputs and state alike.
    Record by_steps = f;
    Record by_sequence = f;
    // Three inputs of mixed sign, one of them a fraction, so the delay line holds distinct values
    // at each step.
    const std::vector<double> xs = {1.0, -2.0, 0.25};
    std::vector<double> stepped;
    for (double x : xs) stepped.push_back(by_steps.apply(x));
    // Vectors are compared element by element with exact equality.
    EXPECT_EQ(by_sequence.filter(xs), stepped);
    expect_same_state(by_sequence, by_steps);

    // An empty sequence changes nothing.
    Record before = by_sequence;
    // An empty input must return an empty output.
    EXPECT_TRUE(by_sequence.filter(std::vector<double>{}).empty());
    expect_same_state(by_sequence, before);
}

TEST(FilterButterworth, SequenceEqualsSteps) {
    check_steps(LowPassFilter::design(250, 30));
    check_steps(HighPassFilter::design(250, 1));
    check_steps(BandPassFilter::design(250, 2, 45).value());
    check_steps(BandStopFilter::design(250, 49, 51).value());

    // The delay line holds the last four intermediate values, newest first.
    auto bp = BandPassFilter::design(250, 2, 45).value();
    std::vector<double> w0s;
    // Records w0 after each of four steps, giving the history to compare with the delay line.
    for (double x : {1.0, 2.0, 3.0, 4.0}) {
        bp.apply(x);
        w0s.push_back(bp.w0);
    }
    // w1 holds the newest w0, from the fourth step, and w4 holds the oldest, from the first.
    EXPECT_EQ(bp.w1, w0s[3]);
    EXPECT_EQ(bp.w2, w0s[2]);
    EXPECT_EQ(bp.w3, w0s[1]);
    EXPECT_EQ(bp.w4, w0s[0]);
}

TEST(FilterButterworth, SinglePrecisionSeriesIsWidened) {
    auto a = BandStopFilter::design(250, 49, 51).value();
    // b is a copy of a, so both paths start from the same state.
    auto b = a;
    const std::vector<float> series = {1.5f, -0.1f, 3.25f, 7.0e-3f};
    // Widening is exact, so -0.1f reaches filter() as the float value rather than as the double
    // 0.1. Both paths therefore see identical inputs.
    const std::vector<double> widened(series.begin(), series.end());
    EXPECT_EQ(a.filter_f32(series), b.filter(widened));
    // Besides equal outputs, the state must also agree, checked through w1.
    EXPECT_EQ(a.w1, b.w1);
}

}  // namespace
