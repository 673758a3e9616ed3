/*
 * Checks the values of `NoiseTypes` and how `noise_types_from_int` maps integers to it by their
 * low byte. Also checks the default settings of the LSL outlet and inlet configuration records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "data_handler/enums.h"
#include "lsl/inlet.h"
#include "lsl/mod.h"

namespace {

using quelt::data_handler::NoiseTypes;
using quelt::data_handler::noise_types_from_int;
using quelt::data_handler::noise_types_name;

TEST(NoiseTypes, ValuesAndConversionByLowByte) {
    EXPECT_EQ(static_cast<int>(NoiseTypes::FIFTY), 0);
    EXPECT_EQ(static_cast<int>(NoiseTypes::SIXTY), 1);
    EXPECT_EQ(static_cast<int>(NoiseTypes::FIFTY_AND_SIXTY), 2);
    EXPECT_EQ(quelt::data_handler::kDefaultNoiseType, NoiseTypes::FIFTY_AND_SIXTY);
    struct Case {
        std::int64_t value;
        NoiseTypes want;
    };
    // Only the low byte counts. 258 = 0x102 and 257 = 0x101 give 2 and 1. -254 ends in byte 0x02.
    // -1 ends in 0xFF, and INT64_MIN ends in 0x00. Low bytes other than 0, 1 and 2, such as 3, 7
    // and 0xFF, all give FIFTY.
    for (const Case c : {Case{0, NoiseTypes::FIFTY}, Case{1, NoiseTypes::SIXTY}, Case{2, NoiseTypes::FIFTY_AND_SIXTY},
                         Case{3, NoiseTypes::FIFTY}, Case{7, NoiseTypes::FIFTY}, Case{258, NoiseTypes::FIFTY_AND_SIXTY},
                         Case{257, NoiseTypes::SIXTY}, Case{-1, NoiseTypes::FIFTY},
                         Case{-254, NoiseTypes::FIFTY_AND_SIXTY}, Case{INT64_MIN, NoiseTypes::FIFTY}}) {
        EXPECT_EQ(noise_types_from_int(c.value), c.want) << c.value;
    }
    EXPECT_EQ(noise_types_name(NoiseTypes::FIFTY_AND_SIXTY), "FIFTY_AND_SIXTY");
    EXPECT_EQ(noise_types_name(NoiseTypes::SIXTY), "SIXTY");
    EXPECT_EQ(noise_types_name(NoiseTypes::FIFTY), "FIFTY");
}

TEST(LslConfigRecords, Defaults) {
    const quelt::lsl::LslConfig config;
    EXPECT_EQ(config.stream_name, "Halvern-EEG-32Ch");
    EXPECT_EQ(config.stream_type, "EEG");
    EXPECT_EQ(config.channel_count, 32u);
    EXPECT_EQ(config.sample_rate, 250.0);
    EXPECT_EQ(config.source_id, "halvern-eeg-32ch-001");
    // The channel count is as wide as a pointer.
    static_assert(sizeof(config.channel_count) == sizeof(void*));

    const quelt::lsl::LslInletConfig inlet;
    // By default the inlet names no stream, and its timeout is 5.0 (as compared).
    EXPECT_FALSE(inlet.stream_name.has_value());
    EXPECT_EQ(inlet.stream_type, "Markers");
    EXPECT_EQ(inlet.resolve_timeout, 5.0);
}

}  // namespace
