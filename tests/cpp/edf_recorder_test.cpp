// The recorder: its high-pass and limit, trigger annotations from status
// changes, the cut into one-second records and its behaviour once the file
// fails. The recorder works on the writer in EDF_WRITER, as in a recording.

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf/batch_queue.h"
#include "edf/digital_scaling.h"
#include "edf/recorder.h"
#include "edf/writer.h"
#include "edf_test_support.h"
#include "log_capture.h"

namespace {

using namespace quelt::edf;
using quelt::log::Level;
using quelt::test::create_file;
using quelt::test::eeg_signal;
using quelt::test::LogCapture;
using quelt::test::read_bytes;
using quelt::test::ScratchDir;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A main header plus one 256-byte block for each of the 33 signals: 32 EEG and the annotation
// signal.
constexpr std::size_t kHeaderBytes = 256 * 34;

// Each second-long record holds 2 bytes per sample for 32 channels plus 120 annotation bytes, e.g.
// 32 * 2 * 250 + 120 = 16120 at 250 Hz.
std::size_t record_bytes(std::size_t rate) { return 32 * 2 * rate + 120; }

// A batch of `samples` samples; channel c, sample i holds value(c, i).
template <class Value>
EdfSampleBatch make_batch(std::size_t samples, std::vector<std::uint32_t> stats, Value value,
                          std::size_t channels = 32) {
    EdfSampleBatch batch;
    batch.channels.assign(channels, quelt::edf::EdfChannelSamples(samples));
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < samples; ++i) batch.channels[c][i] = value(c, i);
    }
    // The status list is copied as given and may be shorter than the batch.
    batch.stats.assign(stats.begin(), stats.end());
    return batch;
}

EdfSampleBatch zeros(std::size_t samples, std::vector<std::uint32_t> stats = {}, std::size_t channels = 32) {
    return make_batch(samples, std::move(stats), [](std::size_t, std::size_t) { return 0.0; }, channels);
}

// Puts a writer of the 32 EEG signals into EDF_WRITER for one test and takes it
// out again at the end.
class RecorderTest : public ::testing::Test {
protected:
    // The writer gets a fresh file unless a descriptor is passed in. It is moved into the shared
    // slot under the slot's mutex, where the recorder finds it.
    void install_writer(int rate, std::optional<quelt::edf::OwnedFd> file = std::nullopt) {
        path_ = dir_.file("recording.edf");
        EdfWriter writer(file ? std::move(*file) : create_file(path_));
        for (int i = 0; i < 32; ++i) ASSERT_TRUE(writer.add_signal(eeg_signal(i, rate)));
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        slot.writer.emplace(std::move(writer));
    }
    // The writer is swapped out under the lock but finalized outside it, which leaves the slot
    // empty. A test may therefore call TearDown itself before the automatic call, and the second
    // call finds nothing.
    void TearDown() override {
        EdfWriterSlot& slot = EDF_WRITER();
        std::optional<EdfWriter> writer;
        {
            std::lock_guard lock(slot.mutex);
            writer.swap(slot.writer);
        }
        if (writer) (void)std::move(*writer).finalize();
    }

    // Dereferences the slot's writer, so install_writer must have run first.
    template <class F>
    auto with_writer(F f) {
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        return f(*slot.writer);
    }
    // Trigger annotations carry no duration, marked by -1. Onsets are in 1e-7 s units, so sample n
    // at 250 Hz has onset n * 40000.
    std::vector<std::pair<std::string, std::int64_t>> pending() {
        return with_writer([](EdfWriter& w) {
            std::vector<std::pair<std::string, std::int64_t>> out;
            for (const auto& a : w.annotations().pending()) {
                EXPECT_EQ(a.duration, -1);
                out.emplace_back(a.description, a.onset);
            }
            return out;
        });
    }
    std::uint64_t records() {
        return with_writer([](EdfWriter& w) { return w.records_written(); });
    }

    ScratchDir dir_;
    std::string path_;
};

// Each section must match the designed coefficients bit for bit and start with zero state. Three
// inputs of 100 in a row decay, as a high-pass should. limit_to_physical_range clamps to ±5000 and
// passes NaN through.
TEST(EdfHighpass, CoefficientsAndStepsAsDesigned) {
    struct Case {
        double rate, b0, a1, a2;
    };
    const Case cases[] = {
        {250, 0.9971605936725064, 1.9943131251004702, -0.9943292495895555},
        {500, 0.9985792876279872, 1.997156556831312, -0.997160593680637},
        {1000, 0.9992893913318768, 1.9985782776990106, -0.9985792876284967},
        {2000, 0.9996446325229307, 1.9992891387598135, -0.999289391331909},
    };
    for (const Case& c : cases) {
        const auto section = edf_highpass(c.rate);
        EXPECT_EQ(section.a, c.b0) << c.rate;
        EXPECT_EQ(section.d1, c.a1) << c.rate;
        EXPECT_EQ(section.d2, c.a2) << c.rate;
        EXPECT_EQ(section.w1, 0.0);
        EXPECT_EQ(section.w2, 0.0);
    }
    auto section = edf_highpass(250);
    EXPECT_EQ(section.apply(100.0), 99.71605936725064);
    EXPECT_EQ(section.apply(100.0), 99.14898661215499);
    EXPECT_EQ(section.apply(100.0), 98.58353085836565);
    const double step = section.apply(-7000.0);
    EXPECT_EQ(step, -6981.820523020838);
    EXPECT_EQ(limit_to_physical_range(step), -5000.0);
    EXPECT_EQ(limit_to_physical_range(5000.5), 5000.0);
    EXPECT_EQ(limit_to_physical_range(-4999.5), -4999.5);
    EXPECT_TRUE(std::isnan(limit_to_physical_range(section.apply(kNaN))));
}

