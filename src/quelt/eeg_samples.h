#pragma once
// The samples of one EegData message in wire order: sample_1 ... sample_10,
// absent ones skipped.

#include "generated/quelt_proto.h"

namespace quelt::quelt {

template <class F>
void for_each_eeg_sample(const generated::quelt_proto::EegData& eeg, F&& f) {
    for (const auto* sample : {&eeg.sample_1, &eeg.sample_2, &eeg.sample_3, &eeg.sample_4, &eeg.sample_5,
                               &eeg.sample_6, &eeg.sample_7, &eeg.sample_8, &eeg.sample_9, &eeg.sample_10}) {
        if (sample->has_value()) f(**sample);
    }
}

}  // namespace quelt::quelt
