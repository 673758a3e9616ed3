#pragma once
// A reader of the one frame shape that makes up almost all of a headset's
// traffic: MainApp { eeg { data { sample_1 ... sample_10, freq, gain } } }
// from the MCU. It reads the samples straight from the payload, with no
// message built and nothing allocated, for a receiver that only needs the
// samples and the rate and gain they were taken with (the EEG path, when
// nobody reads the parser's broadcast).
//
// It accepts only payloads that the generic decoder (parse_message) decodes
// into an EEG data message bound for the EEG path, and gives exactly the
// samples that decoding yields. Everything else is declined, to be decoded
// generically: other messages, lead-off data, an EEG configuration, any field
// the shape does not have, a field seen twice (merging and "last value wins"
// are left to the generic decoder), keys or numbers in longer encodings than
// the headset uses, and every malformed payload (whose error records only the
// generic decoder writes). Stateless; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quelt::proto {

// One EegSample as decoded: absent fields are 0 and an empty payload
// (EegSampleView{} is such a sample; a view left uninitialised is not).
struct EegSampleView {
    std::uint32_t timestamp;
    std::span<const std::uint8_t> data;  // points into the frame's payload
    std::uint32_t stat;
};

// The samples of an EEG data message, in the order sample_1 ... sample_10 with
// absent ones skipped (the order the EEG path takes them in, whatever their
// order on the wire).
struct EegFrameView {
    static constexpr std::size_t kMaxSamples = 10;
    std::array<EegSampleView, kMaxSamples> samples;  // the first `count` are set
    std::size_t count = 0;
    // The rate and gain codes the frame states, as decoded (0: not stated).
    std::int32_t freq = 0;
    std::int32_t gain = 0;

    std::span<const EegSampleView> view() const noexcept { return std::span(samples).first(count); }
};

// Reads a frame's payload with its module bytes. True and `out` filled when the
// frame is an EEG data message for the EEG path in the accepted form; false
// (with `out` in an unspecified state) to have it decoded generically.
bool read_eeg_data_frame(std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> payload,
                         EegFrameView& out) noexcept;

}  // namespace quelt::proto
