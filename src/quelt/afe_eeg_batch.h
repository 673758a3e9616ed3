#pragma once
// One EEG batch as published on the EEG batch broadcast: four parallel lists,
// one entry per sample, gap-fill samples first, then the batch's packets in
// arrival order.

#include <cstddef>
#include <cstdint>
#include <span>
#include "async/recycling_allocator.h"
#include "data_handler/afe_handler.h"

namespace quelt::quelt {

struct AfeEegBatch {
    // Values per sample: every sample has all of them (a packet whose payload
    // had the wrong length has NaN in each), so the values live in one array.
    static constexpr std::size_t WIDTH = data_handler::AFE_CHANNEL_COUNT;

    // The device's sample counter of each sample.
    async::RecycledVector<std::uint32_t> sequence_numbers;
    // Host time of each sample, seconds of the LSL clock.
    async::RecycledVector<double> lsl_timestamps;
    // The microvolt values of all samples, row-major: sample i's WIDTH values
    // in channel order at [i * WIDTH, (i + 1) * WIDTH). One allocation per
    // batch rather than one per sample, and the layout the EEG callback hands
    // on (one flat list). The arrays are freed on other threads than the one
    // that built them: their blocks are recycled (see recycling_allocator.h).
    async::RecycledVector<float> channels;
    // The device's status (trigger) word of each sample.
    async::RecycledVector<std::uint32_t> stats;

    // Samples with values.
    std::size_t rows() const noexcept { return channels.size() / WIDTH; }
    // The values of sample i (i < rows()).
    std::span<const float> sample(std::size_t i) const noexcept {
        return std::span<const float>(channels).subspan(i * WIDTH, WIDTH);
    }
};

}  // namespace quelt::quelt
