#pragma once
// The EEG path's half of starting an EDF recording: the checks that belong to
// the pipeline (one recording at a time, whole batches per record), the batch
// queue of the recording and its sending end in EDF_BATCH_SENDER.
//
// Called on the Python thread of start_edf_recording; blocks on file-system
// calls, never on the recorder.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace quelt::quelt {

// Starts a recording of the EEG stream and returns the path of its file, or
// the error's display text: "EDF recording is already running", "Sample rate
// ({}) must be a multiple of batch_size ({}). ...", or a failure of the
// recording start (edf/mod.h). On failure EDF_BATCH_SENDER is left empty.
base::Expected<std::string, std::string> start_edf_recording_impl(std::optional<std::string_view> output_dir,
                                                                   std::string code, std::string sex,
                                                                   std::string birthdate, std::string name);

}  // namespace quelt::quelt
