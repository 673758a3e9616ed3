#pragma once
// One EEG batch as published on the EEG batch broadcast: four parallel lists,
// one entry per sample, gap-fill samples first, then the batch's packets in
// arrival order.

#include <cstdint>
#include <vector>

namespace quelt::quelt {

struct AfeEegBatch {
    // The device's sample counter of each sample.
    std::vector<std::uint32_t> sequence_numbers;
    // Host time of each sample, seconds of the LSL clock.
    std::vector<double> lsl_timestamps;
    // The 32 microvolt values of each sample in channel order (empty for a
    // packet whose payload had the wrong length).
    std::vector<std::vector<float>> channels;
    // The device's status (trigger) word of each sample.
    std::vector<std::uint32_t> stats;
};

}  // namespace quelt::quelt
