/*
 * Tests the AFE/EEG path of the pipeline, in which decoded EEG messages are cut into batches, have
 * small counter gaps filled at batch seams, are scaled to microvolts and are then handed to a user
 * callback worker, a broadcast channel, an EDF queue and an LSL outlet. Each test feeds messages
 * through the PipelineTest fixture and reads back what the fixture's hooks recorded. Delivery runs
 * on other threads, so the tests poll with eventually and copy hook state only while holding
 * hooks().mutex. pl::set_cfg changes the batch length, hooks().set_eeg turns the callback consumer
 * on or off, and the EEG gate holds a callback so that batches pile up behind it.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf/batch_queue.h"
#include "edf/batch_sender.h"
#include "log_capture.h"
#include "lsl/clock.h"
#include "lsl/outlet.h"
#include "pipeline_support.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_path.h"
#include "quelt/eeg_workers.h"

namespace {

using namespace quelt::test;
using quelt::log::Level;
namespace pl = ::quelt::quelt;

// The log target that the EDF tests match exact error records against.
constexpr std::string_view kEegDataTarget = "quelt_sdk::quelt::data";

class EegPath : public PipelineTest {
protected:
    // Feeds `count` consecutive samples starting at `first`, ten per message.
    void feed_samples(std::uint32_t first, std::size_t count) {
        // Splits the run into messages of at most ten samples; for example, 25 samples from 1000
        // become messages starting at 1000, 1010 and 1020, holding 10, 10 and 5 samples.
        while (count > 0) {
            const std::size_t n = count < 10 ? count : 10;
            feed(eeg_message(first, n));
            first += static_cast<std::uint32_t>(n);
            count -= n;
        }
    }
    // Copies the batch under the hooks mutex because the callback thread appends to the list
    // concurrently; at() throws if batch i has not arrived yet, so callers wait with batches()
    // first.
    pl::AfeEegBatch batch(std::size_t i) {
        std::lock_guard lock(hooks().mutex);
        return hooks().batches.at(i);
    }
    // Waits until at least n batches have reached the callback; callers wrap it in ASSERT_TRUE so
    // that a missing batch stops the test.
    bool batches(std::size_t n) {
        return eventually([&] { return hooks().batch_count() >= n; });
    }
};

// With the default batch length of 250: 24 messages leave 240 samples pending, 8 more make 248,
// and a 7-sample message makes 255, so exactly one batch of 250 is cut and 5 samples stay pending.
TEST_F(EegPath, BatchesAreCutEveryBatchLengthPacketsAndDecodedWithTheReportedGain) {
    hooks().set_eeg(true);
    qp::MainApp config;
    config.eeg = qp::EegAcqResponse{};
    config.eeg->config = qp::EegConfig{4, 7, 1};  // GAIN_24
    feed(config);
    // Taken before any sample is fed, so it is a lower bound for every timestamp in the batch.
    const double before = quelt::lsl::local_clock();
    feed_samples(1000, 240);
    EXPECT_EQ(pl::eeg_packet_count(), 240u);
    feed_samples(1240, 8);
    feed(eeg_message(1248, 7));  // 248 + 7: one batch of 250, 5 left
    ASSERT_TRUE(batches(1));
    EXPECT_EQ(pl::eeg_packet_count(), 5u);
    const pl::AfeEegBatch b = batch(0);
    ASSERT_EQ(b.rows(), 250u);
    ASSERT_EQ(b.channels.size(), 250u * 32u);
    ASSERT_EQ(b.sequence_numbers.size(), 250u);
    ASSERT_EQ(b.lsl_timestamps.size(), 250u);
    ASSERT_EQ(b.stats.size(), 250u);
    for (std::size_t i = 0; i < 250; ++i) {
        const std::uint32_t ts = 1000 + static_cast<std::uint32_t>(i);
        EXPECT_EQ(b.sequence_numbers[i], ts);
        // Rows are 32 floats wide, and sample(i) is row i; the expected value uses gain 24 because
        // of the config fed above.
        for (std::size_t c = 0; c < 32; ++c) EXPECT_EQ(b.sample(i)[c], microvolts(default_raw(ts, c), 24.0));
    }
    // One clock reading per message: ten samples share it, the next message is later or equal.
    EXPECT_GE(b.lsl_timestamps[0], before);
    // Samples 0 to 9 came from the single message starting at 1000.
    EXPECT_EQ(b.lsl_timestamps[0], b.lsl_timestamps[9]);
    EXPECT_LE(b.lsl_timestamps[9], b.lsl_timestamps[10]);
    EXPECT_LE(b.lsl_timestamps[249], quelt::lsl::local_clock());
}

// Batch length 3 turns a 10-sample message into batches 1-3, 4-6 and 7-9 and leaves sample 10
// pending. Length 0 then behaves as 1, so sample 10, 11 and 12 each become a batch, six in total.
TEST_F(EegPath, ALowBatchLengthCutsEveryCompleteBatchOfAMessage) {
    hooks().set_eeg(true);
    pl::set_cfg(3, 100, 250);
    feed(eeg_message(1, 10));
    ASSERT_TRUE(batches(3));
    EXPECT_EQ(pl::eeg_packet_count(), 1u);
    EXPECT_EQ(batch(2).sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{7, 8, 9}));
    pl::set_cfg(0, 100, 250);  // acts as 1
    feed(eeg_message(11, 2));
    ASSERT_TRUE(batches(6));
    EXPECT_EQ(pl::eeg_packet_count(), 0u);
    EXPECT_EQ(batch(5).sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{12}));
}

// With batch length 2, each case yields two batches, one ending at last and one starting at next.
// Only a gap of 1 to 3 missing counters is filled; consecutive, 4 or more missing, equal or
// backwards counters get no fills.
TEST_F(EegPath, SeamGapsOfOneToThreeSamplesAreFilledWithTheLastValues) {
    struct Case {
        std::uint32_t last;  // counter of the previous batch's last packet
        std::uint32_t next;  // counter of the next batch's first packet
        std::vector<std::uint32_t> filled;
    };
    // The wrap case fills 0 because counter arithmetic is modulo 2^32: 4294967295 + 1 is 0 and
    // then comes 1.
    const Case cases[] = {
        {1000, 1003, {1001, 1002}},
        {1000, 1002, {1001}},
        {1000, 1004, {1001, 1002, 1003}},
        {4294967295u, 1, {0}},  // wraps
        {1000, 1001, {}},
        {1000, 1005, {}},
        {1000, 1000, {}},
        {1000, 990, {}},
    };
    hooks().set_eeg(true);
    pl::set_cfg(2, 100, 250);
    std::size_t seen = 0;
    for (const Case& c : cases) {
        // Status is nonzero on multiples of 3, so the test can tell that fill rows carry status 0
        // and not a neighbour's status.
        auto stat = [](std::uint32_t ts) { return ts % 3 == 0 ? 7u : 0u; };
        // Starts at last - 1 so that this message's second sample carries the counter last.
        feed(eeg_message(c.last - 1, 2, 0, {}, stat));
        feed(eeg_message(c.next, 2, 0, {}, stat));
        seen += 2;
        ASSERT_TRUE(batches(seen));
        const pl::AfeEegBatch b = batch(seen - 1);
        const std::size_t fills = c.filled.size();
        ASSERT_EQ(b.rows(), fills + 2) << c.last << "->" << c.next;
        const pl::AfeEegBatch previous = batch(seen - 2);
        const std::span<const float> previous_last = previous.sample(previous.rows() - 1);
        const std::vector<float> last_values(previous_last.begin(), previous_last.end());
        for (std::size_t k = 0; k < fills; ++k) {
            EXPECT_EQ(b.sequence_numbers[k], c.filled[k]);
            // Fill rows take the timestamp of the first real sample that follows them.
            EXPECT_EQ(b.lsl_timestamps[k], b.lsl_timestamps[fills]);
            EXPECT_EQ(std::vector<float>(b.sample(k).begin(), b.sample(k).end()), last_values);
            EXPECT_EQ(b.stats[k], 0u);
        }
        EXPECT_EQ(b.sequence_numbers[fills], c.next);
        EXPECT_EQ(b.stats[fills], stat(c.next));
    }
}

// A batch cut with no consumer is dropped and stops the worker. The test then checks that the seam
// is reset, so 105 is not filled when 106 arrives after 104.
TEST_F(EegPath, WithoutConsumersBatchesAreDroppedAndTheSeamIsForgotten) {
    pl::set_cfg(2, 100, 250);
    hooks().set_eeg(true);
    feed(eeg_message(100, 2));
    ASSERT_TRUE(batches(1));
    hooks().set_eeg(false);
    {
        LogCapture capture;
        feed(eeg_message(103, 2));  // cut without consumer: dropped, worker stopped
        EXPECT_EQ(capture.count("AFE/EEG user callback worker stopped"), 1u);
    }
    EXPECT_FALSE(pl::eeg_callback_worker_running());
    hooks().set_eeg(true);
    feed(eeg_message(106, 2));  // gap of 2 after 104, but the seam was forgotten
    ASSERT_TRUE(batches(2));
    EXPECT_EQ(batch(1).sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{106, 107}));
}

TEST_F(EegPath, APayloadOfTheWrongLengthKeepsItsPlaceAsMissingValues) {
    hooks().set_eeg(true);
    pl::set_cfg(3, 100, 250);
    // Samples 4 and 6 get a 100-byte payload where 108 bytes are expected, so their rows become
    // NaN while sample 5 decodes normally.
    auto payload = [](std::uint32_t ts) { return ts == 6 || ts == 4 ? Bytes(100, 0) : default_payload(ts); };
    LogCapture capture;
    feed(eeg_message(4, 3, 0, payload));
    ASSERT_TRUE(batches(1));
    const pl::AfeEegBatch b = batch(0);
    ASSERT_EQ(b.rows(), 3u);
    for (std::size_t i : {0u, 2u}) {
        for (float v : b.sample(i)) EXPECT_TRUE(std::isnan(v));
    }
    for (std::size_t c = 0; c < 32; ++c) EXPECT_EQ(b.sample(1)[c], microvolts(default_raw(5, c), 6.0));
    // The last packet is decoded twice: once for the seam, once for the batch.
    EXPECT_EQ(capture.count("Invalid EEG data length: 100, expected 108"), 3u);
}

// 240 samples are fed while the callback is off, so no batch is cut yet. Turning it on and feeding
// 10 more cuts a batch that begins at 0, which shows that samples pending from before are kept.
TEST_F(EegPath, AWorkerStartedByACutReceivesThatCutsBatchAndRunsOnTheBlockingPool) {
    feed_samples(0, 240);
    hooks().set_eeg(true);  // set while data flows
    LogCapture capture;
    feed_samples(240, 10);
    ASSERT_TRUE(batches(1));
    EXPECT_EQ(batch(0).sequence_numbers.front(), 0u);
    EXPECT_EQ(capture.count("AFE/EEG user callback worker started"), 1u);
    std::lock_guard lock(hooks().mutex);
    // The callback must run on a thread other than the test thread.
    EXPECT_NE(hooks().eeg_threads[0], std::this_thread::get_id());
}

// The hook faults once, which ends the worker. The next batch must start a new worker and arrive
// as {2}.
TEST_F(EegPath, AWorkerEndedByAFaultIsStartedAgainAtTheNextBatch) {
    hooks().set_eeg(true);
    pl::set_cfg(1, 100, 250);
    {
        std::lock_guard lock(hooks().mutex);
        hooks().eeg_throws = 1;
    }
    feed(eeg_message(1, 1));
    ASSERT_TRUE(batches(1));
    ASSERT_TRUE(eventually([] { return !pl::eeg_callback_worker_running(); }));
    feed(eeg_message(2, 1));
    ASSERT_TRUE(batches(2));
    EXPECT_EQ(batch(1).sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{2}));
}

// The callback's hand-off either finds the next batch waiting (the callback
// was busy) or waits for it: each batch, both ways and mixed, reaches the
// callback once, whole and in order, on the blocking pool.
TEST_F(EegPath, EveryBatchReachesTheCallbackOnceAndInOrderWhetherItWaitedOrNot) {
    // With batch length 1, each message is one batch, so ts ends up equal to the number of batches
    // sent.
    hooks().set_eeg(true);
    pl::set_cfg(1, 100, 250);
    const std::size_t bursts[] = {1, 1, 5, 1, 40, 2, 200, 1, 3};  // batches sent while the callback is held
    std::uint32_t ts = 0;
    for (const std::size_t burst : bursts) {
        // A closed gate holds the callback so the rest of a burst queues up; a burst of 1 leaves
        // the gate open, so the callback is already waiting for that batch.
        if (burst > 1) hooks().set_eeg_gate(false);
        for (std::size_t k = 0; k < burst; ++k) feed(eeg_message(ts++, 1));
        hooks().set_eeg_gate(true);
        ASSERT_TRUE(batches(ts)) << "burst of " << burst;
    }
    std::lock_guard lock(hooks().mutex);
    ASSERT_EQ(hooks().batches.size(), ts);
    for (std::uint32_t i = 0; i < ts; ++i) {
        EXPECT_EQ(hooks().batches[i].sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{i}));
        EXPECT_NE(hooks().eeg_threads[i], std::this_thread::get_id());
    }
}

// A worker stopped while its call runs lets the call end but takes no batch
// after it: a batch sent to the worker that replaced it reaches the callback
// once, although the stopped one still listened when it was sent.
TEST_F(EegPath, AWorkerStoppedDuringItsCallTakesNoFurtherBatch) {
    // Batch 1 is held in the callback while the consumer is switched off and on again. Batch 2 is
    // dropped, and batch 3 goes to a replacement worker.
    pl::set_cfg(1, 100, 250);
    hooks().set_eeg(true);
    hooks().set_eeg_gate(false);
    feed(eeg_message(1, 1));
    ASSERT_TRUE(batches(1));  // held in the callback
    hooks().set_eeg(false);
    feed(eeg_message(2, 1));  // no consumer: dropped, worker stopped
    EXPECT_FALSE(pl::eeg_callback_worker_running());
    hooks().set_eeg(true);
    feed(eeg_message(3, 1));  // a new worker; the stopped one has not let go yet
    hooks().set_eeg_gate(true);
    ASSERT_TRUE(batches(2));
    // The stopped worker lets go of the channel once its call returned.
    ASSERT_TRUE(eventually([] { return pl::AFE_EEG_CHANNEL().receiver_count() == 1; }));
    // Only two batches arrive, and the second is {3}, so the stopped worker never took batch 3.
    std::lock_guard lock(hooks().mutex);
    ASSERT_EQ(hooks().batches.size(), 2u);
    EXPECT_EQ(hooks().batches[1].sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{3}));
}

// Batch 0 is held while capacity + 10 more batches are sent. The channel keeps the newest ones,
// drops 1 to 10, and logs one lag record that counts them.
TEST_F(EegPath, ASlowCallbackLosesTheOldestBatchesWithOneLagRecord) {
    hooks().set_eeg(true);
    pl::set_cfg(1, 100, 250);
    hooks().set_eeg_gate(false);
    LogCapture capture;
    feed(eeg_message(0, 1));
    ASSERT_TRUE(batches(1));  // held in the callback
    const std::size_t extra = pl::AFE_EEG_CHANNEL_CAPACITY + 10;
    for (std::uint32_t ts = 1; ts <= extra; ++ts) feed(eeg_message(ts, 1));
    hooks().set_eeg_gate(true);
    ASSERT_TRUE(batches(1 + pl::AFE_EEG_CHANNEL_CAPACITY));
    ASSERT_TRUE(eventually([&] { return capture.count("AFE/EEG user callback worker lagged by 10 batches") == 1; }));
    // Calls resume with the oldest batch still held, then in order.
    EXPECT_EQ(batch(1).sequence_numbers.front(), 11u);
    EXPECT_EQ(batch(pl::AFE_EEG_CHANNEL_CAPACITY).sequence_numbers.front(), extra);
}

// The EDF feed: a queue in the sender slot, a stop task that counts its runs.
std::atomic<int> g_stop_runs{0};
// A stop task that only counts its runs; g_stop_runs is shared by every test in the binary.
asio::awaitable<void> count_stop(std::uint64_t) {
    ++g_stop_runs;
    co_return;
}

// Installs the sender half of a bounded queue in the global EDF slot and sets the recording flag,
// then returns the receiver so the test can read EDF batches or close the queue.
quelt::edf::EdfBatchReceiver start_edf_feed(std::size_t capacity) {
    auto [sender, receiver] = quelt::async::bounded_queue<quelt::edf::EdfSampleBatch>(capacity);
    quelt::edf::put_edf_batch_sender(std::move(sender));
    quelt::edf::EDF_RECORDING().store(true);
    return std::move(receiver);
}

// With batch length 3: sample 11 has a 107-byte payload and counts as missing, and status becomes
// 5 from 12 on. The second message starts at 15, so 13 and 14 are filled from sample 12.
TEST_F(EegPath, TheEdfFeedGetsChannelMajorBatchesWithHeldStatusAtGapsAndZerosForMissingValues) {
    pl::set_cfg(3, 100, 250);
    auto receiver = start_edf_feed(quelt::edf::EDF_BATCH_CAPACITY);
    auto published = pl::AFE_EEG_CHANNEL().subscribe();
    auto stat = [](std::uint32_t ts) { return ts >= 12 ? 5u : 0u; };
    auto payload = [](std::uint32_t ts) { return ts == 11 ? Bytes(107, 0) : default_payload(ts); };
    feed(eeg_message(10, 3, 0, payload, stat));
    feed(eeg_message(15, 3, 0, payload, stat));  // counter gap of 3: fills 13 and 14

    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first.value().channels.size(), 32u);
    for (std::size_t c = 0; c < 32; ++c) {
        ASSERT_EQ(first.value().channels[c].size(), 3u);
        // EDF batches are channel-major, holding 32 vectors with one value per row, as doubles.
        EXPECT_EQ(first.value().channels[c][0], static_cast<double>(microvolts(default_raw(10, c), 6.0)));
        EXPECT_EQ(first.value().channels[c][1], 0.0);  // missing values are written as 0
        EXPECT_EQ(first.value().channels[c][2], static_cast<double>(microvolts(default_raw(12, c), 6.0)));
    }
    EXPECT_EQ(first.value().stats, (quelt::async::RecycledVector<std::uint32_t>{0, 0, 5}));

    auto second = receiver.try_recv();
    ASSERT_TRUE(second.has_value());
    for (std::size_t c = 0; c < 32; ++c) {
        ASSERT_EQ(second.value().channels[c].size(), 5u);
        // Row 0 of the second batch is the fill for 13, which repeats sample 12's values.
        EXPECT_EQ(second.value().channels[c][0], static_cast<double>(microvolts(default_raw(12, c), 6.0)));
        EXPECT_EQ(second.value().channels[c][4], static_cast<double>(microvolts(default_raw(17, c), 6.0)));
    }
    // The trigger held over the gap: no off/on pair for the recorder.
    EXPECT_EQ(second.value().stats, (quelt::async::RecycledVector<std::uint32_t>{5, 5, 5, 5, 5}));

    // The broadcast gets the same samples; its fill samples keep status 0.
    ASSERT_TRUE(published.try_recv().has_value());
    // The first broadcast is the 10 to 12 batch; the second is the filled 13 to 17 batch.
    auto broadcast = published.try_recv();
    ASSERT_TRUE(broadcast.has_value());
    EXPECT_EQ(broadcast.value().stats, (quelt::async::RecycledVector<std::uint32_t>{0, 0, 5, 5, 5}));
    EXPECT_EQ(broadcast.value().sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{13, 14, 15, 16, 17}));
}

// A queue of capacity 1 takes batch 1, and batch 2 finds it full and logs an error. Later, closing
// the receiver makes batch 4 log the closed variant and run the stop task once.
TEST_F(EegPath, AFullOrClosedEdfQueueStartsTheStopTaskAndTheBroadcastGoesOn) {
    pl::set_cfg(1, 100, 250);
    auto receiver = start_edf_feed(1);
    auto published = pl::AFE_EEG_CHANNEL().subscribe();
    feed(eeg_message(1, 1));  // fits

    LogCapture capture;
    feed(eeg_message(2, 1));  // full
    const std::string full =
        "\u26a0\ufe0f EDF recording channel is full or closed: no available capacity. Stopping EDF recording to prevent OOM!";
    EXPECT_EQ(capture.messages(kEegDataTarget, Level::Error), std::vector<std::string>{full});
    feed(eeg_message(3, 1));  // without a stop task set, nothing is started
    EXPECT_EQ(g_stop_runs.load(), 0);

    quelt::edf::set_edf_stop_task(count_stop);
    receiver.close();
    (void)receiver.try_recv();
    capture.clear();
    feed(eeg_message(4, 1));
    EXPECT_EQ(capture.messages(kEegDataTarget, Level::Error),
              std::vector<std::string>{"\u26a0\ufe0f EDF recording channel is full or closed: channel closed. Stopping EDF "
                                       "recording to prevent OOM!"});
    EXPECT_TRUE(eventually([] { return g_stop_runs.load() == 1; }));
    // The sender slot is still filled because only the stop task removes it, and count_stop does
    // not.
    EXPECT_TRUE(quelt::edf::has_edf_batch_sender());  // the stop takes it, not the feed

    // All four batches were still broadcast, whatever happened to the EDF queue.
    for (std::uint32_t ts = 1; ts <= 4; ++ts) {
        auto got = published.try_recv();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got.value().sequence_numbers, (quelt::async::RecycledVector<std::uint32_t>{ts}));
    }
    // Clears the global stop task so later tests do not run count_stop.
    quelt::edf::set_edf_stop_task(nullptr);
}

// A recording flag with no sender installed feeds no EDF and logs no error, while the broadcast
// still gets the batch.
TEST_F(EegPath, ARecordingFlagWithoutASenderFeedsNothingButKeepsBatchesFlowing) {
    pl::set_cfg(1, 100, 250);
    quelt::edf::EDF_RECORDING().store(true);
    auto published = pl::AFE_EEG_CHANNEL().subscribe();
    LogCapture capture;
    feed(eeg_message(1, 1));
    EXPECT_TRUE(published.try_recv().has_value());
    EXPECT_TRUE(capture.messages(kEegDataTarget, Level::Error).empty());
}

// Records every pushed sample under a mutex because the LSL worker calls push_sample from its own
// thread. A push whose index equals fail_at returns -2 and is not recorded; -1 never matches.
struct FakeOutlet : quelt::lsl::Outlet {
    explicit FakeOutlet(std::size_t channels) : channels(channels) {}
    std::size_t channel_count() const override { return channels; }
    int push_sample(const double* values, double timestamp, bool pushthrough) override {
        std::lock_guard lock(mutex);
        if (static_cast<int>(pushed.size()) == fail_at) return -2;
        pushed.push_back({std::vector<double>(values, values + channels), timestamp, pushthrough});
        return 0;
    }
    struct Pushed {
        std::vector<double> values;
        double timestamp;
        bool pushthrough;
    };
    std::size_t count() {
        std::lock_guard lock(mutex);
        return pushed.size();
    }
    const std::size_t channels;
    std::mutex mutex;
    std::vector<Pushed> pushed;
    int fail_at = -1;
};

// Builds a streaming state whose channel count is the outlet's width; the state holds a shared
// reference to the outlet, which the last check in the LSL failure test relies on.
quelt::lsl::LslState streaming_state(std::shared_ptr<FakeOutlet> outlet) {
    quelt::lsl::LslState state;
    state.stream_name = "test";
    state.channel_count = outlet->channels;
    state.outlet = std::move(outlet);
    state.streaming = true;
    return state;
}

// A 3-sample batch gives three pushes in order as doubles, and only the last one requests
// pushthrough.
TEST_F(EegPath, TheLslWorkerPushesEverySampleWithPushthroughOnTheLast) {
    auto outlet = std::make_shared<FakeOutlet>(32);
    quelt::lsl::replace_lsl_state(streaming_state(outlet));
    pl::set_cfg(3, 100, 250);
    LogCapture capture;
    feed(eeg_message(20, 3));
    ASSERT_TRUE(eventually([&] { return outlet->count() == 3; }));
    EXPECT_EQ(capture.count("AFE/EEG LSL worker started"), 1u);
    std::lock_guard lock(outlet->mutex);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outlet->pushed[i].pushthrough, i == 2);
        EXPECT_EQ(outlet->pushed[i].values[31], static_cast<double>(microvolts(default_raw(20 + i, 31), 6.0)));
    }
    EXPECT_GT(outlet->pushed[0].timestamp, 0.0);
}

TEST_F(EegPath, LslFailuresEndTheBatchSilentlyAndAReleasedStateIsLogged) {
    pl::AfeEegBatch batch;
    // Four rows, each with 32 channels set to 1 + i, and with timestamps and stats matching the
    // counters.
    for (std::uint32_t i = 0; i < 4; ++i) {
        batch.sequence_numbers.push_back(i);
        batch.lsl_timestamps.push_back(i);
        batch.channels.insert(batch.channels.end(), 32, 1.0f + static_cast<float>(i));
        batch.stats.push_back(0);
    }
    // An outlet of another width takes no sample.
    auto narrow = std::make_shared<FakeOutlet>(16);
    // This outlet is 16 wide while batches are 32 wide, so no sample is pushed.
    quelt::lsl::replace_lsl_state(streaming_state(narrow));
    pl::push_batch_to_lsl(batch);
    EXPECT_EQ(narrow->count(), 0u);
    auto outlet = std::make_shared<FakeOutlet>(32);
    outlet->fail_at = 1;
    quelt::lsl::replace_lsl_state(streaming_state(outlet));
    LogCapture capture;
    pl::push_batch_to_lsl(batch);
    ASSERT_EQ(outlet->count(), 1u);  // sample 0 pushed, sample 1 failed: 2 and 3 never tried
    EXPECT_EQ(outlet->pushed[0].values, std::vector<double>(32, 1.0));
    // With one fewer timestamp than rows, the lists disagree and nothing is pushed.
    batch.lsl_timestamps.pop_back();
    outlet->fail_at = -1;
    pl::push_batch_to_lsl(batch);  // mismatched lists: nothing
    EXPECT_EQ(outlet->count(), 1u);
    EXPECT_TRUE(capture.records().empty());
    // Clearing the state logs that the outlet stopped and drops the state's reference, so only the
    // test still holds the outlet.
    quelt::lsl::replace_lsl_state(std::nullopt);
    EXPECT_EQ(capture.messages("quelt_sdk::lsl", Level::Info), std::vector<std::string>{"LSL outlet stopped"});
    EXPECT_EQ(outlet.use_count(), 1);
}

}  // namespace
