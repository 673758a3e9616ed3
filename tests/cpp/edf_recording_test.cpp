// Recordings started, fed and stopped the way the EEG path and the Python
// functions do it: the state a start and a stop leave, the background stop of
// a full queue (with the recorder held back), the background stop of a
// recording that has ended, and a file that fails while recording.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "edf/batch_queue.h"
#include "edf/batch_sender.h"
#include "edf/mod.h"
#include "edf/recorder.h"
#include "edf/writer.h"
#include "edf_test_support.h"
#include "hv_ble_core/runtime.h"
#include "log_capture.h"
#include "pipeline_support.h"
#include "quelt/buffer_settings.h"
#include "quelt/edf_start.h"
#include "quelt/eeg_path.h"

namespace {

using namespace quelt::edf;
using quelt::log::Level;
using quelt::test::eventually;
using quelt::test::FileSizeLimit;
using quelt::test::LogCapture;
using quelt::test::read_bytes;
using quelt::test::ScratchDir;
namespace pl = quelt::quelt;
namespace rt = quelt::hv_ble_core::runtime;

using StopResult = quelt::base::Expected<void, std::string>;

constexpr std::string_view kRecordingDataTarget = "quelt_sdk::quelt::data";
constexpr std::size_t kRecordingHeaderBytes = 256 * 34;
constexpr std::size_t kRecordBytes = 32 * 2 * 250 + 120;
const std::string kFull =
    "\u26a0\ufe0f EDF recording channel is full or closed: no available capacity. Stopping EDF recording to prevent OOM!";

EdfSampleBatch batch_of(std::size_t samples, double value = 10.0) {
    EdfSampleBatch batch;
    batch.channels.assign(32, quelt::edf::EdfChannelSamples(samples, value));
    batch.stats.assign(samples, 0);
    return batch;
}

StopResult stop() { return rt::block_on(stop_recording()); }

bool writer_present() {
    EdfWriterSlot& slot = EDF_WRITER();
    std::lock_guard lock(slot.mutex);
    return slot.writer.has_value();
}

bool recorder_handle_present() {
    EdfRecorderTaskSlot& slot = EDF_RECORDER_TASK();
    std::lock_guard lock(slot.mutex);
    return slot.handle.has_value();
}

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::EEG_SAMPLE_RATE_HZ().store(250);
        pl::set_cfg(pl::DEFAULT_EEG_BUFFER_LEN, pl::DEFAULT_IMU_BUFFER_LEN, pl::DEFAULT_IMP_WIN_LEN);
        if (is_edf_recording() || writer_present()) (void)stop();
    }
    void TearDown() override {
        if (is_edf_recording() || writer_present()) (void)stop();
        quelt::edf::set_edf_stop_task(nullptr);
    }
    std::string start() {
        auto started = pl::start_edf_recording_impl(dir_.path().string(), "P001", "M", "01-JAN-1990", "TestPatient");
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return started ? started.value() : std::string();
    }

    ScratchDir dir_;
};

