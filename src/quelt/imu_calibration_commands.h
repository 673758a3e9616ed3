#pragma once
// The headset's side of the IMU calibration over a TCP link. Starting a
// sensor's calibration switches it to raw output (which also turns the IMU
// stream on) and begins the collection; stopping it ends the collection,
// computes the offset and, when there is one, sends it as a correction, waits
// CALIBRATION_PAUSE and switches the sensor to calibrated output. The
// advanced magnetometer calibration sends a whole hard- and soft-iron matrix
// the same way.
//
// The correction's place is taken at call time like any command's; the
// calibrated-output frame takes a new place after the pause, so the client's
// lock is held for each write only and other commands may go out during the
// pause. Ordering and threading otherwise as in device_commands.h.

#include <optional>

#include <asio.hpp>

#include "quelt/device_commands.h"
#include "quelt/imu_calibration.h"
#include "utils/tcp_client.h"

namespace quelt::quelt {

// The two sensors that are calibrated here.
enum class ImuSensor { Gyro, Mag };

// The sensor's raw-output frame, placed now, then the collection begun.
// Written with send_placed, it resolves to its id.
PlacedCommand place_calibration_start(const utils::TcpClientHandle& client, ImuSensor sensor);

// A calibration stopped at call time: the offset, and its correction placed
// when there is one.
struct CalibrationStop {
    ImuSensor sensor;
    std::optional<CalibrationTriple> offset;  // none: too few samples
    std::optional<PlacedCommand> correction;
};

// Ends the sensor's collection and computes its offset now; places the
// correction when there is an offset.
CalibrationStop place_calibration_stop(const utils::TcpClientHandle& client, ImuSensor sensor);

// Correction, pause, calibrated output (nothing without an offset); resolves
// to the offset.
asio::awaitable<CommandResult<std::optional<CalibrationTriple>>> finish_calibration_body(utils::TcpClientHandle client,
                                                                                        CalibrationStop stop);

// The magnetometer's hard-iron vector and soft-iron rows.
struct MagCalibrationMatrix {
    CalibrationTriple hard_iron;
    CalibrationTriple soft_iron_a;
    CalibrationTriple soft_iron_b;
    CalibrationTriple soft_iron_c;
};

// The matrix's correction, placed now.
PlacedCommand place_mag_calibration_matrix(const utils::TcpClientHandle& client, const MagCalibrationMatrix& matrix);

// Correction, pause, the magnetometer's calibrated output.
asio::awaitable<CommandResult<void>> send_mag_calibration_matrix_body(utils::TcpClientHandle client,
                                                                      PlacedCommand correction);

}  // namespace quelt::quelt
