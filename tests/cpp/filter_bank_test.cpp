/*
 * Tests the process-wide, per-channel filter banks against filters designed directly. The
 * closed-form entry points keep per-channel state across calls and must match a BandPassFilter or
 * BandStopFilter record fed the same inputs in turn. The zero-phase ones must equal sosfiltfilt of
 * freshly designed sections on every call. set_env_noise_cfg chooses the mains stages and the
 * rate, redesigns rate-dependent banks and zeroes closed-form state, while a refused rate changes
 * nothing.
 */
#include "data_handler/filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "data_handler/filter_butterworth.h"
#include "data_handler/filter_sos.h"
#include "signal_reference_data.h"

namespace {

using namespace quelt::data_handler;
namespace sos = quelt::data_handler::filter_sos;

const std::vector<double>& signal64() { return signal_reference::kSignal64; }

// Reference for zero-phase banks; .value() makes a refused reference fail the test.
std::vector<double> zero_phase(const std::vector<Sos>& sections, std::span<const double> x) {
    return sos::sosfiltfilt(sections, x).value();
}

// The banks are process-wide: every test starts from the state of first use
// (which set_env_noise_cfg at 250 Hz restores, state zeroed) and leaves it so.
class FilterBanks : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Restoring FIFTY_AND_SIXTY at 250 Hz also zeroes every channel's closed-form state.
    static void reset() { ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY_AND_SIXTY, 250.0).ok()); }
};

using ChannelFn = std::function<Samples(std::span<const double>, std::size_t)>;

struct NamedFn {
    const char* name;
    ChannelFn fn;
};

// Every per-channel entry point under one signature, so the range check covers all of them; built
// once.
const std::vector<NamedFn>& all_channel_functions() {
    static const std::vector<NamedFn> fns = {
        {"apply_eeg_filter", apply_eeg_filter},
        {"apply_impendance_filter", apply_impendance_filter},
        {"remove_env_noise", remove_env_noise},
        {"apply_eeg_sosfiltfilt", apply_eeg_sosfiltfilt},
        {"apply_impendance_sosfiltfilt", apply_impendance_sosfiltfilt},
        {"remove_env_noise_sosfiltfilt", remove_env_noise_sosfiltfilt},
        {"remove_env_noise_notch", remove_env_noise_notch},
        {"apply_lowpass_filter", apply_lowpass_filter},
        {"apply_highpass_filter", apply_highpass_filter},
        {"apply_bandpass_filter", apply_bandpass_filter},
        {"apply_bandstop_filter", apply_bandstop_filter},
        {"filter_leadoff_series",
         [](std::span<const double> x, std::size_t ch) {
             // The lead-off path takes float samples, so the doubles are narrowed first.
             const std::vector<float> series(x.begin(), x.end());
             return filter_leadoff_series(series, ch);
         }},
    };
    return fns;
}

TEST_F(FilterBanks, ChannelOutOfRangeIsRefusedWithoutEffect) {
    for (const auto& f : all_channel_functions()) {
        SCOPED_TRACE(f.name);
        // 32 is the first channel past the end; the message gives the valid range 0..31.
        for (std::size_t ch : {std::size_t{32}, std::size_t{1000}, std::numeric_limits<std::size_t>::max()}) {
            const auto r = f.fn(signal64(), ch);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "channel " + std::to_string(ch) + " out of range (0..31)");
        }
        // Channel 31, the last valid one, works and keeps the length; the reset after it undoes
        // the state it advanced.
        const auto last = f.fn(signal64(), 31);
        ASSERT_TRUE(last.ok()) << last.error().message;
        EXPECT_EQ(last.value().size(), signal64().size());
        reset();
    }
    // The refusals left every closed-form record fresh.
    for (std::size_t ch : {std::size_t{0}, std::size_t{31}}) {
        // A freshly designed record gives what a channel with untouched state must produce.
        auto fresh = BandPassFilter::design(250, 2, 45).value();
        EXPECT_EQ(apply_eeg_filter(signal64(), ch).value(), fresh.filter(signal64()));
    }
}