TEST_F(RecordingTest, AStartedRecordingRecordsEveryCompleteSecondUntilItsStop) {
    LogCapture capture;
    const std::string path = start();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir_.path());
    EXPECT_TRUE(is_edf_recording());
    EXPECT_TRUE(writer_present());
    EXPECT_TRUE(recorder_handle_present());
    EXPECT_TRUE(quelt::edf::has_edf_batch_sender());
    EXPECT_EQ(read_bytes(path).size(), 0u);  // the header comes with the first record

    auto again = pl::start_edf_recording_impl(dir_.path().string(), "a", "b", "c", "d");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "EDF recording is already running");
    EXPECT_TRUE(quelt::edf::has_edf_batch_sender());  // the running recording keeps its queue

    for (int i = 0; i < 3; ++i) quelt::edf::feed_edf_recording(batch_of(250));
    quelt::edf::feed_edf_recording(batch_of(100));  // less than a second: not written
    capture.clear();
    ASSERT_TRUE(stop());

    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(writer_present());
    EXPECT_FALSE(recorder_handle_present());
    EXPECT_FALSE(quelt::edf::has_edf_batch_sender());
    EXPECT_EQ(read_bytes(path).size(), kRecordingHeaderBytes + 3 * kRecordBytes);

    const auto records = capture.records();
    std::vector<std::string> edf;
    for (const auto& r : records) {
        if (r.target == kEdfLogTarget) edf.push_back(r.message);
    }
    // The stop's records and the recorder's are each in their order; the
    // recorder, on its own thread, sees the closed queue as soon as the stop
    // drops the sender, so its records may come before the stop's first one,
    // but always before the writer is finalised.
    const std::vector<std::string> stop_lines = {"Stopping EDF recording",
                                                 "Awaiting EDF subscription task to finish...",
                                                 "Finalizing EDF recording"};
    const std::vector<std::string> recorder_lines = {
        "EDF data channel closed, stopping recorder",
        "Discarding 100 remaining samples (less than samples_per_record)"};
    std::vector<std::string> from_stop;
    std::vector<std::string> from_recorder;
    for (const std::string& line : edf) {
        const bool of_stop = std::find(stop_lines.begin(), stop_lines.end(), line) != stop_lines.end();
        (of_stop ? from_stop : from_recorder).push_back(line);
    }
    EXPECT_EQ(from_stop, stop_lines);
    EXPECT_EQ(from_recorder, recorder_lines);
    ASSERT_FALSE(edf.empty());
    EXPECT_EQ(edf.back(), "Finalizing EDF recording");
    EXPECT_TRUE(capture.messages(kEdfLogTarget, Level::Warn).empty());

    capture.clear();
    const StopResult second = stop();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "EDF recording is not running");
    EXPECT_EQ(capture.messages(kEdfLogTarget), std::vector<std::string>{"Stopping EDF recording"});

    // A new recording starts from a clean state.
    const std::string next = start();
    EXPECT_NE(next, path);
    ASSERT_TRUE(stop());
}

TEST_F(RecordingTest, TheSampleRateSetsTheRecordLengthAndTheBatchLengthMustDivideIt) {
    pl::EEG_SAMPLE_RATE_HZ().store(1000);
    pl::set_cfg(300, pl::DEFAULT_IMU_BUFFER_LEN, pl::DEFAULT_IMP_WIN_LEN);
    auto refused = pl::start_edf_recording_impl(dir_.path().string(), "P", "M", "X", "N");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Sample rate (1000) must be a multiple of batch_size (300). Either change sample rate or call "
              "subscribe_eeg_data() with a compatible batch_size.");
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(quelt::edf::has_edf_batch_sender());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    pl::set_cfg(0, pl::DEFAULT_IMU_BUFFER_LEN, pl::DEFAULT_IMP_WIN_LEN);  // cut as batches of 1
    LogCapture capture;
    const std::string path = start();
    EXPECT_EQ(capture.count("samples_per_record: 1000"), 1u);
    quelt::edf::feed_edf_recording(batch_of(1500));
    ASSERT_TRUE(stop());
    const std::string bytes = read_bytes(path);
    const std::size_t record = 32 * 2 * 1000 + 120;
    ASSERT_EQ(bytes.size(), kRecordingHeaderBytes + record);
    // The samples-per-record fields of the 33 signals follow the 216 bytes of
    // the other fields of every signal.
    for (std::size_t signal = 0; signal < 32; ++signal) {
        EXPECT_EQ(bytes.substr(256 + 33 * 216 + 8 * signal, 8), "1000    ") << signal;
    }
    EXPECT_EQ(bytes.substr(256 + 33 * 216 + 8 * 32, 8), "60      ");  // the annotation signal
}

