/*
 * Collects gyroscope and magnetometer triples between a begin and a finish, and turns each
 * collection into an offset. Each sensor has its own Collector, and the IMU path offers it every
 * sample; a triple is appended only while that sensor's collection runs. finish stops the
 * collection and takes the list in one locked step. The offset is then computed and logged outside
 * any lock: the gyro offset is a mean, the mag offset is the per-axis midpoint of the range.
 * Counts and the raw mag copy can be read at any time without ending a collection.
 */
#include "quelt/imu_calibration.h"

#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "log/log.h"
#include "quelt/data_log_target.h"

namespace quelt::quelt {
namespace {

namespace qp = generated::quelt_proto;

// The flag and the list share one lock: a sample is appended only by a collect
// that saw the flag set under the same lock, so once finish() has reset the
// flag and taken the list, no sample can land after it.
struct Collector {
    std::mutex mutex;
    bool collecting = false;
    std::vector<CalibrationTriple> samples;

    // Clearing here means a restarted collection never mixes in triples from an earlier one.
    void begin() {
        std::lock_guard lock(mutex);
        samples.clear();
        collecting = true;
    }

    std::vector<CalibrationTriple> finish() {
        std::lock_guard lock(mutex);
        collecting = false;
        // exchange leaves the list empty, so count() reads 0 until the next begin.
        return std::exchange(samples, {});
    }

    void collect(const std::optional<qp::ImuValue>& value) {
        // The optional is checked before locking, so a sample without this sensor's triple takes
        // no lock.
        if (!value) return;
        std::lock_guard lock(mutex);
        if (collecting) samples.push_back({value->cord_x, value->cord_y, value->cord_z});
    }

    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

// GYRO_CALIBRATING with GYRO_CALIBRATION_SAMPLES.
Collector& gyro_collector() {
    static auto& collector = base::no_destructor<Collector>();
    return collector;
}

// MAG_CALIBRATING with MAG_CALIBRATION_SAMPLES.
Collector& mag_collector() {
    static auto& collector = base::no_destructor<Collector>();
    return collector;
}

// Shortest text that reads back as the same float; integral values keep ".0".
std::string float_text(float value) {
    // fmt's "{}" gives the shortest round-trip form. For 2.0f that is "2", which becomes "2.0".
    // Forms such as "1e+20", "nan" and "inf" already hold one of the searched letters and are kept
    // as they are.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEna") == std::string::npos) text += ".0";
    return text;
}

std::string triple_text(const CalibrationTriple& t) {
    return fmt::format("[{}, {}, {}]", float_text(t[0]), float_text(t[1]), float_text(t[2]));
}

// The centre of each axis' range; nothing (after a warning) below the minimum.
std::optional<CalibrationTriple> hard_iron_offset(const std::vector<CalibrationTriple>& samples) {
    const std::size_t count = samples.size();
    if (count < MAG_CALIBRATION_MIN_SAMPLES) {
        QLOG_WARN(kDataLogTarget, "IMU mag calibration: only {} samples (need \u2265 {}), aborting", count,
                  MAG_CALIBRATION_MIN_SAMPLES);
        return std::nullopt;
    }
    CalibrationTriple high;
    CalibrationTriple low;
    // The extremes start at the opposite ends, so the first sample sets both. An axis that is NaN
    // in every sample keeps lowest and max, which sum to 0, so its offset is 0.
    high.fill(std::numeric_limits<float>::lowest());
    low.fill(std::numeric_limits<float>::max());
    for (const CalibrationTriple& s : samples) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // Comparisons with NaN are false: a NaN component changes neither.
            if (s[axis] > high[axis]) high[axis] = s[axis];
            if (s[axis] < low[axis]) low[axis] = s[axis];
        }
    }
    CalibrationTriple offset;
    // If x ranges from -20 to 40, its offset is (40 + -20) * 0.5 = 10.
    for (std::size_t axis = 0; axis < 3; ++axis) offset[axis] = (high[axis] + low[axis]) * 0.5f;
    QLOG_INFO(kDataLogTarget, "IMU mag calibration: hard-iron offset {} computed from {} samples", triple_text(offset),
              count);
    return offset;
}

}  // namespace

void collect_calibration_samples(const qp::ImuData& sample) {
    gyro_collector().collect(sample.gyro);
    mag_collector().collect(sample.mag);
}

void begin_gyro_calibration() {
    gyro_collector().begin();
    QLOG_INFO(kDataLogTarget, "IMU gyro calibration: collection started");
}

void begin_mag_calibration() {
    mag_collector().begin();
    QLOG_INFO(kDataLogTarget, "IMU mag calibration: collection started");
}

std::optional<CalibrationTriple> finish_gyro_calibration() {
    const std::vector<CalibrationTriple> samples = gyro_collector().finish();
    const std::size_t count = samples.size();
    // The count is guarded against unsigned wrap-around. 65 collected gives 15 usable; 55
    // collected gives 5, which is below the minimum of 10, so the calibration aborts.
    const std::size_t usable = count >= GYRO_CALIBRATION_DISCARDED_SAMPLES ? count - GYRO_CALIBRATION_DISCARDED_SAMPLES : 0;
    if (usable < GYRO_CALIBRATION_MIN_SAMPLES) {
        QLOG_WARN(kDataLogTarget, "IMU gyro calibration: only {} samples (need \u2265 {}), aborting", usable,
                  GYRO_CALIBRATION_MIN_SAMPLES);
        return std::nullopt;
    }
    // Sums are kept in double so long collections do not lose float precision before the division.
    double sum[3] = {0.0, 0.0, 0.0};
    // Indexes 0..usable-1 are the oldest triples, so the last ones appended are the ones left out.
    for (std::size_t i = 0; i < usable; ++i) {
        for (std::size_t axis = 0; axis < 3; ++axis) sum[axis] += static_cast<double>(samples[i][axis]);
    }
    CalibrationTriple offset;
    for (std::size_t axis = 0; axis < 3; ++axis) offset[axis] = static_cast<float>(sum[axis] / static_cast<double>(usable));
    QLOG_INFO(kDataLogTarget, "IMU gyro calibration: offset {} computed from {} samples", triple_text(offset), usable);
    return offset;
}

// The taken samples are discarded here; only the offset is returned.
std::optional<CalibrationTriple> finish_mag_calibration() { return finish_mag_calibration_with_samples().offset; }

MagCalibrationOutcome finish_mag_calibration_with_samples() {
    // finish() returns before the offset is computed, so the mutex is not held while
    // hard_iron_offset logs.
    MagCalibrationOutcome outcome{mag_collector().finish(), std::nullopt};
    outcome.offset = hard_iron_offset(outcome.samples);
    return outcome;
}

std::size_t gyro_calibration_sample_count() { return gyro_collector().count(); }
std::size_t mag_calibration_sample_count() { return mag_collector().count(); }

std::vector<CalibrationTriple> mag_calibration_raw_samples() {
    Collector& collector = mag_collector();
    std::lock_guard lock(collector.mutex);
    // The copy is made under the lock, and the collection keeps running.
    return collector.samples;
}

}  // namespace quelt::quelt
