// Ending the magnetometer collection with its samples handed back: what the
// Python method that pops them relies on.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "log_capture.h"
#include "quelt/imu_calibration.h"

namespace {

using quelt::test::LogCapture;
namespace pl = quelt::quelt;
namespace qp = quelt::generated::quelt_proto;

// Only mag is set, with a fourth field of 0, before the sample is passed to the shared collector.
void collect_mag_sample(float x, float y, float z) {
    qp::ImuData sample;
    sample.mag = qp::ImuValue{x, y, z, 0};
    pl::collect_calibration_samples(sample);
}

TEST(MagCalibrationOutcome, HandsBackEverySampleItTookAndEndsTheCollection) {
    struct Case {
        int count;
        bool offset;
        std::string record;
    };
    // The two cases lie either side of the 50-sample minimum. The offset's first value, 29.5, is
    // the mean of x = 0..59, while y and z stay at -1 and 0.5.
    const Case cases[] = {
        {3, false, "IMU mag calibration: only 3 samples (need \u2265 50), aborting"},
        {60, true, "IMU mag calibration: hard-iron offset [29.5, -1.0, 0.5] computed from 60 samples"},
    };
    for (const Case& c : cases) {
        pl::begin_mag_calibration();
        for (int i = 0; i < c.count; ++i) collect_mag_sample(static_cast<float>(i), -1.0f, 0.5f);
        // Capture starts after the samples are fed, so the single expected record comes from
        // finishing.
        LogCapture capture;
        const pl::MagCalibrationOutcome outcome = pl::finish_mag_calibration_with_samples();
        ASSERT_EQ(outcome.samples.size(), static_cast<std::size_t>(c.count));
        // Samples come back in the order they were collected, each unchanged.
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(outcome.samples[i], (pl::CalibrationTriple{float(i), -1.0f, 0.5f}));
        EXPECT_EQ(outcome.offset.has_value(), c.offset);
        EXPECT_EQ(capture.messages("quelt_sdk::quelt::data"), std::vector<std::string>{c.record});
        // A sample fed after finishing is not counted, so the count reads 0.
        collect_mag_sample(1, 2, 3);  // the collection has ended
        EXPECT_EQ(pl::mag_calibration_sample_count(), 0u);
    }
}

}  // namespace
