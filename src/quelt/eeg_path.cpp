#include "quelt/eeg_path.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/frame_path.h"
#include "base/no_destructor.h"
#include "data_handler/afe_batch_decode.h"
#include "data_handler/afe_handler.h"
#include "edf/batch_queue.h"
#include "edf/batch_sender.h"
#include "edf/mod.h"
#include "lsl/clock.h"
#include "lsl/outlet.h"
#include "quelt/buffer_settings.h"
#include "quelt/data_callbacks.h"
#include "quelt/eeg_config.h"
#include "quelt/eeg_packet.h"
#include "quelt/eeg_samples.h"
#include "quelt/eeg_workers.h"
#include "quelt/stream_rate.h"

namespace quelt::quelt {
namespace {

namespace dh = data_handler;
namespace qp = generated::quelt_proto;

constexpr float kMissingValue = std::numeric_limits<float>::quiet_NaN();

// The buffered samples, and each batch cut from them, in recycled blocks: a
// batch's samples are freed on whichever thread handles the next one.
using PacketList = async::RecycledVector<BufferedEegSample>;

struct PacketBuffer {
    std::mutex mutex;
    PacketList packets;
};

PacketBuffer& EEG_PACKET_BUFFER() {
    static auto& buffer = base::no_destructor<PacketBuffer>();
    return buffer;
}

// The seam memory: the last packet of the previous batch.
struct LastEegSample {
    std::mutex mutex;
    std::uint32_t last_seq = 0;
    std::uint32_t last_stat = 0;
    std::uint32_t last_stated_rate_hz = 0;
    std::optional<dh::AfeValues> last_values;
};

LastEegSample& LAST_EEG_SAMPLE() {
    static auto& last = base::no_destructor<LastEegSample>();
    return last;
}

// A payload that does not decode keeps its place as 32 NaN values, so every
// sample of a batch has 32 values and the batch keeps its timing.
dh::AfeValues decode_or_missing(const BufferedEegSample& packet) {
    dh::AfeValues values;
    if (!dh::decode_afe_eeg_into(packet.data.bytes(), packet.gain, values)) values.fill(kMissingValue);
    return values;
}

struct Fill {
    std::uint32_t count = 0;
    std::uint32_t first_seq = 0;
    std::uint32_t stat_before = 0;  // status of the sample before the fill
    std::uint32_t copied_rate_hz = 0;  // the rate the copied sample's frame stated
    dh::AfeValues values{};
};

// Looks at the seam and remembers this batch's last packet for the next one.
Fill gap_fill(const PacketList& packets) {
    const BufferedEegSample& last_packet = packets.back();
    const dh::AfeValues last_values = decode_or_missing(last_packet);  // may log: before the lock
    Fill fill;
    LastEegSample& last = LAST_EEG_SAMPLE();
    std::lock_guard lock(last.mutex);
    if (last.last_values) {
        const std::uint32_t gap = packets.front().timestamp - last.last_seq;  // wraps
        if (gap >= 2 && gap <= MAX_FILLED_GAP) {
            fill.count = gap - 1;
            fill.first_seq = last.last_seq + 1;
            fill.stat_before = last.last_stat;
            fill.copied_rate_hz = last.last_stated_rate_hz;
            fill.values = *last.last_values;
        }
    }
    last.last_values = last_values;
    last.last_seq = last_packet.timestamp;
    last.last_stat = last_packet.stat;
    last.last_stated_rate_hz = last_packet.stated_rate_hz;
    return fill;
}

void forget_last_values() {
    LastEegSample& last = LAST_EEG_SAMPLE();
    std::lock_guard lock(last.mutex);
    last.last_values.reset();
}

AfeEegBatch build_batch(const PacketList& packets, const Fill& fill) {
    AfeEegBatch batch;
    const std::size_t rows = fill.count + packets.size();
    batch.sequence_numbers.reserve(rows);
    batch.lsl_timestamps.reserve(rows);
    batch.channels.resize(rows * AfeEegBatch::WIDTH);
    batch.stats.reserve(rows);
    auto values = batch.channels.begin();
    for (std::uint32_t k = 0; k < fill.count; ++k) {
        batch.sequence_numbers.push_back(fill.first_seq + k);
        batch.lsl_timestamps.push_back(packets.front().lsl_timestamp);
        values = std::copy(fill.values.begin(), fill.values.end(), values);
        batch.stats.push_back(0);
    }
    async::RecycledVector<std::span<const std::uint8_t>> payloads;
    payloads.reserve(packets.size());
    for (const BufferedEegSample& packet : packets) {
        payloads.emplace_back(packet.data.bytes());
        batch.sequence_numbers.push_back(packet.timestamp);
        batch.lsl_timestamps.push_back(packet.lsl_timestamp);
        batch.stats.push_back(packet.stat);
    }
    // Each run of packets of one gain at once (the whole batch, unless the
    // gain changed within it); a payload that does not decode keeps its place
    // as NaN values, as in decode_or_missing.
    const std::span<float> values_out = std::span(batch.channels).subspan(fill.count * AfeEegBatch::WIDTH);
    const std::span<const std::span<const std::uint8_t>> all_payloads(payloads);
    for (std::size_t start = 0; start < packets.size();) {
        const std::int32_t gain = packets[start].gain;
        std::size_t end = start + 1;
        while (end < packets.size() && packets[end].gain == gain) ++end;
        dh::decode_afe_eeg_batch(all_payloads.subspan(start, end - start), gain,
                                 values_out.subspan(start * AfeEegBatch::WIDTH, (end - start) * AfeEegBatch::WIDTH),
                                 kMissingValue);
        start = end;
    }
    return batch;
}

// Whether a sample whose frame stated `stated_rate_hz` (0: none) belongs in a
// recording at `rate_hz`.
bool taken_at(std::uint32_t stated_rate_hz, std::uint64_t rate_hz) {
    return stated_rate_hz == 0 || stated_rate_hz == rate_hz;
}

// Whether row `row` of the batch (fill rows first) belongs in a recording at
// `rate_hz`: a fill row when the sample it copies and the one after it do.
bool recordable_row(const PacketList& packets, const Fill& fill, std::size_t row, std::uint64_t rate_hz) {
    if (row >= fill.count) return taken_at(packets[row - fill.count].stated_rate_hz, rate_hz);
    return taken_at(fill.copied_rate_hz, rate_hz) && taken_at(packets.front().stated_rate_hz, rate_hz);
}

// Channel-major copy for a recording at `rate_hz`, of the rows it takes: not
// those of frames stating another rate (taken before a configuration of the
// recording's rate, say, and come in after it); none when it takes no row.
// Missing values are written as 0, and a fill sample carries the status before
// it, so that a held trigger does not turn into an off/on pair of annotations
// at a gap.
std::optional<edf::EdfSampleBatch> edf_batch_of(const AfeEegBatch& batch, const Fill& fill,
                                                const PacketList& packets, std::uint64_t rate_hz) {
    static_assert(edf::EDF_CHANNEL_COUNT == AfeEegBatch::WIDTH);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < batch.rows(); ++i) rows += recordable_row(packets, fill, i, rate_hz) ? 1 : 0;
    if (rows == 0) return std::nullopt;
    edf::EdfSampleBatch out;
    out.channels.assign(edf::EDF_CHANNEL_COUNT, edf::EdfChannelSamples(rows));
    out.stats.reserve(rows);
    std::size_t r = 0;
    for (std::size_t i = 0; i < batch.rows(); ++i) {
        if (!recordable_row(packets, fill, i, rate_hz)) continue;
        const std::span<const float> sample = batch.sample(i);
        for (std::size_t c = 0; c < edf::EDF_CHANNEL_COUNT; ++c) {
            const float value = sample[c];
            out.channels[c][r] = std::isnan(value) ? 0.0 : static_cast<double>(value);
        }
        out.stats.push_back(i < fill.count ? fill.stat_before : batch.stats[i]);
        ++r;
    }
    return out;
}

// The batch's samples of the stream's rate go to the recording; a recording of
// another rate ends instead (the stream's rate was stated after it had started).
void feed_recording(const AfeEegBatch& batch, const Fill& fill, const PacketList& packets) {
    const std::uint64_t rate = EEG_SAMPLE_RATE_HZ().load(std::memory_order_relaxed);
    std::optional<edf::EdfSampleBatch> recorded = edf_batch_of(batch, fill, packets, rate);
    if (!recorded) return;
    if (!edf::feed_edf_recording(std::move(*recorded), rate)) edf::end_recording_on_rate_change(rate);
}

void handle_batch(PacketList packets) {
    const DataCallbackHooks& hooks = data_callback_hooks();
    const bool callback = hooks.eeg_callback_set != nullptr && hooks.eeg_callback_set();
    const bool edf = edf::EDF_RECORDING().load(std::memory_order_acquire);
    const bool lsl = lsl::lsl_state_present();
    if (!callback && !edf && !lsl) {
        forget_last_values();
        ensure_eeg_callback_worker(false);
        ensure_eeg_lsl_worker(false);
        return;
    }
    // Before the publish, so that a worker started here receives this batch.
    ensure_eeg_callback_worker(callback);
    ensure_eeg_lsl_worker(lsl);

    const Fill fill = gap_fill(packets);
    AfeEegBatch batch = build_batch(packets, fill);
    if (edf) feed_recording(batch, fill, packets);
    (void)AFE_EEG_CHANNEL().send(std::move(batch));  // no receiver: dropped
}

// Moves every complete batch of n packets off the front of `packets`. In the
// usual case, one batch and the few packets of the message after it, the batch
// takes the buffer's storage as it is and only those few packets move, to
// storage that holds the next batch without growing.
QUELT_FRAME_PATH void cut_batches(PacketList& packets, std::size_t n,
                 std::vector<PacketList>& batches) {
    const std::size_t count = packets.size() / n;
    if (count == 1) {
        PacketList rest;
        rest.reserve(n + proto::EegFrameView::kMaxSamples);
        const auto batch_end = packets.begin() + static_cast<std::ptrdiff_t>(n);
        rest.assign(std::make_move_iterator(batch_end), std::make_move_iterator(packets.end()));
        packets.erase(batch_end, packets.end());
        batches.push_back(std::exchange(packets, std::move(rest)));
        return;
    }
    auto cut_end = packets.begin();
    for (std::size_t k = 0; k < count; ++k) {
        batches.emplace_back(std::make_move_iterator(cut_end), std::make_move_iterator(cut_end + n));
        cut_end += static_cast<std::ptrdiff_t>(n);
    }
    packets.erase(packets.begin(), cut_end);
}

}  // namespace

