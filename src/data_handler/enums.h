#pragma once
// Mains noise choice: which mains frequency the pipeline filters out.

#include <cstdint>
#include <string_view>

namespace quelt::data_handler {

enum class NoiseTypes : std::uint8_t {
    FIFTY = 0,            // 50 Hz filter only
    SIXTY = 1,            // 60 Hz filter only
    FIFTY_AND_SIXTY = 2,  // 50 Hz filter, then 60 Hz filter on its output
};

inline constexpr NoiseTypes kDefaultNoiseType = NoiseTypes::FIFTY_AND_SIXTY;

// Conversion from an integer by its low byte: 2 and 1 name their members,
// every other value is FIFTY (so 258 is FIFTY_AND_SIXTY and -1 is FIFTY).
constexpr NoiseTypes noise_types_from_int(std::int64_t value) noexcept {
    switch (static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFFu)) {
        case 2:
            return NoiseTypes::FIFTY_AND_SIXTY;
        case 1:
            return NoiseTypes::SIXTY;
        default:
            return NoiseTypes::FIFTY;
    }
}

constexpr std::string_view noise_types_name(NoiseTypes value) noexcept {
    switch (value) {
        case NoiseTypes::SIXTY:
            return "SIXTY";
        case NoiseTypes::FIFTY_AND_SIXTY:
            return "FIFTY_AND_SIXTY";
        case NoiseTypes::FIFTY:
        default:
            return "FIFTY";
    }
}

}  // namespace quelt::data_handler
