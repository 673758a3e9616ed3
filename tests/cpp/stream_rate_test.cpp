/*
 * Tests how a sample rate that the client writes for a link interacts with the rates that later
 * data frames and answers state. `note_written_eeg_rate` sets the stream's rate at once and opens
 * a window. During the window a statement of another rate is stale and leaves the rate alone. The
 * window closes when a data frame states the written rate, when the link's rate is forgotten on
 * disconnect, or when about two seconds have passed. Both tests change process-wide state and
 * restore the defaults at the end.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "log_capture.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_config.h"
#include "quelt/stream_rate.h"

namespace {

namespace pl = ::quelt::quelt;
namespace qp = ::quelt::generated::quelt_proto;
using pl::RateStatement;
using pl::StatedRate;
using namespace std::chrono_literals;

// Frequency codes as the headset states them. A code of 0 stands for no statement.
constexpr std::int32_t k250 = 1;
constexpr std::int32_t k500 = 2;
constexpr std::int32_t k1000 = 3;

// One statement: who states it, the code it states, how long after the write it arrives, and how
// it should be classed.
struct Statement {
    RateStatement who;
    std::int32_t freq_code;
    std::chrono::milliseconds after_write;
    StatedRate expected;
};

// The headset streams at 250 Hz; the client writes 500 Hz on a link. What each
// later statement is, and the stream's rate after them all.
TEST(StreamRate, AWrittenRateHoldsUntilAFrameStatesItOrItsTimeHasPassed) {
    struct Case {
        const char* what;
        std::vector<Statement> statements;
        bool disconnected;  // the link is disconnected after the write
        std::uint64_t rate_hz;
    };
    const auto D = RateStatement::DataFrame;
    const auto A = RateStatement::Answer;
    const Case cases[] = {
        {"frames and answers of the old rate sent before the headset took the new one",
         {{D, k250, 10ms, StatedRate::Stale}, {A, k250, 300ms, StatedRate::Stale}, {D, k250, 1900ms, StatedRate::Stale}},
         false, 500},
        {"nothing stated", {{D, 0, 10ms, StatedRate::Unstated}, {A, 0, 10ms, StatedRate::Unstated}}, false, 500},
        {"a frame of the written rate closes the window",
         {{D, k500, 100ms, StatedRate::Current}, {D, k250, 200ms, StatedRate::Current}},
         false, 250},
        {"an answer of the written rate does not",
         {{A, k500, 100ms, StatedRate::Current}, {D, k250, 200ms, StatedRate::Stale}},
         false, 500},
        {"any other rate is stale too", {{D, k1000, 100ms, StatedRate::Stale}}, false, 500},
        {"after the window the headset's word counts",
         {{D, k250, 100ms, StatedRate::Stale}, {D, k250, 2100ms, StatedRate::Current},
          {D, k250, 2200ms, StatedRate::Current}},
         false, 250},
        {"an answer after the window", {{A, k1000, 2100ms, StatedRate::Current}}, false, 1000},
        {"the link's disconnect closes the window", {{D, k250, 100ms, StatedRate::Current}}, true, 250},
    };
    // The address of this local serves as the link's identity, and it is the same in every case.
    // That is why the link is forgotten at the end of each case.
    int link_of_case = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const void* link = &link_of_case;
        // Each case starts from a stream at 250 Hz.
        pl::EEG_SAMPLE_RATE_HZ().store(250);
        const auto written_at = pl::StreamRateClock::now();
        pl::note_written_eeg_rate(500, link);
        EXPECT_EQ(pl::EEG_SAMPLE_RATE_HZ().load(), 500u);
        if (c.disconnected) {
            const int other = 0;
            pl::forget_written_eeg_rate(&other);  // another link's disconnect changes nothing
            // After another link's forget, the window of this link is still open: a 250 Hz answer
            // at 50 ms is stale.
            EXPECT_EQ(pl::note_stated_rate(k250, RateStatement::Answer, written_at + 50ms), StatedRate::Stale);
            // Forgetting this link closes its window, so the 250 Hz frame at 100 ms counts as
            // current.
            pl::forget_written_eeg_rate(link);
        }
        for (const Statement& s : c.statements) {
            EXPECT_EQ(pl::note_stated_rate(s.freq_code, s.who, written_at + s.after_write), s.expected)
                << "code " << s.freq_code << " at " << s.after_write.count() << " ms";
        }
        EXPECT_EQ(pl::EEG_SAMPLE_RATE_HZ().load(), c.rate_hz);
        pl::forget_written_eeg_rate(link);
    }
    // Restores the process-wide rate for later tests.
    pl::EEG_SAMPLE_RATE_HZ().store(pl::DEFAULT_EEG_SAMPLE_RATE_HZ);
}

// A configuration answer of a stale rate counts for nothing: no configuration
// stored, no record, the stream's rate kept.
TEST(StreamRate, AStaleConfigurationAnswerIsNoReport) {
    const int link = 0;
    // Stores a configuration at 250 Hz. The write of 500 Hz that follows opens a window in which
    // 250 Hz is stale.
    pl::apply_eeg_config(qp::EegConfig{k250, 4, 1});
    pl::note_written_eeg_rate(500, &link);
    quelt::test::LogCapture capture;
    // The stale answer is rejected, so the stored codes stay {250 Hz, 4, 1} and ignore the 7.
    EXPECT_FALSE(pl::apply_eeg_config(qp::EegConfig{k250, 7, 1}));
    EXPECT_EQ(pl::eeg_config(), (pl::EegConfigCodes{k250, 4, 1}));
    EXPECT_EQ(pl::EEG_SAMPLE_RATE_HZ().load(), 500u);
    EXPECT_TRUE(capture.messages("quelt_sdk::quelt::data", quelt::log::Level::Info).empty());
    // The answer of the written rate is the headset's report.
    const qp::EegConfig written{k500, 7, 1};
    // An answer that states the written rate is accepted and logged once at Info, with its JSON
    // form.
    EXPECT_TRUE(pl::apply_eeg_config(written));
    EXPECT_EQ(capture.messages("quelt_sdk::quelt::data", quelt::log::Level::Info),
              std::vector<std::string>{"Updated eeg config: " + written.to_json().value()});
    // Closes the window and resets the configuration and rate for later tests.
    pl::forget_written_eeg_rate(&link);
    pl::apply_eeg_config(qp::EegConfig{});
    pl::EEG_SAMPLE_RATE_HZ().store(pl::DEFAULT_EEG_SAMPLE_RATE_HZ);
}

}  // namespace
