#pragma once
// Closed-form Butterworth recursions: second-order low-pass and high-pass,
// fourth-order band-pass and band-stop.
//
// Each record is designed once from the sample rate and its half-power edges
// and then filters one sample at a time, carrying its delay line from call to
// call (a sequence of n samples gives exactly what n single steps give).
// Coefficients are reproduced to the last bit: the expressions below are
// evaluated in the written order, in double precision, without contraction.
//
// Records are plain values with no lock of their own: a record is used either
// by one owner (a Python object under the interpreter lock) or under the lock
// of the bank that holds it.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "data_handler/filter_result.h"

namespace quelt::data_handler {

// sin(pi/4) as the literal the coefficients are defined with.
inline constexpr double kButterworthH = 0.7071067811865475;

inline constexpr std::string_view kBandEdgeErrorText =
    "ERROR: Lower half-power frequency is smaller than higher half-power frequency";

// Second-order low-pass with half-power frequency fl.
struct LowPassFilter {
    double a = 0.0;   // gain
    double d1 = 0.0;  // feedback coefficients
    double d2 = 0.0;
    double w0 = 0.0;  // delay line, newest first
    double w1 = 0.0;
    double w2 = 0.0;

    // Never fails; an fs of 0 or an edge at or above fs/2 gives non-finite or
    // unstable coefficients, as the recursion defines them.
    static LowPassFilter design(double fs, double fl) noexcept;

    double apply(double x) noexcept;
    void filter_in_place(std::span<double> samples) noexcept;
    std::vector<double> filter(std::span<const double> samples);
};

// Second-order high-pass with half-power frequency fu.
struct HighPassFilter {
    double a = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
    double w0 = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;

    static HighPassFilter design(double fs, double fu) noexcept;

    double apply(double x) noexcept;
    void filter_in_place(std::span<double> samples) noexcept;
    std::vector<double> filter(std::span<const double> samples);
};

// Fourth-order band-pass between the half-power frequencies fl < fu.
struct BandPassFilter {
    double a = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
    double d3 = 0.0;
    double d4 = 0.0;
    double w0 = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
    double w3 = 0.0;
    double w4 = 0.0;

    // Refuses fu <= fl with kBandEdgeErrorText.
    static FilterResult<BandPassFilter> design(double fs, double fl, double fu);

    double apply(double x) noexcept;
    void filter_in_place(std::span<double> samples) noexcept;
    std::vector<double> filter(std::span<const double> samples);
};

// Fourth-order band-stop between the half-power frequencies fl < fu.
struct BandStopFilter {
    double a = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
    double d3 = 0.0;
    double d4 = 0.0;
    double w0 = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
    double w3 = 0.0;
    double w4 = 0.0;
    double r = 0.0;  // numerator constants
    double s = 0.0;

    // Refuses fu <= fl with kBandEdgeErrorText.
    static FilterResult<BandStopFilter> design(double fs, double fl, double fu);

    double apply(double x) noexcept;
    void filter_in_place(std::span<double> samples) noexcept;
    std::vector<double> filter(std::span<const double> samples);
    // Widens each single-precision sample before its step (the lead-off series).
    std::vector<double> filter_f32(std::span<const float> samples);
};

}  // namespace quelt::data_handler
