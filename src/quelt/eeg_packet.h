#pragma once
// One EEG sample as the packet buffer keeps it until its batch is complete.
//
// The front end's payload has a fixed size (AFE_PAYLOAD_LEN), so it is kept
// in a slot inside the packet itself: buffering a sample allocates nothing
// and a batch is one contiguous block. A payload of any other length (which
// decodes to no values, but is still reported with its length) is kept on the
// heap beside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "data_handler/afe_handler.h"

namespace quelt::quelt {

class EegPayload {
public:
    explicit EegPayload(std::span<const std::uint8_t> bytes) { assign(bytes); }

    void assign(std::span<const std::uint8_t> bytes) {
        size_ = bytes.size();
        if (size_ == data_handler::AFE_PAYLOAD_LEN) {
            std::memcpy(slot_.data(), bytes.data(), size_);
            other_.clear();
        } else {
            other_.assign(bytes.begin(), bytes.end());
        }
    }

    std::span<const std::uint8_t> bytes() const noexcept {
        if (size_ == data_handler::AFE_PAYLOAD_LEN) return std::span(slot_);
        return std::span(other_);
    }

private:
    std::array<std::uint8_t, data_handler::AFE_PAYLOAD_LEN> slot_;  // read only when size_ is its size
    std::size_t size_ = 0;
    std::vector<std::uint8_t> other_;  // a payload of another length
};

struct BufferedEegSample {
    // Built in place in the buffer, with no zero-filling of the slot first.
    BufferedEegSample(std::span<const std::uint8_t> payload, std::uint32_t timestamp, std::uint32_t stat,
                      double lsl_timestamp, std::int32_t gain, std::uint32_t stated_rate_hz)
        : data(payload),
          timestamp(timestamp),
          stat(stat),
          lsl_timestamp(lsl_timestamp),
          gain(gain),
          stated_rate_hz(stated_rate_hz) {}

    EegPayload data;
    std::uint32_t timestamp;
    std::uint32_t stat;
    double lsl_timestamp;
    // The gain code the sample decodes with: the one its frame stated, else
    // the one stored when the frame arrived. Kept with the sample, so that no
    // later report, from this source or another, changes what it decodes to.
    std::int32_t gain;
    // The rate its frame stated, 0 when none: a recording at another rate
    // does not take it (it still reaches the callbacks).
    std::uint32_t stated_rate_hz;
};

}  // namespace quelt::quelt
