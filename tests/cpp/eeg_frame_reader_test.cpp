// The EEG frame reader against the generic decoder: for every payload the
// reader accepts, parse_message must give an EEG data message bound for the EEG
// path with the same samples; every EEG frame in the headset's own form must be
// accepted. Then the same random stream through the pipeline twice, once read
// straight from the wire (nobody subscribes to the parser) and once decoded
// generically (a subscriber holds the broadcast): the batches must be identical.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline_support.h"
#include "proto/quelt/eeg_frame_reader.h"
#include "proto/quelt/msg_builder.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_path.h"
#include "quelt/eeg_samples.h"

namespace {

using namespace quelt::test;
namespace pl = ::quelt::quelt;
namespace proto = ::quelt::proto;

// ---- a hand-written encoder, so that field order, repeats and encodings vary ----

void put_varint(Bytes& out, std::uint64_t value, std::size_t min_bytes = 1) {
    std::size_t written = 0;
    while (value >= 0x80 || written + 1 < min_bytes) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
        ++written;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_key(Bytes& out, unsigned field, unsigned wire_type) { put_varint(out, (field << 3) | wire_type); }

void put_number(Bytes& out, unsigned field, std::uint64_t value) {
    put_key(out, field, 0);
    put_varint(out, value);
}

void put_delimited(Bytes& out, unsigned field, const Bytes& inner) {
    put_key(out, field, 2);
    put_varint(out, inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
}

// Concatenates the parts in a random order.
Bytes shuffled(std::vector<Bytes> parts, std::mt19937& rng) {
    std::shuffle(parts.begin(), parts.end(), rng);
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Field numbers of sample_1 .. sample_10 in EegData.
constexpr unsigned kSampleFields[10] = {1, 2, 3, 4, 8, 9, 10, 11, 12, 13};

struct Generator {
    std::mt19937 rng;
    std::uint32_t next_ts = 1000;

    std::uint32_t u32() { return static_cast<std::uint32_t>(rng()); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

    Bytes sample_payload() {
        static constexpr std::size_t kOddLengths[] = {0, 1, 107, 109, 216};
        const std::size_t length = chance(0.9) ? 108 : kOddLengths[below(std::size(kOddLengths))];
        Bytes data(length);
        for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(rng());
        return data;
    }

    Bytes sample() {
        std::vector<Bytes> fields;
        // Counters mostly consecutive, sometimes with a gap; absent fields read as 0.
        const std::uint32_t ts = next_ts;
        next_ts += chance(0.05) ? static_cast<std::uint32_t>(2 + below(4)) : 1;
        if (chance(0.95)) put_number(fields.emplace_back(), 1, ts);
        if (chance(0.97)) put_delimited(fields.emplace_back(), 2, sample_payload());
        if (chance(0.5)) put_number(fields.emplace_back(), 3, chance(0.8) ? below(4) : u32());
        return shuffled(std::move(fields), rng);
    }

    // MainApp { msg_id?, eeg { data { samples (a random subset, random order), freq?, gain?, lead_off_chip 0? } } }
    // in the form the reader takes: every field once, shortest encodings.
    Bytes eeg_payload() {
        std::vector<Bytes> data_fields;
        const std::size_t count = chance(0.8) ? 10 : below(11);
        std::vector<unsigned> slots(std::begin(kSampleFields), std::end(kSampleFields));
        std::shuffle(slots.begin(), slots.end(), rng);
        slots.resize(count);
        std::sort(slots.begin(), slots.end());  // counters rise with the sample number
        for (unsigned field : slots) put_delimited(data_fields.emplace_back(), field, sample());
        if (chance(0.8)) put_number(data_fields.emplace_back(), 6, 1 + below(4));
        if (chance(0.8)) put_number(data_fields.emplace_back(), 7, 1 + below(7));
        if (chance(0.2)) put_number(data_fields.emplace_back(), 5, 0);
        Bytes data = shuffled(std::move(data_fields), rng);
        Bytes response;
        put_delimited(response, 2, data);
        std::vector<Bytes> main_fields;
        put_delimited(main_fields.emplace_back(), 3, response);
        if (chance(0.5)) put_number(main_fields.emplace_back(), 1, u32());
        return shuffled(std::move(main_fields), rng);
    }

    // A payload the generic decoder may well take but the reader must decline
    // or read alike: a change of structure or encoding, or random damage.
    Bytes altered(Bytes payload) {
        switch (below(10)) {
            case 0: {  // a field the shape lacks, at the top or inside
                Bytes extra;
                static constexpr unsigned kFields[] = {2, 4, 5, 6, 7, 15};
                put_number(extra, kFields[below(std::size(kFields))], below(300));
                payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(chance(0.5) ? 0 : payload.size()),
                               extra.begin(), extra.end());
                return payload;
            }
            case 1: {  // the eeg field again: the generic decoder merges the two
                Bytes again = eeg_payload();
                payload.insert(payload.end(), again.begin(), again.end());
                return payload;
            }
            case 2: {  // lead-off data or an EEG configuration beside the data
                Bytes data;
                put_delimited(data, 1, sample());
                put_number(data, 5, 1 + below(4));
                Bytes response;
                if (chance(0.5)) {
                    put_delimited(response, 2, data);
                } else {
                    Bytes config;
                    put_number(config, 2, 1 + below(7));
                    put_delimited(response, 1, config);
                    put_delimited(response, 2, Bytes{});
                }
                Bytes out;
                put_delimited(out, 3, response);
                return out;
            }
            case 3: {  // a number in a longer encoding than needed, or a negative enumeration value
                Bytes sample_bytes;
                put_key(sample_bytes, 1, 0);
                put_varint(sample_bytes, chance(0.5) ? below(100) : 0xFFFF'FFFF'FFFF'FFFFull, 6 + below(5));
                Bytes data;
                put_delimited(data, 1, sample_bytes);
                put_key(data, 7, 0);
                put_varint(data, chance(0.5) ? 3 : static_cast<std::uint64_t>(std::int64_t{-1}));
                Bytes response;
                put_delimited(response, 2, data);
                Bytes out;
                put_delimited(out, 3, response);
                return out;
            }
            case 4:  // cut short
                payload.resize(below(payload.size() + 1));
                return payload;
            case 5:  // a byte inserted
                payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(below(payload.size() + 1)),
                               static_cast<std::uint8_t>(rng()));
                return payload;
            default: {  // bytes changed: in the samples' payloads mostly harmless, elsewhere not
                const std::size_t flips = 1 + below(3);
                for (std::size_t i = 0; i < flips && !payload.empty(); ++i) {
                    payload[below(payload.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                }
                return payload;
            }
        }
    }
};

// The samples, rate and gain parse_message gives, when the message is EEG
// data for the EEG path (what the message handler hands on).
bool generic_eeg_samples(std::uint8_t source, std::uint8_t destination, const Bytes& payload,
                         std::vector<qp::EegSample>& samples, std::int32_t& freq, std::int32_t& gain) {
    const auto parsed = proto::parse_message(source, destination, payload);
    if (!parsed || parsed->kind() != proto::ProtoMessage::Kind::Mcu2App) return false;
    const qp::MainApp& main = *parsed->mcu2app();
    if (main.ota_resp || main.hw_info || !main.eeg || main.eeg->config || !main.eeg->data) return false;
    if (main.eeg->data->lead_off_chip != 0) return false;
    pl::for_each_eeg_sample(*main.eeg->data, [&](const qp::EegSample& s) { samples.push_back(s); });
    freq = main.eeg->data->freq;
    gain = main.eeg->data->gain;
    return true;
}

// Checks one payload; returns whether the reader took it.
bool reader_agrees(std::uint8_t source, std::uint8_t destination, const Bytes& payload) {
    proto::EegFrameView view;
    const bool fast = proto::read_eeg_data_frame(source, destination, payload, view);
    if (!fast) return false;
    std::vector<qp::EegSample> expected;
    std::int32_t freq = 0;
    std::int32_t gain = 0;
    EXPECT_TRUE(generic_eeg_samples(source, destination, payload, expected, freq, gain));
    EXPECT_EQ(view.freq, freq);
    EXPECT_EQ(view.gain, gain);
    EXPECT_EQ(view.count, expected.size());
    for (std::size_t i = 0; i < std::min(view.count, expected.size()); ++i) {
        const proto::EegSampleView& got = view.samples[i];
        EXPECT_EQ(got.timestamp, expected[i].timestamp) << i;
        EXPECT_EQ(got.stat, expected[i].stat) << i;
        EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), expected[i].data) << i;
    }
    return true;
}

TEST(EegFrameReader, TakesEveryEegFrameInTheHeadsetsFormAndReadsWhatTheGenericDecoderReads) {
    Generator gen{std::mt19937(20261215)};
    for (int i = 0; i < 3000; ++i) {
        const Bytes payload = gen.eeg_payload();
        // From the MCU, or from a module byte the decoder takes for it.
        const std::uint8_t source = i % 7 == 0 ? static_cast<std::uint8_t>(3 + gen.below(253)) : 0;
        ASSERT_TRUE(reader_agrees(source, 2, payload)) << "declined frame " << i;
        if (HasFailure()) return;
    }
}

TEST(EegFrameReader, AnAlteredOrDamagedFrameIsDeclinedOrReadAsTheGenericDecoderReadsIt) {
    Generator gen{std::mt19937(7)};
    int taken = 0;
    int declined = 0;
    for (int i = 0; i < 20000; ++i) {
        const Bytes payload = gen.altered(gen.eeg_payload());
        (reader_agrees(0, 2, payload) ? taken : declined)++;
        if (HasFailure()) return;
    }
    // Both outcomes occur: damage inside a sample's payload leaves a readable frame.
    EXPECT_GT(taken, 1000);
    EXPECT_GT(declined, 1000);
}

TEST(EegFrameReader, FramesBetweenOtherModulesAreDeclined) {
    Generator gen{std::mt19937(3)};
    const Bytes payload = gen.eeg_payload();
    ASSERT_TRUE(reader_agrees(0, 2, payload));
    struct Case {
        std::uint8_t source;
        std::uint8_t destination;
    };
    for (const Case c : {Case{1, 2}, Case{2, 2}, Case{2, 0}, Case{2, 1}, Case{0, 1}, Case{0, 0}, Case{0, 3}}) {
        proto::EegFrameView view;
        EXPECT_FALSE(proto::read_eeg_data_frame(c.source, c.destination, payload, view))
            << int{c.source} << " -> " << int{c.destination};
    }
}

// ---- the whole path: the same stream with and without a subscriber ----

struct Outcome {
    std::vector<pl::AfeEegBatch> batches;
    std::vector<std::vector<double>> left;  // rows still in the packet buffer
};

class EegFastPath : public PipelineTest {
protected:
    // A random stream of frames: EEG data in the headset's form, altered and
    // damaged payloads, a few frames with a wrong CRC, an EEG configuration.
    static std::vector<Bytes> stream() {
        Generator gen{std::mt19937(99)};
        std::vector<Bytes> frames;
        for (int i = 0; i < 400; ++i) {
            Bytes payload = gen.eeg_payload();
            if (gen.chance(0.25)) payload = gen.altered(std::move(payload));
            Bytes f = frame(0, payload);
            if (gen.chance(0.03)) f.back() ^= 0x40;
            frames.push_back(std::move(f));
            if (i == 150) {  // a new gain in the middle
                qp::MainApp config;
                config.eeg = qp::EegAcqResponse{};
                config.eeg->config = qp::EegConfig{4, 7, 1};
                frames.push_back(mcu_frame(config));
            }
        }
        return frames;
    }

    Outcome run(bool subscribed) {
        SetUp();
        hooks().set_eeg(true);
        pl::set_cfg(kBatchLength, quelt::quelt::DEFAULT_IMU_BUFFER_LEN, quelt::quelt::DEFAULT_IMP_WIN_LEN);
        proto::MessageParser parser("dev", proto::MsgType::Quelt);
        std::optional<proto::MessageReceiver> receiver;
        if (subscribed) receiver.emplace(parser.subscribe());
        const std::vector<Bytes> frames = stream();
        Bytes all;
        for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
        // Chunks of varying size, the same for both runs.
        std::mt19937 rng(5);
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t n = std::min(all.size() - at, std::size_t{1} + rng() % 3000);
            parser.receive_data(std::span(all).subspan(at, n));
            at += n;
        }
        Outcome outcome;
        outcome.left = pl::get_eeg_buffer(0, false);
        // Batches come out in order: once a last sample fed on its own arrives, all have.
        pl::set_cfg(1, quelt::quelt::DEFAULT_IMU_BUFFER_LEN, quelt::quelt::DEFAULT_IMP_WIN_LEN);
        parser.receive_data(mcu_frame(eeg_message(kLastSample, 1)));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(hooks().mutex);
            return !hooks().batches.empty() && hooks().batches.back().sequence_numbers.back() == kLastSample;
        }));
        std::lock_guard lock(hooks().mutex);
        outcome.batches = hooks().batches;
        return outcome;
    }

    static constexpr std::size_t kBatchLength = 37;
    static constexpr std::uint32_t kLastSample = 0xABCDEF;
};

bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(EegFastPath, BatchesAreTheSameWhetherFramesAreReadStraightOrDecodedForASubscriber) {
    const Outcome straight = run(false);
    const Outcome decoded = run(true);
    ASSERT_GT(straight.batches.size(), 100u);
    ASSERT_EQ(straight.batches.size(), decoded.batches.size());
    for (std::size_t i = 0; i < straight.batches.size(); ++i) {
        const pl::AfeEegBatch& a = straight.batches[i];
        const pl::AfeEegBatch& b = decoded.batches[i];
        ASSERT_EQ(a.sequence_numbers, b.sequence_numbers) << "batch " << i;
        ASSERT_EQ(a.stats, b.stats) << "batch " << i;
        ASSERT_EQ(a.rows(), b.rows()) << "batch " << i;
        for (std::size_t r = 0; r < a.rows(); ++r) {
            ASSERT_TRUE(same_bits(a.sample(r), b.sample(r))) << "batch " << i << ", row " << r;
        }
    }
    EXPECT_EQ(straight.left, decoded.left);
}

}  // namespace
