#pragma once
// IMU calibration sample collection and the offsets computed from it.
//
// While a collection runs, the IMU path appends the gyroscope (or
// magnetometer) triple of every sample that carries one. The gyroscope offset
// is the mean of the collected triples less the 50 newest (taken while the
// headset was being put down or picked up); the magnetometer hard-iron offset
// is the centre of each axis' range.
//
// Threading: the collection rule runs on the parser's thread, the other
// operations on any thread. Each sensor's flag and list sit under one lock, so
// a finish takes every sample of its collection and none lands after it; an
// operation holds one lock at a time and none while it logs.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "generated/quelt_proto.h"

namespace quelt::quelt {

inline constexpr std::size_t GYRO_CALIBRATION_DISCARDED_SAMPLES = 50;
inline constexpr std::size_t GYRO_CALIBRATION_MIN_SAMPLES = 10;
inline constexpr std::size_t MAG_CALIBRATION_MIN_SAMPLES = 50;

// (x, y, z)
using CalibrationTriple = std::array<float, 3>;

// The collection rule, for one decoded IMU sample.
void collect_calibration_samples(const generated::quelt_proto::ImuData& sample);

// Empties the list, starts collecting, logs "IMU gyro calibration: collection
// started" (mag: "IMU mag calibration: collection started").
void begin_gyro_calibration();
void begin_mag_calibration();

// Stop collecting, take every collected triple and compute the offset; nothing
// (after a warning) when too few were collected.
std::optional<CalibrationTriple> finish_gyro_calibration();
std::optional<CalibrationTriple> finish_mag_calibration();

// finish_mag_calibration that also hands back the triples it took, so that a
// caller gets every sample of the collection it ends (none can fall between).
struct MagCalibrationOutcome {
    std::vector<CalibrationTriple> samples;
    std::optional<CalibrationTriple> offset;
};
MagCalibrationOutcome finish_mag_calibration_with_samples();

std::size_t gyro_calibration_sample_count();
std::size_t mag_calibration_sample_count();

// A copy of the magnetometer triples collected so far; the list is kept.
std::vector<CalibrationTriple> mag_calibration_raw_samples();

}  // namespace quelt::quelt
