#pragma once
// The log target "quelt_sdk::quelt::data", which programs know as the Python
// logger quelt_sdk.quelt.data: one name for the records of the data path (EEG
// workers and configuration, IMU calibration, lead-off and impedance, buffer
// settings, device messages), shared by the files that make up that path
// whatever their own names. src/edf, which may not include this header, spells
// out the same literal for the recording's full queue (batch_sender.cpp) and a
// background stop that failed (mod.cpp).

#include <string_view>

namespace quelt::quelt {

inline constexpr std::string_view kDataLogTarget = "quelt_sdk::quelt::data";

}  // namespace quelt::quelt
