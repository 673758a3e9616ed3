#pragma once
// The IMU path: every decoded IMU sample feeds the calibration collectors and
// IMU_BUFFER; each time imu_delivery_len() samples are buffered, the oldest
// ones leave the buffer as one delivery of rows to the "IMU" dispatcher.
//
// Threading: handle_imu_data runs on the parser's thread, the buffer reader
// and clear_imu_buffer on Python threads. IMU_BUFFER's mutex covers only
// appends, cuts and copies; rows are built and the delivery is sent (which
// may log a full-queue warning) after it is let go.

#include <cstddef>

#include "generated/quelt_proto.h"
#include "quelt/data_callbacks.h"

namespace quelt::quelt {

// The device timestamp (exact), then x, y, z of accel, gyro and mag, each
// triple only when the sample carries it: 1, 4, 7 or 10 values.
ImuRow imu_row(const generated::quelt_proto::ImuData& sample);

void handle_imu_data(const generated::quelt_proto::ImuData& sample);

// Rows of the newest min(take, buffered) samples, oldest of them first. With
// `clean` the whole buffer is emptied, otherwise only the returned samples
// are removed.
ImuRows get_imu_buffer(std::size_t take, bool clean);

void clear_imu_buffer();
std::size_t imu_sample_count();

}  // namespace quelt::quelt