TEST_F(RecorderTest, StatusChangesBecomeTriggerAnnotationsAtTheirSample) {
    install_writer(250);
    LogCapture capture;
    EdfRecorder recorder(250);

    std::vector<std::uint32_t> stats(20, 0);
    stats[12] = 3;
    // The batch covers samples 0..19, so status 3 starts at 12 and ends at 14.
    stats[13] = 3;  // samples 10..14: 0 0 3 3 0
    recorder.handle(zeros(20, stats));
    // The first sample is compared with the last of the batch before; a
    // status list shorter than the batch counts its missing entries as 0.
    recorder.handle(zeros(5, {3, 4, 4}));
    // The 31-channel batch does not advance the counter, so the next batch's sample is 25: 20 + 5
    // samples before it, and 26 in all.
    recorder.handle(zeros(4, {9, 9, 9, 9}, 31));  // refused: the next onsets are not shifted
    recorder.handle(zeros(1, {9}));

    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"trigger_on:0x3", 480000},   // 12 / 250 s
        {"trigger_off", 560000},      // 14 / 250 s
        {"trigger_on:0x3", 800000},   // sample 20
        {"trigger_on:0x4", 840000},   // 3 -> 4: no trigger_off between
        {"trigger_off", 920000},      // sample 23, missing status
        {"trigger_on:0x9", 1000000},  // sample 25
    };
    EXPECT_EQ(pending(), expected);
    EXPECT_EQ(recorder.sample_counter(), 26u);
    EXPECT_EQ(recorder.last_status(), 9u);
    // 26 samples are fewer than the 250 of a record, so nothing is written yet.
    EXPECT_EQ(records(), 0u);

    const auto info = capture.messages(kEdfLogTarget, Level::Info);
    // One info line per transition, six in all.
    ASSERT_EQ(info.size(), 6u);
    EXPECT_EQ(info[0], "EDF stat transition at sample 12: 0x0 -> 0x3 (onset=0.0480s), annotation: trigger_on:0x3");
    EXPECT_EQ(info[3], "EDF stat transition at sample 21: 0x3 -> 0x4 (onset=0.0840s), annotation: trigger_on:0x4");
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Warn), std::vector<std::string>{"Expected 32 channels, got 31"});

    // A recording whose first sample carries a status annotates it at onset 0;
    // one that starts at 0 does not.
    EdfRecorder second(250);
    second.handle(zeros(2, {0xff, 0xff}));
    EdfRecorder third(250);
    third.handle(zeros(2, {0, 0}));
    EXPECT_EQ(pending().back(), (std::pair<std::string, std::int64_t>{"trigger_on:0xff", 0}));
    EXPECT_EQ(pending().size(), expected.size() + 1);
}

// No writer is installed here, and the previous test's TearDown emptied the slot.
TEST_F(RecorderTest, WithoutAWriterTheStatusIsFollowedButNothingIsAnnotated) {
    LogCapture capture;
    EdfRecorder recorder(250);
    recorder.handle(zeros(3, {0, 7, 7}));
    EXPECT_EQ(recorder.last_status(), 7u);
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Info).size(), 1u);
    EXPECT_TRUE(capture.messages(kEdfLogTarget, Level::Warn).empty());
}

TEST_F(RecorderTest, BatchesWithChannelListsOfUnequalLengthAreRefused) {
    install_writer(250);
    LogCapture capture;
    EdfRecorder recorder(250);
    EdfSampleBatch batch = zeros(4, {1, 1, 1, 1});
    batch.channels[17].pop_back();
    recorder.handle(batch);
    // The whole batch is refused before any sample or status is counted.
    EXPECT_EQ(recorder.sample_counter(), 0u);
    EXPECT_EQ(recorder.buffered(), 0u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Warn),
              std::vector<std::string>{"Expected 4 samples in every channel, got 3 in channel 17"});
}

