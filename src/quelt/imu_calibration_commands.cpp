/*
 * Builds and sends the headset commands around an IMU calibration. A per-sensor table of member
 * pointers and function pointers lets one code path serve both the gyroscope and the magnetometer.
 * The place_ functions act at call time: they reserve the command's place and start or end the
 * local collection right then. The _body coroutines later write the correction, wait
 * CALIBRATION_PAUSE and switch the sensor to calibrated output. A stop without an offset places
 * nothing, and its body resolves directly to the empty offset.
 */
#include "quelt/imu_calibration_commands.h"

#include <cstdint>
#include <utility>

namespace quelt::quelt {
namespace {

using async::TicketMutex;

// Where the two sensors' commands differ.
struct SensorCommands {
    // Selects which ImuConfig field receives the output type for this sensor.
    std::int32_t qp::ImuConfig::*type;
    CommandStep correction_step;
    CommandStep calibrated_output_step;
    void (*begin)();
    std::optional<CalibrationTriple> (*finish)();
    // Member pointer that chooses which correction field carries this sensor's offset.
    std::optional<qp::Xyz> qp::ImuCalibrationConfig::*offset;  // where its offset goes in a correction
};

const SensorCommands& commands_of(ImuSensor sensor) {
    static constexpr SensorCommands kGyro{&qp::ImuConfig::gyro_type, CommandStep::GyroCorrection,
                                          CommandStep::GyroCalibratedOutput, begin_gyro_calibration,
                                          finish_gyro_calibration, &qp::ImuCalibrationConfig::gyro};
    static constexpr SensorCommands kMag{&qp::ImuConfig::mag_type, CommandStep::MagCorrection,
                                         CommandStep::MagCalibratedOutput, begin_mag_calibration,
                                         finish_mag_calibration, &qp::ImuCalibrationConfig::mag_hard_iron};
    // Any value other than Gyro selects the magnetometer table.
    return sensor == ImuSensor::Gyro ? kGyro : kMag;
}

// imu { config { <sensor> type }, enable true }: also turns the IMU stream on.
qp::AppMain sensor_output_message(ImuSensor sensor, std::int32_t type) {
    qp::AppMain envelope;
    qp::ImuAcqRequest& imu = envelope.imu.emplace();
    // emplace builds a default config, then the member pointer writes only this sensor's type
    // field.
    imu.config.emplace().*commands_of(sensor).type = type;
    imu.enable = qp::BoolValue{true};
    return envelope;
}

// imu { config { correction } } (no enable).
qp::AppMain correction_message(qp::ImuCalibrationConfig correction) {
    qp::AppMain envelope;
    envelope.imu.emplace().config.emplace().correction = std::move(correction);
    return envelope;
}

qp::Xyz xyz(const CalibrationTriple& t) { return qp::Xyz{t[0], t[1], t[2]}; }

// Correction, pause, calibrated output: the lock is held for each write
// only, so other commands may go out during the pause.
asio::awaitable<CommandResult<void>> correct_then_calibrated_output(utils::TcpClientHandle client,
                                                                    PlacedCommand correction,
                                                                    CommandStep correction_step, ImuSensor sensor) {
    {
        // The guard's scope ends before the pause, which frees the client for other commands.
        TicketMutex::Guard guard = co_await correction.place.acquire();
        auto written = co_await write_frame(client->client, std::move(correction.frame), correction_step,
                                            correction.starts_data);
        // A failed correction write returns at once, so no pause is taken and no calibrated-output
        // switch is sent.
        if (!written) co_return written;
    }
    co_await pause(CALIBRATION_PAUSE);
    qp::AppMain calibrated = sensor_output_message(sensor, qp::ImuDataType::CALIBRATED_DATA);
    // This frame takes a fresh place after the pause instead of one reserved with the correction.
    auto switched = co_await write_command_alone(std::move(client), std::move(calibrated),
                                                 commands_of(sensor).calibrated_output_step);
    // Re-wraps the error, because the success types of the two results differ.
    if (!switched) co_return base::unexpected(std::move(switched).error());
    co_return CommandResult<void>{};
}

}  // namespace

PlacedCommand place_calibration_start(const utils::TcpClientHandle& client, ImuSensor sensor) {
    // The raw-output frame is placed before the collection begins; send_placed writes it later.
    PlacedCommand command = place_command(client, sensor_output_message(sensor, qp::ImuDataType::RAW_DATA));
    commands_of(sensor).begin();
    return command;
}

CalibrationStop place_calibration_stop(const utils::TcpClientHandle& client, ImuSensor sensor) {
    const SensorCommands& commands = commands_of(sensor);
    // The collection ends here, when placing the stop, not when the body later runs.
    CalibrationStop stop{sensor, commands.finish(), std::nullopt};
    if (stop.offset) {
        qp::ImuCalibrationConfig correction;
        // Only this sensor's offset field is set; every other correction field is left empty.
        correction.*commands.offset = xyz(*stop.offset);
        stop.correction = place_command(client, correction_message(std::move(correction)));
    }
    return stop;
}

asio::awaitable<CommandResult<std::optional<CalibrationTriple>>> finish_calibration_body(utils::TcpClientHandle client,
                                                                                        CalibrationStop stop) {
    if (stop.correction) {
        auto sent = co_await correct_then_calibrated_output(std::move(client), std::move(*stop.correction),
                                                            commands_of(stop.sensor).correction_step, stop.sensor);
        if (!sent) co_return base::unexpected(std::move(sent).error());
    }
    // Resolves to the offset whether or not a correction was sent; it is empty when too few
    // samples were collected.
    co_return stop.offset;
}

PlacedCommand place_mag_calibration_matrix(const utils::TcpClientHandle& client, const MagCalibrationMatrix& matrix) {
    qp::ImuCalibrationConfig correction;
    correction.mag_hard_iron = xyz(matrix.hard_iron);
    correction.mag_soft_iron_a = xyz(matrix.soft_iron_a);
    correction.mag_soft_iron_b = xyz(matrix.soft_iron_b);
    correction.mag_soft_iron_c = xyz(matrix.soft_iron_c);
    return place_command(client, correction_message(std::move(correction)));
}

asio::awaitable<CommandResult<void>> send_mag_calibration_matrix_body(utils::TcpClientHandle client,
                                                                      PlacedCommand correction) {
    // The correction write is tagged MagCalibrationMatrix, while the following calibrated-output
    // write uses the magnetometer's own step.
    return correct_then_calibrated_output(std::move(client), std::move(correction), CommandStep::MagCalibrationMatrix,
                                          ImuSensor::Mag);
}

}  // namespace quelt::quelt