TEST_F(FilterBanks, ClosedFormStateIsPerChannelAndContinues) {
    auto record = BandPassFilter::design(250, 2, 45).value();
    const auto first = apply_eeg_filter(signal64(), 3).value();
    EXPECT_EQ(first, record.filter(signal64()));
    // The second call continues from the first's state, so it differs from it and equals the
    // record's second pass.
    const auto second = apply_eeg_filter(signal64(), 3).value();
    EXPECT_NE(second, first);
    EXPECT_EQ(second, record.filter(signal64()));

    // Channel 4 was not touched.
    auto fresh = BandPassFilter::design(250, 2, 45).value();
    EXPECT_EQ(apply_eeg_filter(signal64(), 4).value(), fresh.filter(signal64()));

    // Empty input succeeds with an empty result rather than an error.
    EXPECT_TRUE(apply_eeg_filter({}, 0).value().empty());
    EXPECT_TRUE(remove_env_noise({}, 0).value().empty());
}

TEST_F(FilterBanks, SplitSignalEqualsWholeSignal) {
    const std::span<const double> x = signal64();
    const auto whole = apply_impendance_filter(x, 7).value();
    reset();
    // Splitting at sample 20 and joining must give the same bits as one call, so state carries
    // exactly between calls.
    auto part1 = apply_impendance_filter(x.first(20), 7).value();
    const auto part2 = apply_impendance_filter(x.subspan(20), 7).value();
    part1.insert(part1.end(), part2.begin(), part2.end());
    EXPECT_EQ(part1, whole);
}

TEST_F(FilterBanks, ClosedFormMainsStageFollowsNoiseType) {
    auto bs50 = BandStopFilter::design(250, 49, 51).value();
    auto bs60 = BandStopFilter::design(250, 59, 61).value();
    // Both: 50 Hz record over the signal, then the 60 Hz record over that.
    EXPECT_EQ(remove_env_noise(signal64(), 2).value(), bs60.filter(bs50.filter(signal64())));
    // The same two records again: channel and records both continued, so the sides stay equal.
    EXPECT_EQ(remove_env_noise(signal64(), 2).value(), bs60.filter(bs50.filter(signal64())));

    // Switching to FIFTY at the same rate zeroes state, so a fresh single-stage record matches.
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, 250.0).ok());
    auto only50 = BandStopFilter::design(250, 49, 51).value();
    EXPECT_EQ(remove_env_noise(signal64(), 2).value(), only50.filter(signal64()));

    // A new rate moves the stop-band design to 300 Hz as well.
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::SIXTY, 300.0).ok());
    auto only60 = BandStopFilter::design(300, 59, 61).value();
    EXPECT_EQ(remove_env_noise(signal64(), 2).value(), only60.filter(signal64()));
}

TEST_F(FilterBanks, ZeroPhaseMainsStagesFollowNoiseType) {
    const auto x = signal64();
    const auto n50 = sos::design_notch(50, 250, 30);
    const auto n60 = sos::design_notch(60, 250, 30);
    const auto bs50 = sos::band_stop(4, 250, 49, 51).value();
    const auto bs60 = sos::band_stop(4, 250, 59, 61).value();
    // With both chosen, the 50 Hz stage runs first, then 60 Hz, in both zero-phase forms.
    EXPECT_EQ(remove_env_noise_notch(x, 0).value(), zero_phase(n60, zero_phase(n50, x)));
    EXPECT_EQ(remove_env_noise_sosfiltfilt(x, 0).value(), zero_phase(bs60, zero_phase(bs50, x)));

    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, 250.0).ok());
    EXPECT_EQ(remove_env_noise_notch(x, 0).value(), zero_phase(n50, x));
    EXPECT_EQ(remove_env_noise_sosfiltfilt(x, 0).value(), zero_phase(bs50, x));
}