TEST_F(RecorderTest, OneRecordIsWrittenPerSecondOfSamples) {
    struct Case {
        int rate;
        std::vector<std::size_t> batches;
        std::vector<std::uint64_t> records_after;
        std::size_t buffered_at_end;
    };
    // With 250 Hz and batches of 252, 250 and 120, the buffer holds 252 and writes a record,
    // keeping 2. It then holds 252 again and writes another, keeping 2. The last batch leaves 2 +
    // 120 = 122 buffered.
    const Case cases[] = {
        {500, {250, 250, 250, 250}, {0, 1, 1, 2}, 0},
        {250, {250, 250}, {1, 2}, 0},
        {250, {252, 250, 120}, {1, 2, 2}, 122},  // gap-filled batches carry over
        {1000, {100, 100, 100}, {0, 0, 0}, 300},
    };
    for (const Case& c : cases) {
        install_writer(c.rate);
        EdfRecorder recorder(static_cast<std::uint64_t>(c.rate));
        for (std::size_t b = 0; b < c.batches.size(); ++b) {
            recorder.handle(zeros(c.batches[b]));
            EXPECT_EQ(records(), c.records_after[b]) << c.rate << " batch " << b;
        }
        EXPECT_EQ(recorder.buffered(), c.buffered_at_end);
        LogCapture capture;
        recorder.finish();
        std::vector<std::string> debug = {};
        if (c.buffered_at_end != 0) {
            debug.push_back("Discarding " + std::to_string(c.buffered_at_end) +
                            " remaining samples (less than samples_per_record)");
        }
        EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Debug), debug);
        EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Info),
                  std::vector<std::string>{"EDF data channel closed, stopping recorder"});
        // Finalizes so the file size can be read. A run with no records leaves an empty file, with
        // no header.
        TearDown();
        const std::uint64_t written = c.records_after.back();
        EXPECT_EQ(read_bytes(path_).size(), written == 0 ? 0 : kHeaderBytes + written * record_bytes(c.rate));
        // Removed so the next case's install_writer starts a new file.
        std::filesystem::remove(path_);
    }
}

TEST_F(RecorderTest, RecordsHoldTheFilteredLimitedValuesOfEveryChannel) {
    install_writer(250);
    EdfRecorder recorder(250);
    // Channel c: a step of 1000 * c microvolts from sample 0 on (channels 6
    // and up overshoot the limit at first), channel 1 has one NaN.
    auto value = [](std::size_t c, std::size_t i) { return c == 1 && i == 300 ? kNaN : 1000.0 * static_cast<double>(c); };
    for (std::size_t first = 0; first < 500; first += 100) {
        recorder.handle(make_batch(100, {}, [&](std::size_t c, std::size_t i) { return value(c, first + i); }));
    }
    ASSERT_EQ(records(), 2u);
    const std::string bytes = read_bytes(path_);
    ASSERT_EQ(bytes.size(), kHeaderBytes + 2 * record_bytes(250));
    for (std::size_t c = 0; c < 32; ++c) {
        // Each channel is filtered on its own from zero state across both records, so the filter
        // state carries over from one record to the next.
        auto section = edf_highpass(250);
        std::vector<double> expected;
        for (std::size_t i = 0; i < 500; ++i) expected.push_back(limit_to_physical_range(section.apply(value(c, i))));
        const DigitalScaling scaling(eeg_signal(static_cast<int>(c), 250));
        for (std::size_t r = 0; r < 2; ++r) {
            std::string want(2 * 250, '\0');
            scaling.encode(std::span<const double>(expected.data() + 250 * r, 250), want.data());
            // Within a record, channel c's 250 two-byte samples start at byte c * 500.
            EXPECT_EQ(bytes.substr(kHeaderBytes + r * record_bytes(250) + c * 500, 500), want) << c << " " << r;
        }
    }
    EXPECT_EQ(recorder.buffered(), 0u);
}

TEST_F(RecorderTest, AFileThatFailsForGoodEndsTheRecordingWithOneError) {
    const std::string path = dir_.file("read_only.edf");
    create_file(path);
    // The read-only descriptor makes every write fail with a bad descriptor error.
    install_writer(250, quelt::edf::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    EDF_RECORDING().store(true);
    LogCapture capture;
    EdfRecorder recorder(250);
    // Each batch is one second, so the first batch already tries to write a record.
    for (int b = 0; b < 4; ++b) recorder.handle(zeros(250, {0, static_cast<std::uint32_t>(b + 1)}));
    EXPECT_TRUE(capture.messages(kEdfLogTarget, Level::Warn).empty());
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Error),
              std::vector<std::string>{
                  "EDF recording ended: IO error: Bad file descriptor; the file ends at its last complete record"});
    // The failure clears the global recording flag and logs a single error. The batches after it
    // are dropped.
    EXPECT_FALSE(EDF_RECORDING().load());
    EXPECT_EQ(recorder.buffered(), 0u);
    // The changes of the first batch went with its record; later ones are not kept.
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(records(), 0u);
}

}  // namespace