async::Broadcast<AfeEegBatch>& AFE_EEG_CHANNEL() {
    static auto& channel = base::no_destructor<async::Broadcast<AfeEegBatch>>(AFE_EEG_CHANNEL_CAPACITY);
    return channel;
}

void handle_eeg_data(const qp::EegData& eeg) {
    proto::EegFrameView frame;
    for_each_eeg_sample(eeg, [&](const qp::EegSample& sample) {
        frame.samples[frame.count++] = proto::EegSampleView{sample.timestamp, sample.data, sample.stat};
    });
    handle_eeg_samples(frame.view(), StatedEegCodes{eeg.freq, eeg.gain});
}

QUELT_FRAME_PATH void handle_eeg_samples(std::span<const proto::EegSampleView> samples, StatedEegCodes stated) {
    // A stale rate moves nothing; either way the samples keep the rate stated.
    (void)note_stated_rate(stated.freq, RateStatement::DataFrame);
    const auto stated_rate_hz =
        stated.freq != 0 ? static_cast<std::uint32_t>(eeg_sample_rate_hz_of_code(stated.freq)) : std::uint32_t{0};
    const double now = lsl::local_clock();
    std::vector<PacketList> batches;
    {
        PacketBuffer& buffer = EEG_PACKET_BUFFER();
        std::lock_guard lock(buffer.mutex);
        // The stored gain is read under the buffer's lock: a configuration
        // report stores its gain before it empties the buffer.
        const std::int32_t gain = stated.gain != 0 ? stated.gain : eeg_gain_code();
        for (const proto::EegSampleView& sample : samples) {
            buffer.packets.emplace_back(sample.data, sample.timestamp, sample.stat, now, gain, stated_rate_hz);
        }
        // Every complete batch is cut, so a lowered batch length cannot let the
        // buffer grow.
        cut_batches(buffer.packets, eeg_batch_len(), batches);
    }
    for (auto& packets : batches) handle_batch(std::move(packets));
}

