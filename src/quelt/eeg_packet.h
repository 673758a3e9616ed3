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
                      double lsl_timestamp)
        : data(payload), timestamp(timestamp), stat(stat), lsl_timestamp(lsl_timestamp) {}

    EegPayload data;
    std::uint32_t timestamp;
    std::uint32_t stat;
    double lsl_timestamp;
};

}  // namespace quelt::quelt