TEST_F(RecordingTest, AFullQueueStopsTheRecordingInTheBackgroundOneStopAtATime) {
    const std::string path = start();
    LogCapture capture;
    std::optional<quelt::async::TaskHandle<StopResult>> python_stop;
    {
        // The recorder blocks on its first record while the queue fills up.
        std::unique_lock hold(EDF_WRITER().mutex);
        quelt::edf::feed_edf_recording(batch_of(250));
        for (std::size_t i = 0; i <= EDF_BATCH_CAPACITY && capture.count(kFull) == 0; ++i) {
            quelt::edf::feed_edf_recording(batch_of(1));
        }
        ASSERT_EQ(capture.count(kFull), 1u);
        // A batch cut before the stop has taken the sender starts one more stop.
        quelt::edf::feed_edf_recording(batch_of(1));
        ASSERT_TRUE(eventually([&] { return capture.count("EDF subscription task join timed out, aborting task") == 1; },
                               std::chrono::milliseconds(5000)));
        EXPECT_FALSE(is_edf_recording());
        // A stop from Python meanwhile waits for the one in progress.
        python_stop = rt::spawn_with_handle(stop_recording());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(python_stop->is_finished());
    }
    auto joined = rt::block_on(python_stop->join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(joined.value());
    EXPECT_EQ(joined.value().error(), "EDF recording is not running");
    const std::size_t background_stops = capture.count(kFull);
    ASSERT_TRUE(eventually([&] {
        return capture.count("Failed to stop EDF recording: EDF recording is not running") == background_stops - 1;
    }));

    // The record being written when the abort came is complete; the queued
    // batches are gone.
    EXPECT_EQ(capture.count("Finalizing EDF recording"), 1u);
    EXPECT_EQ(capture.count("EDF data channel closed, stopping recorder"), 0u);
    EXPECT_EQ(read_bytes(path).size(), kRecordingHeaderBytes + kRecordBytes);
    EXPECT_FALSE(writer_present());
    EXPECT_FALSE(quelt::edf::has_edf_batch_sender());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(capture.messages(kRecordingDataTarget, Level::Error).size(), 2 * background_stops - 1);
}

TEST_F(RecordingTest, ABackgroundStopForARecordingThatEndedLeavesTheNextOneRunning) {
    const std::string first = start();
    const std::uint64_t first_number = running_recording();
    EXPECT_NE(first_number, 0u);
    ASSERT_TRUE(stop());
    EXPECT_EQ(running_recording(), 0u);
    const std::string second = start();
    EXPECT_EQ(running_recording(), first_number + 1);

    // The pipeline's stop task for the first recording runs only now.
    LogCapture capture;
    rt::block_on(stop_edf_recording_task(first_number));
    EXPECT_EQ(capture.messages(kRecordingDataTarget, Level::Error),
              std::vector<std::string>{"Failed to stop EDF recording: EDF recording is not running"});
    EXPECT_TRUE(capture.messages(kEdfLogTarget).empty());
    EXPECT_TRUE(is_edf_recording());
    EXPECT_TRUE(quelt::edf::has_edf_batch_sender());
    quelt::edf::feed_edf_recording(batch_of(250));

    // One for the running recording stops it, and reports nothing more.
    capture.clear();
    rt::block_on(stop_edf_recording_task(first_number + 1));
    EXPECT_TRUE(capture.messages(kRecordingDataTarget, Level::Error).empty());
    EXPECT_EQ(capture.count("Finalizing EDF recording"), 1u);
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(quelt::edf::has_edf_batch_sender());
    EXPECT_EQ(read_bytes(second).size(), kRecordingHeaderBytes + kRecordBytes);
    EXPECT_EQ(read_bytes(first).size(), 0u);
}

// A rate check reads the running recording's rate, then ends it: a recording
// that stops and gives way to a new one between the two steps takes only
// itself along.
TEST_F(RecordingTest, ARateCheckEndsOnlyTheRecordingWhoseRateItRead) {
    const std::string first = start();
    const std::optional<RecordingRate> read = running_recording_rate();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->number, running_recording());
    EXPECT_EQ(read->sample_rate, 250u);
    ASSERT_TRUE(stop());
    pl::EEG_SAMPLE_RATE_HZ().store(1000);
    const std::string second = start();

    LogCapture capture;
    end_recording_for_rate(*read, 1000);
    EXPECT_TRUE(is_edf_recording());
    EXPECT_TRUE(quelt::edf::has_edf_batch_sender());
    EXPECT_TRUE(capture.messages(kEdfLogTarget, Level::Error).empty());

    // The running recording's own check still ends it.
    end_recording_on_rate_change(250);
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(quelt::edf::has_edf_batch_sender());
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Error),
              std::vector<std::string>{"EDF recording ended: the EEG sample rate changed from 1000 Hz to 250 Hz; "
                                       "the file ends at its last whole second at 1000 Hz"});
    EXPECT_TRUE(stop());
}