TEST_F(FilterBanks, RedesignMovesRateDependentBanksOnly) {
    const auto x = signal64();
    // SIXTY at 500 Hz: mains, EEG and impedance banks are all redesigned at that rate.
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::SIXTY, 500.0).ok());

    EXPECT_EQ(remove_env_noise_sosfiltfilt(x, 9).value(), zero_phase(sos::band_stop(4, 500, 59, 61).value(), x));
    EXPECT_EQ(remove_env_noise_notch(x, 9).value(), zero_phase(sos::design_notch(60, 500, 30), x));
    EXPECT_EQ(apply_eeg_sosfiltfilt(x, 9).value(), zero_phase(sos::band_pass(4, 500, 2, 45).value(), x));
    EXPECT_EQ(apply_impendance_sosfiltfilt(x, 9).value(), zero_phase(sos::band_pass(4, 500, 30, 32).value(), x));
    auto eeg = BandPassFilter::design(500, 2, 45).value();
    EXPECT_EQ(apply_eeg_filter(x, 9).value(), eeg.filter(x));
    auto imp = BandPassFilter::design(500, 30, 32).value();
    EXPECT_EQ(apply_impendance_filter(x, 9).value(), imp.filter(x));

    // Utility banks stay at 250 Hz.
    EXPECT_EQ(apply_bandstop_filter(x, 9).value(), zero_phase(sos::band_stop(4, 250, 49, 51).value(), x));
    EXPECT_EQ(apply_lowpass_filter(x, 9).value(), zero_phase(sos::low_pass(4, 250, 30).value(), x));
    EXPECT_EQ(apply_highpass_filter(x, 9).value(), zero_phase(sos::high_pass(4, 250, 1).value(), x));
    EXPECT_EQ(apply_bandpass_filter(x, 9).value(), zero_phase(sos::band_pass(4, 250, 8, 13).value(), x));

    // Off the fixed notch rates the notch takes the computed form.
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, 300.0).ok());
    EXPECT_EQ(remove_env_noise_notch(x, 9).value(), zero_phase(sos::design_notch(50, 300, 30), x));
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, 1000.0).ok());
    EXPECT_EQ(remove_env_noise_notch(x, 9).value(), zero_phase(sos::design_notch(50, 1000, 30), x));
}

TEST_F(FilterBanks, RedesignAtSameRateZeroesState) {
    const auto x = signal64();
    (void)apply_eeg_filter(x, 0);
    (void)apply_impendance_filter(x, 0);
    (void)remove_env_noise(x, 0);
    // The same config and rate the fixture set, yet the call still zeroes the state the three
    // calls above advanced.
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY_AND_SIXTY, 250.0).ok());
    auto eeg = BandPassFilter::design(250, 2, 45).value();
    auto imp = BandPassFilter::design(250, 30, 32).value();
    auto bs50 = BandStopFilter::design(250, 49, 51).value();
    auto bs60 = BandStopFilter::design(250, 59, 61).value();
    EXPECT_EQ(apply_eeg_filter(x, 0).value(), eeg.filter(x));
    EXPECT_EQ(apply_impendance_filter(x, 0).value(), imp.filter(x));
    EXPECT_EQ(remove_env_noise(x, 0).value(), bs60.filter(bs50.filter(x)));
}

TEST_F(FilterBanks, RefusedRateChangesNothing) {
    const auto x = signal64();
    ASSERT_TRUE(set_env_noise_cfg(NoiseTypes::SIXTY, 500.0).ok());
    auto eeg = BandPassFilter::design(500, 2, 45).value();
    // Advances channel 1's EEG record; the check after the refusals continues from it.
    EXPECT_EQ(apply_eeg_filter(x, 1).value(), eeg.filter(x));

    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double fs;
        const char* text;
    };
    // The limit is exclusive: 122 is refused and 122.5 accepted; NaN and infinities are refused
    // and print as nan and inf, whole values without decimals.
    for (const Case c : {Case{100.0, "sample rate 100 must be finite and greater than 122 Hz"},
                         Case{122.0, "sample rate 122 must be finite and greater than 122 Hz"},
                         Case{-500.0, "sample rate -500 must be finite and greater than 122 Hz"},
                         Case{std::numeric_limits<double>::quiet_NaN(),
                              "sample rate nan must be finite and greater than 122 Hz"},
                         Case{inf, "sample rate inf must be finite and greater than 122 Hz"}}) {
        const auto r = set_env_noise_cfg(NoiseTypes::FIFTY, c.fs);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, c.text);
    }
    // Still SIXTY at 500 Hz, and the closed-form state was not zeroed.
    EXPECT_EQ(remove_env_noise_notch(x, 1).value(), zero_phase(sos::design_notch(60, 500, 30), x));
    EXPECT_EQ(apply_eeg_filter(x, 1).value(), eeg.filter(x));
    // Just above the limit succeeds; TearDown restores 250 Hz.
    EXPECT_TRUE(set_env_noise_cfg(NoiseTypes::FIFTY, 122.5).ok());
}

