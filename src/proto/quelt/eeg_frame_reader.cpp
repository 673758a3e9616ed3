#include "proto/quelt/eeg_frame_reader.h"

#include "base/frame_path.h"
#include "proto/quelt/enums.h"

namespace quelt::proto {
namespace {

constexpr std::uint8_t kReaderApp = to_code(QueltModuleId::APP);
constexpr std::uint8_t kReaderBle = to_code(QueltModuleId::BLE);

constexpr unsigned kVarint = 0;
constexpr unsigned kLengthDelimited = 2;
// A 32-bit number takes at most five bytes; longer encodings (negative enum
// values, padded numbers) are left to the generic decoder.
constexpr int kMaxFieldVarintBytes = 5;

// Field numbers of the accepted shape.
constexpr unsigned kMainAppMsgId = 1;
constexpr unsigned kMainAppEeg = 3;
constexpr unsigned kEegResponseData = 2;
constexpr unsigned kEegDataLeadOffChip = 5;
constexpr unsigned kEegDataFreq = 6;
constexpr unsigned kEegDataGain = 7;
constexpr unsigned kSampleTimestamp = 1;
constexpr unsigned kSampleData = 2;
constexpr unsigned kSampleStat = 3;

// Index (0 for sample_1) of an EegData sample field, or -1.
constexpr int sample_index(unsigned field) noexcept {
    if (field >= 1 && field <= 4) return static_cast<int>(field) - 1;  // sample_1 .. sample_4
    if (field >= 8 && field <= 13) return static_cast<int>(field) - 4;  // sample_5 .. sample_10
    return -1;
}

// A reader over the bytes of one message; `end` is where the message ends.
struct Cursor {
    const std::uint8_t* at;
    const std::uint8_t* end;

    bool done() const noexcept { return at == end; }

    // A key in its one-byte form: field numbers 1 to 15.
    bool key(unsigned& field, unsigned& wire_type) noexcept {
        const std::uint8_t byte = *at;
        if (byte >= 0x80 || byte < 0x08) return false;
        field = byte >> 3;
        wire_type = byte & 0x07u;
        ++at;
        return true;
    }

    bool varint(std::uint64_t& value) noexcept {
        if (at != end && *at < 0x80) {  // lengths, stats and keys: mostly one byte
            value = *at++;
            return true;
        }
        value = 0;
        for (int count = 0; count < kMaxFieldVarintBytes && at != end; ++count) {
            const std::uint8_t byte = *at++;
            value |= std::uint64_t{byte & 0x7Fu} << (7 * count);
            if (byte < 0x80) return true;
        }
        return false;
    }

    // A length-delimited field's bytes, which must lie inside this message.
    bool delimited(Cursor& inner) noexcept {
        std::uint64_t length = 0;
        if (!varint(length) || length > static_cast<std::uint64_t>(end - at)) return false;
        inner = Cursor{at, at + length};
        at += length;
        return true;
    }
};

QUELT_FRAME_PATH bool read_sample(Cursor c, EegSampleView& sample) noexcept {
    bool seen[kSampleStat + 1] = {};
    while (!c.done()) {
        unsigned field = 0;
        unsigned wire_type = 0;
        if (!c.key(field, wire_type) || field > kSampleStat || seen[field]) return false;
        seen[field] = true;
        if (field == kSampleData) {
            Cursor bytes{};
            if (wire_type != kLengthDelimited || !c.delimited(bytes)) return false;
            sample.data = std::span<const std::uint8_t>(bytes.at, bytes.end);
            continue;
        }
        std::uint64_t value = 0;
        if (wire_type != kVarint || !c.varint(value)) return false;
        // As the generic decoder stores a 32-bit field: the low 32 bits.
        (field == kSampleTimestamp ? sample.timestamp : sample.stat) = static_cast<std::uint32_t>(value);
    }
    return true;
}

QUELT_FRAME_PATH bool read_eeg_data(Cursor c, EegFrameView& out) noexcept {
    constexpr unsigned kLastField = 13;
    bool seen[kLastField + 1] = {};
    // Samples are read into the slot of their number, then moved together.
    std::array<bool, EegFrameView::kMaxSamples> present{};
    out.freq = 0;
    out.gain = 0;
    while (!c.done()) {
        unsigned field = 0;
        unsigned wire_type = 0;
        if (!c.key(field, wire_type) || field > kLastField || seen[field]) return false;
        seen[field] = true;
        if (const int index = sample_index(field); index >= 0) {
            Cursor inner{};
            if (wire_type != kLengthDelimited || !c.delimited(inner)) return false;
            const auto slot = static_cast<std::size_t>(index);
            out.samples[slot] = EegSampleView{};
            if (!read_sample(inner, out.samples[slot])) return false;
            present[slot] = true;
            continue;
        }
        std::uint64_t value = 0;
        if (wire_type != kVarint || !c.varint(value)) return false;
        // Lead-off data goes its own way.
        if (field == kEegDataLeadOffChip && static_cast<std::uint32_t>(value) != 0) return false;
        // As the generic decoder stores an enumeration: the low 32 bits.
        if (field == kEegDataFreq) {
            out.freq = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        } else if (field == kEegDataGain) {
            out.gain = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        } else if (field != kEegDataLeadOffChip) {
            return false;
        }
    }
    out.count = 0;
    for (std::size_t i = 0; i < EegFrameView::kMaxSamples; ++i) {
        if (!present[i]) continue;
        // Only across a gap: copying a sample onto itself would only cost time.
        if (out.count != i) out.samples[out.count] = out.samples[i];
        ++out.count;
    }
    return true;
}

// EegAcqResponse with its data and nothing else (a configuration is applied by the handler).
bool read_eeg_response(Cursor c, EegFrameView& out) noexcept {
    bool data = false;
    while (!c.done()) {
        unsigned field = 0;
        unsigned wire_type = 0;
        Cursor inner{};
        if (!c.key(field, wire_type) || field != kEegResponseData || data) return false;
        if (wire_type != kLengthDelimited || !c.delimited(inner) || !read_eeg_data(inner, out)) return false;
        data = true;
    }
    return data;
}

}  // namespace

QUELT_FRAME_PATH bool read_eeg_data_frame(std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> payload,
                         EegFrameView& out) noexcept {
    // The pairs that select MainApp (from the MCU, or any module byte other than BLE and APP).
    if (destination != kReaderApp || source == kReaderApp || source == kReaderBle) return false;
    Cursor c{payload.data(), payload.data() + payload.size()};
    bool msg_id = false;
    bool eeg = false;
    while (!c.done()) {
        unsigned field = 0;
        unsigned wire_type = 0;
        if (!c.key(field, wire_type)) return false;
        if (field == kMainAppMsgId && !msg_id) {
            std::uint64_t ignored = 0;
            if (wire_type != kVarint || !c.varint(ignored)) return false;
            msg_id = true;
        } else if (field == kMainAppEeg && !eeg) {
            Cursor inner{};
            if (wire_type != kLengthDelimited || !c.delimited(inner) || !read_eeg_response(inner, out)) return false;
            eeg = true;
        } else {
            return false;
        }
    }
    return eeg;
}

}  // namespace quelt::proto
