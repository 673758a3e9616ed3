/*
 * Tests the lead-off path: EEG frames flagged with a chip collect into that chip's window, and a
 * full window is filtered into eight impedances reported through the impedance hook on the thread
 * that fed the data. Expected values are rebuilt from the raw signal with filter_leadoff_series
 * and the impedance formula, after reset_filters puts the shared filter state back. Further tests
 * cover which frames are collected, dropping stale packets, loop mode stepping through chips 1 to
 * 4 via a switch callback that may throw, a window length of zero, and payloads that do not
 * decode.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data_handler/filter.h"
#include "log_capture.h"
#include "pipeline_support.h"
#include "quelt/buffer_settings.h"
#include "quelt/leadoff.h"

namespace {

using namespace quelt::test;
using quelt::log::Level;
namespace pl = ::quelt::quelt;
namespace dh = ::quelt::data_handler;

// Log target of the lead-off records; message lookups filter on it.
constexpr std::string_view kLeadoffDataTarget = "quelt_sdk::quelt::data";

// Lead-off signal: a 31.25 Hz tone per channel, its amplitude set by the
// channel, plus a slow drift the band-pass removes.
std::int32_t leadoff_raw(std::uint32_t ts, std::size_t channel) {
    // At 250 samples a second a 31.25 Hz tone repeats every 8 samples; the channel index shifts
    // the phase, and 30 units per counter add the drift.
    const double phase = 2.0 * M_PI * 31.25 * ts / 250.0 + static_cast<double>(channel);
    // The amplitude grows with channel % 8, so the eight channels of a chip differ, with the
    // largest on the last.
    return static_cast<std::int32_t>(std::lround(2000.0 * (1 + channel % 8) * std::sin(phase) + 30.0 * ts));
}

Bytes leadoff_payload(std::uint32_t ts) {
    return afe_payload([ts](std::size_t c) { return leadoff_raw(ts, c); });
}

// Impedances of a chip's window, from the raw values, through the shared filter
// records (reset by the caller) and the documented formula.
std::array<float, 8> expected_impedances(const std::vector<std::uint32_t>& timestamps, std::size_t offset,
                                         double current_ua) {
    // Mirrors the pipeline per channel: filter the series under its global channel index, then RMS
    // times the square root of 2, divided by the current, over 1000, minus 10.
    std::array<float, 8> out{};
    for (std::size_t k = 0; k < 8; ++k) {
        std::vector<float> series;
        for (std::uint32_t ts : timestamps) series.push_back(microvolts(leadoff_raw(ts, offset + k), 1.0));
        // Filter state is kept per channel index, so the caller must reset it first or the result
        // depends on earlier series.
        const std::vector<double> filtered = dh::filter_leadoff_series(series, offset + k).value();
        double sum = -0.0;
        for (double v : filtered) sum += v * v;
        out[k] = static_cast<float>(std::sqrt(sum / filtered.size()) * 1.4142135623730951 / current_ua / 1000.0 - 10.0);
    }
    return out;
}

// Setting the noise configuration again resets the filter records, so the expected series start
// where the pipeline's did.
void reset_filters() { (void)dh::set_env_noise_cfg(dh::NoiseTypes::FIFTY_AND_SIXTY, 250.0); }

class Leadoff : public PipelineTest {
protected:
    // Feeds `count` lead-off samples of `chip` from `first`, ten per message.
    void feed_chip(std::uint32_t chip, std::uint32_t first, std::size_t count,
                   const std::function<Bytes(std::uint32_t)>& payload = leadoff_payload) {
        // Splits count into messages of at most 10 samples, advancing the first counter each time:
        // 25 becomes 10, 10 and 5.
        while (count > 0) {
            const std::size_t n = count < 10 ? count : 10;
            feed(eeg_message(first, n, chip, payload));
            first += static_cast<std::uint32_t>(n);
            count -= n;
        }
    }
    std::vector<std::pair<std::uint8_t, pl::Impedances>> impedances() {
        std::lock_guard lock(hooks().mutex);
        // A copy taken under the hooks' lock, safe to read while the pipeline keeps writing.
        return hooks().impedances;
    }
    std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t count) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < count; ++i) out.push_back(first + i);
        return out;
    }
};

TEST(LeadoffFormula, ImpedanceFromRmsAndCurrent) {
    // A sum of squares of 2,500,000 over 250 values is an RMS of 100: 100 × 1.41421 / 0.006 / 1000
    // − 10 gives 13.570226.
    const double rms100_squares = 100.0 * 100.0 * 250;  // RMS 100 uV over 250 values
    EXPECT_EQ(pl::impedance_kohm(rms100_squares, 250, 1), 13.570226f);
    EXPECT_EQ(pl::impedance_kohm(rms100_squares, 250, 0), 13.570226f);  // None counts as 6 nA
    // Current code 2 drives the result below zero, and the negative value is returned as it is.
    EXPECT_NEAR(pl::impedance_kohm(rms100_squares, 250, 2), -4.1074, 1e-4);  // negative kept
    EXPECT_EQ(pl::impedance_kohm(rms100_squares, 250, 3), static_cast<float>(100 * 1.4142135623730951 / 6.0 / 1000 - 10));
    EXPECT_EQ(pl::impedance_kohm(rms100_squares, 250, 4), static_cast<float>(100 * 1.4142135623730951 / 24.0 / 1000 - 10));
}

TEST_F(Leadoff, AWindowOfChipOneGivesItsEightImpedancesOnTheFeedingThread) {
    hooks().set_impedance(true);
    LogCapture capture;
    // 249 samples fall one short of the 250-sample window: a progress record every 50, no
    // impedances yet.
    feed_chip(1, 0, 249);
    EXPECT_EQ(capture.messages(kLeadoffDataTarget, Level::Info),
              (std::vector<std::string>{"Chip1, len: 50", "Chip1, len: 100", "Chip1, len: 150", "Chip1, len: 200"}));
    EXPECT_TRUE(impedances().empty());

    // The 250th sample completes the window, which is computed and reported at once and then
    // emptied.
    feed_chip(1, 249, 1);
    const auto got = impedances();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 1);
    reset_filters();
    const std::array<float, 8> expected = expected_impedances(range(0, 250), 0, 0.006);
    std::string shown = "run_impedance_callback, [";
    // Only chip 1's eight entries are filled; the other 24 of the 32 stay 0.0. The record lists
    // the eight quoted, with two decimals.
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_EQ(got[0].second[k], k < 8 ? expected[k] : 0.0f) << k;
        if (k < 8) shown += fmt::format("{}\"{:.2f}\"", k == 0 ? "" : ", ", expected[k]);
    }
    EXPECT_GT(expected[7], expected[0]);  // larger tone, larger impedance: the series are per channel
    EXPECT_EQ(capture.count(shown + "]"), 1u);
    EXPECT_EQ(capture.messages(kLeadoffDataTarget, Level::Debug),
              std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 0 to 249"});
    EXPECT_EQ(pl::leadoff_buffer_len(1), 0u);
    EXPECT_EQ(capture.count("run_next_leadoff_check, lead_off_chip: Chip2"), 0u);  // not in loop mode
    std::lock_guard lock(hooks().mutex);
    // The hook ran on this test thread, so the window is processed synchronously inside feed.
    EXPECT_EQ(hooks().impedance_threads[0], std::this_thread::get_id());
}

TEST_F(Leadoff, AnOverfullWindowKeepsTheNewestPackets) {
    hooks().set_impedance(true);
    feed_chip(1, 0, 248);
    LogCapture capture;
    // 248 plus 10 makes 258; the window keeps the newest 250, counters 8 to 257, which the
    // expected values use.
    feed_chip(1, 248, 10);
    EXPECT_EQ(capture.messages(kLeadoffDataTarget, Level::Debug),
              std::vector<std::string>{"Chip1, offset:0, len: 250, seqNum from 8 to 257"});
    reset_filters();
    const std::array<float, 8> expected = expected_impedances(range(8, 250), 0, 0.006);
    ASSERT_EQ(impedances().size(), 1u);
    EXPECT_EQ(impedances()[0].second[3], expected[3]);
}

TEST_F(Leadoff, OnlyTheCurrentChipsFramesAreCollected) {
    struct Case {
        std::uint32_t lead_off_chip;
        std::size_t buffered;
    };
    // The low byte names the chip; 5 and above count as no chip.
    const Case cases[] = {{2, 0}, {4, 0}, {5, 0}, {0x105, 0}, {0x101, 3}, {1, 3}};
    for (const Case& c : cases) {
        pl::clear_leadoff_buffers();
        LogCapture capture;
        // handle_leadoff_data is called directly; chip 1 is the current chip, so only a value
        // whose low byte is 1 buffers.
        pl::handle_leadoff_data(*eeg_message(10, 3, c.lead_off_chip, leadoff_payload).eeg->data);
        EXPECT_EQ(pl::leadoff_buffer_len(1), c.buffered) << c.lead_off_chip;
        EXPECT_EQ(pl::leadoff_buffer_len(2), 0u);
        if (c.buffered == 0) {
            EXPECT_TRUE(capture.records().empty());
        }
    }
    LogCapture capture;
    pl::clear_leadoff_buffers();
    // A frame with no samples still writes the chip's length record.
    feed(eeg_message(0, 0, 1));  // no samples at all
    EXPECT_EQ(capture.messages(kLeadoffDataTarget, Level::Info), std::vector<std::string>{"Chip1, len: 0"});
}

TEST_F(Leadoff, TwoStalePacketsBeforeACounterThatGoesBackAreDroppedOnce) {
    struct Case {
        std::vector<std::uint32_t> buffered;
        std::uint32_t next;
        bool dropped;
    };
    // Two buffered packets before a smaller counter are stale and dropped, leaving just the new
    // packet; an equal or larger counter, or one or three buffered, keeps everything.
    const Case cases[] = {
        {{100, 101}, 50, true},
        {{100, 101}, 100, false},  // equal: not stale
        {{100, 101}, 102, false},
        {{100}, 50, false},
        {{100, 101, 102}, 50, false},
    };
    for (const Case& c : cases) {
        // Reconfiguring empties the chip buffers and restores the one-time allowance before each
        // case.
        pl::configure_leadoff_check(false, 3, 1);
        for (std::uint32_t ts : c.buffered) feed(eeg_message(ts, 1, 1, leadoff_payload));
        feed(eeg_message(c.next, 1, 1, leadoff_payload));
        EXPECT_EQ(pl::leadoff_buffer_len(1), c.dropped ? 1u : c.buffered.size() + 1) << c.next;
    }
    // The allowance is spent: the same situation again keeps the packets.
    pl::configure_leadoff_check(false, 3, 1);
    feed(eeg_message(100, 2, 1, leadoff_payload));
    feed(eeg_message(50, 1, 1, leadoff_payload));
    EXPECT_EQ(pl::leadoff_buffer_len(1), 1u);
    // Clearing the buffers alone does not restore the allowance: the same feed now keeps all three
    // packets.
    pl::clear_leadoff_buffers();
    feed(eeg_message(100, 2, 1, leadoff_payload));
    feed(eeg_message(50, 1, 1, leadoff_payload));
    EXPECT_EQ(pl::leadoff_buffer_len(1), 3u);
}

TEST_F(Leadoff, LoopModeCyclesTheChipsAndAsksTheSwitchCallbackForTheNext) {
    hooks().set_impedance(true);
    // The third set_cfg value is the lead-off window length, 10 here.
    pl::set_cfg(250, 100, 10);
    // Loop mode with codes 2 and 3: each completed window reports, then the switch callback gets
    // the next chip with those codes, wrapping from 4 back to 1.
    pl::configure_leadoff_check(true, 2, 3);
    std::mutex mutex;
    std::vector<std::tuple<int, int, int>> switches;
    pl::set_leadoff_switch_callback([&](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
        std::lock_guard lock(mutex);
        switches.emplace_back(chip, freq, current);
    });
    LogCapture capture;
    std::uint32_t ts = 0;
    for (std::uint32_t chip : {1u, 2u, 3u, 4u}) {
        EXPECT_EQ(pl::current_leadoff_chip(), chip);
        feed_chip(chip == 1 ? 2 : 1, ts, 10);  // another chip's frames: ignored
        feed_chip(chip, ts, 10);
        ts += 10;
    }
    EXPECT_EQ(pl::current_leadoff_chip(), 1);
    EXPECT_EQ(switches, (std::vector<std::tuple<int, int, int>>{{2, 2, 3}, {3, 2, 3}, {4, 2, 3}, {1, 2, 3}}));
    const auto got = impedances();
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].first, i + 1);
        for (std::size_t c = 0; c < 32; ++c) {
            // Fresh values for every chip measured so far, 0.0 for the rest.
            EXPECT_EQ(got[i].second[c] != 0.0f, c < (i + 1) * 8) << i << "/" << c;
        }
    }
    EXPECT_EQ(capture.count("run_next_leadoff_check, lead_off_chip: Chip1"), 1u);
    EXPECT_EQ(capture.count("run_next_leadoff_check, lead_off_chip: Chip4"), 1u);
    // Chip 3's window sits at offset 16, eight channels per earlier chip, over counters 20 to 29.
    EXPECT_EQ(capture.count("Chip3, offset:16, len: 10, seqNum from 20 to 29"), 1u);
    // The record always shows entries 0..7: chip 1's values, also for chip 3's window.
    std::string chip1_texts = "run_impedance_callback, [";
    for (std::size_t k = 0; k < 8; ++k) chip1_texts += fmt::format("{}\"{:.2f}\"", k == 0 ? "" : ", ", got[0].second[k]);
    EXPECT_EQ(capture.count(chip1_texts + "]"), 4u);  // every window, chips 2 to 4 included

    // Moving on reset the stale-packet allowance and emptied the next chip's buffer.
    feed(eeg_message(100, 2, 1, leadoff_payload));
    feed(eeg_message(50, 1, 1, leadoff_payload));
    EXPECT_EQ(pl::leadoff_buffer_len(1), 1u);
}

TEST_F(Leadoff, ConfigureResetsTheCheckAndTheSwitchCallbackMayFail) {
    hooks().set_impedance(true);
    pl::set_cfg(250, 100, 10);
    pl::configure_leadoff_check(true, 3, 1);
    // The callback throws; the error is logged and the cycle still moves on, so chip 2's four
    // frames are then buffered, which the reset below empties.
    pl::set_leadoff_switch_callback([](std::uint8_t, std::uint8_t, std::uint8_t) { throw std::runtime_error("send failed"); });
    LogCapture capture;
    feed_chip(1, 0, 10);
    EXPECT_EQ(capture.messages(kLeadoffDataTarget, Level::Error),
              std::vector<std::string>{"lead-off switch callback failed: send failed"});
    feed_chip(2, 10, 4);
    EXPECT_NE(pl::impedance_values()[0], 0.0f);

    // Reconfiguring returns to chip 1, empties the buffers and sets every impedance back to 0.0.
    pl::configure_leadoff_check(false, 3, 1);
    EXPECT_EQ(pl::current_leadoff_chip(), 1);
    EXPECT_EQ(pl::leadoff_buffer_len(2), 0u);
    for (float v : pl::impedance_values()) EXPECT_EQ(v, 0.0f);
}

TEST_F(Leadoff, AWindowLengthOfZeroEmptiesTheBufferAndReportsNothing) {
    hooks().set_impedance(true);
    // A window length of 0: chip 1's frames are discarded, no window completes, nothing is logged
    // and the chip never changes.
    pl::set_cfg(250, 100, 0);
    pl::configure_leadoff_check(true, 3, 1);
    LogCapture capture;
    feed_chip(1, 0, 25);
    EXPECT_EQ(pl::leadoff_buffer_len(1), 0u);
    EXPECT_TRUE(impedances().empty());
    EXPECT_EQ(pl::current_leadoff_chip(), 1);
    EXPECT_TRUE(capture.messages(kLeadoffDataTarget).empty());
}

TEST_F(Leadoff, PacketsThatDoNotDecodeAreLeftOutOfTheSeries) {
    hooks().set_impedance(true);
    pl::set_cfg(250, 100, 10);
    // Every counter divisible by 3 gets a 54-byte zero payload that does not decode, so of 0 to 9
    // only 1, 2, 4, 5, 7 and 8 enter the series.
    auto payload = [](std::uint32_t ts) { return ts % 3 == 0 ? Bytes(54, 0) : leadoff_payload(ts); };
    feed_chip(1, 0, 10, payload);
    reset_filters();
    const std::array<float, 8> expected = expected_impedances({1, 2, 4, 5, 7, 8}, 0, 0.006);
    ASSERT_EQ(impedances().size(), 1u);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(impedances()[0].second[k], expected[k]);

    // No packet decodes: nothing is computed; the window is still reported and the cycle goes on.
    pl::configure_leadoff_check(true, 3, 1);
    // With loop mode set again and no packet decoding, the window still reports all zeros and the
    // current chip advances to 2.
    feed_chip(1, 10, 10, [](std::uint32_t) { return Bytes(54, 0); });
    const auto got = impedances();
    ASSERT_EQ(got.size(), 2u);
    for (float v : got[1].second) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(pl::current_leadoff_chip(), 2);
}

}  // namespace