// A file holds one rate. The EEG path feeds each batch at the stream's rate;
// one of another rate (stated while the recording put its queue in place, so
// that the frame's own check found no queue to close) ends the recording
// instead of reaching it.
TEST_F(RecordingTest, ABatchOfAnotherRateEndsTheRecordingInsteadOfReachingIt) {
    const std::string path = start();
    EXPECT_TRUE(quelt::edf::feed_edf_recording(batch_of(250), 250));
    EXPECT_TRUE(quelt::edf::feed_edf_recording(batch_of(250)));  // no rate said: not checked
    EXPECT_FALSE(quelt::edf::feed_edf_recording(batch_of(250), 500));
    EXPECT_TRUE(is_edf_recording());

    LogCapture capture;
    pl::EEG_SAMPLE_RATE_HZ().store(500);
    pl::set_cfg(1, pl::DEFAULT_IMU_BUFFER_LEN, pl::DEFAULT_IMP_WIN_LEN);
    pl::handle_eeg_data(*quelt::test::eeg_message(1, 1).eeg->data);
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(quelt::edf::has_edf_batch_sender());
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Error),
              std::vector<std::string>{"EDF recording ended: the EEG sample rate changed from 250 Hz to 500 Hz; "
                                       "the file ends at its last whole second at 250 Hz"});
    ASSERT_TRUE(stop());
    EXPECT_EQ(read_bytes(path).size(), kRecordingHeaderBytes + 2 * kRecordBytes);
}

// A file size limit is no full disk that may clear: the recording ends at
// once, visibly, and its stop reports the failure.
TEST_F(RecordingTest, AFileThatFailsForGoodEndsTheRecordingAndTheStopReportsTheFailure) {
    const std::string path = start();
    LogCapture capture;
    const std::string ended = "EDF recording ended: IO error: File too large; the file ends at its last complete record";
    {
        FileSizeLimit limit(kRecordingHeaderBytes + 2 * kRecordBytes + kRecordBytes / 2);
        for (int i = 0; i < 5; ++i) quelt::edf::feed_edf_recording(batch_of(250));
        ASSERT_TRUE(eventually([&] { return capture.count(ended) == 1; }));
        EXPECT_FALSE(is_edf_recording());
        EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "after the end").error(), "EDF recording is not active");
        quelt::edf::feed_edf_recording(batch_of(500));
        const StopResult stopped = stop();
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), "IO error: File too large");
    }
    EXPECT_EQ(capture.count(ended), 1u);
    EXPECT_TRUE(capture.messages(kEdfLogTarget, Level::Warn).empty());
    EXPECT_EQ(read_bytes(path).size(), kRecordingHeaderBytes + 2 * kRecordBytes);
    EXPECT_EQ(read_bytes(path).substr(236, 8), "2       ");
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(writer_present());
}

TEST_F(RecordingTest, AnnotationsNeedARunningRecordingAndAWriter) {
    struct Case {
        double onset;
        std::optional<double> duration;
        std::string description;
        std::string error;
    };
    EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "x").error(), "EDF recording is not active");
    start();
    const Case cases[] = {
        {-1.0, std::nullopt, "x", "Invalid file format: Annotation onset cannot be negative"},
        {1.0, -0.5, "x", "Invalid file format: Annotation duration cannot be negative"},
        {1.0, std::nullopt, "", "Invalid file format: Annotation description cannot be empty"},
        {1.0, std::nullopt, std::string(513, 'a'), "Invalid file format: Annotation description too long (max 512 characters)"},
    };
    for (const Case& c : cases) EXPECT_EQ(add_edf_annotation(c.onset, c.duration, c.description).error(), c.error);
    LogCapture capture;
    EXPECT_TRUE(add_edf_annotation(5.5, std::nullopt, "stimulus_onset"));
    EXPECT_TRUE(add_edf_annotation(10, 2.5, "task_block"));
    EXPECT_EQ(capture.messages(kEdfLogTarget, Level::Debug),
              (std::vector<std::string>{"Added EDF annotation at 5.5s: stimulus_onset",
                                        "Added EDF annotation at 10s (duration: 2.5s): task_block"}));

    std::optional<EdfWriter> taken;
    {
        std::lock_guard lock(EDF_WRITER().mutex);
        taken.swap(EDF_WRITER().writer);
    }
    EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "x").error(), "EDF writer not available");
    {
        std::lock_guard lock(EDF_WRITER().mutex);
        taken.swap(EDF_WRITER().writer);
    }
}

}  // namespace