void clear_eeg_packet_buffer() {
    PacketBuffer& buffer = EEG_PACKET_BUFFER();
    std::lock_guard lock(buffer.mutex);
    buffer.packets.clear();
}

std::size_t eeg_packet_count() {
    PacketBuffer& buffer = EEG_PACKET_BUFFER();
    std::lock_guard lock(buffer.mutex);
    return buffer.packets.size();
}

std::vector<std::vector<double>> get_eeg_buffer(std::size_t take, bool clean) {
    PacketList copies;
    {
        PacketBuffer& buffer = EEG_PACKET_BUFFER();
        std::lock_guard lock(buffer.mutex);
        const std::size_t len = buffer.packets.size();
        const std::size_t n = take >= 1 && take <= len ? take : len;
        const auto end = buffer.packets.begin() + static_cast<std::ptrdiff_t>(n);
        if (clean) {
            copies.assign(std::make_move_iterator(buffer.packets.begin()), std::make_move_iterator(end));
            buffer.packets.erase(buffer.packets.begin(), end);
        } else {
            copies.assign(buffer.packets.begin(), end);
        }
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(copies.size());
    for (const BufferedEegSample& packet : copies) {
        std::vector<double>& row = rows.emplace_back();
        row.push_back(static_cast<double>(packet.timestamp));  // exact, unlike a float
        dh::AfeValues values;
        if (dh::decode_afe_eeg_into(packet.data.bytes(), packet.gain, values)) {
            row.insert(row.end(), values.begin(), values.end());
        }
    }
    return rows;
}

}  // namespace quelt::quelt
