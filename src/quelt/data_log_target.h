#pragma once
// The log target "quelt_sdk::quelt::data": the system's fixed name for the
// records of the data path (EEG workers and configuration, IMU calibration,
// lead-off and impedance, buffer settings, device messages; src/edf writes the
// same literal for the EDF feed and start), shared by the files that make up
// that path whatever their own names.

#include <string_view>

namespace quelt::quelt {

inline constexpr std::string_view kDataLogTarget = "quelt_sdk::quelt::data";

}  // namespace quelt::quelt