TEST_F(FilterBanks, ShortSignalsAreRefused) {
    struct Case {
        const char* name;
        Samples (*fn)(std::span<const double>, std::size_t);
        std::size_t min_len;
    };
    // Shortest accepted lengths: 16 for low- and high-pass, 28 for band-pass and band-stop banks,
    // 10 for the notch.
    const Case cases[] = {
        {"apply_lowpass_filter", apply_lowpass_filter, 16},
        {"apply_highpass_filter", apply_highpass_filter, 16},
        {"apply_bandpass_filter", apply_bandpass_filter, 28},
        {"apply_bandstop_filter", apply_bandstop_filter, 28},
        {"apply_eeg_sosfiltfilt", apply_eeg_sosfiltfilt, 28},
        {"apply_impendance_sosfiltfilt", apply_impendance_sosfiltfilt, 28},
        {"remove_env_noise_sosfiltfilt", remove_env_noise_sosfiltfilt, 28},
        {"remove_env_noise_notch", remove_env_noise_notch, 10},
    };
    const std::span<const double> x = signal64();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One sample short is refused, and the message names that length twice, e.g. "signal
        // length 15 must be greater than 15" for 16.
        const auto short_r = c.fn(x.first(c.min_len - 1), 0);
        ASSERT_FALSE(short_r.ok());
        EXPECT_EQ(short_r.error().message, "signal length " + std::to_string(c.min_len - 1) +
                                               " must be greater than " + std::to_string(c.min_len - 1) +
                                               " for zero-phase filtering");
        // Empty input is refused here, unlike the closed-form banks.
        EXPECT_FALSE(c.fn({}, 0).ok());
        // Exactly min_len samples is accepted and keeps its length.
        const auto ok = c.fn(x.first(c.min_len), 0);
        ASSERT_TRUE(ok.ok());
        EXPECT_EQ(ok.value().size(), c.min_len);
    }
}

TEST_F(FilterBanks, LeadoffSeriesSharesClosedFormState) {
    std::vector<float> series;
    for (double v : signal64()) series.push_back(static_cast<float>(v));
    // The float samples widened back are exactly the values the lead-off path filtered.
    const std::vector<double> widened(series.begin(), series.end());

    auto bs50 = BandStopFilter::design(250, 49, 51).value();
    auto bs60 = BandStopFilter::design(250, 59, 61).value();
    auto imp = BandPassFilter::design(250, 30, 32).value();
    // Lead-off runs the 50 Hz stop on the float samples, then 60 Hz, then the impedance band-pass,
    // all on channel 12's shared records.
    EXPECT_EQ(filter_leadoff_series(series, 12).value(), imp.filter(bs60.filter(bs50.filter_f32(series))));

    // The Python-facing functions continue from the lead-off path's state.
    EXPECT_EQ(apply_impendance_filter(widened, 12).value(), imp.filter(widened));
    // The same record objects continue from the lead-off call, matching the channel's continued
    // state.
    EXPECT_EQ(remove_env_noise(widened, 12).value(), bs60.filter(bs50.filter(widened)));
}

// A redesign is atomic for every call: a zero-phase mains call sees either the
// old choice with the old design or the new choice with the new one.
TEST_F(FilterBanks, ConcurrentRedesignNeverMixesDesigns) {
    // 40 samples clear the 28-sample minimum and keep the many repeats quick.
    const std::vector<double> x(signal64().begin(), signal64().begin() + 40);
    const auto at250 = zero_phase(sos::band_stop(4, 250, 59, 61).value(),
                                  zero_phase(sos::band_stop(4, 250, 49, 51).value(), x));
    // The only two valid outputs: both stages at 250 Hz, or the 60 Hz stage alone at 500 Hz.
    const auto at500 = zero_phase(sos::band_stop(4, 500, 59, 61).value(), x);

    std::atomic<bool> mixed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // Each reader has its own channel 0..2 and also runs closed-form banks, unchecked, so
        // redesigns race with state updates.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const auto y = remove_env_noise_sosfiltfilt(x, static_cast<std::size_t>(t)).value();
                // Any other output means one call combined a choice with the other configuration's
                // design.
                if (y != at250 && y != at500) mixed = true;
                (void)apply_eeg_filter(x, static_cast<std::size_t>(t));
                (void)remove_env_noise(x, static_cast<std::size_t>(t));
            }
        });
    }
    // Alternates the two configurations 200 times while readers run; odd i picks SIXTY at 500 Hz.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(set_env_noise_cfg(i % 2 ? NoiseTypes::SIXTY : NoiseTypes::FIFTY_AND_SIXTY, i % 2 ? 500.0 : 250.0)
                        .ok());
    }
    for (auto& r : readers) r.join();
    EXPECT_FALSE(mixed);
}

}  // namespace
