#pragma once
// The stream an LSL inlet listens for and how long to resolve it. A plain
// data holder: no operation of the SDK reads it. Plain value.

#include <optional>
#include <string>

namespace quelt::lsl {

inline constexpr const char* kDefaultInletStreamType = "Markers";
inline constexpr double kDefaultResolveTimeoutSeconds = 5.0;

struct LslInletConfig {
    std::optional<std::string> stream_name;  // none: any stream name
    std::string stream_type = kDefaultInletStreamType;
    double resolve_timeout = kDefaultResolveTimeoutSeconds;  // seconds

    friend bool operator==(const LslInletConfig&, const LslInletConfig&) = default;
};

}  // namespace quelt::lsl
