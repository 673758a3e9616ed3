/*
 * Declares QueltClient's constructor and methods as constexpr rows built by capi::constructor and
 * capi::instance_method. Each row holds the name, the parameter strings, a count, an optional
 * summary and, through .returns, the annotated return type. The table and the parsing files read
 * the same constant, so editing a parameter string here changes both the shown signature and what
 * the parser is given. Awaitable methods are annotated Any, while the sample-count getters and the
 * raw-sample pop name concrete types.
 */
#pragma once
// The entry rows of QueltClient: one per method, with its parameters as the
// text signature shows them and its summary. The method table
// (py_quelt_client.cpp) and the files that parse the arguments
// (py_quelt_client*.cpp) share them, so a method's parameters are written once.

#include "capi/entry_row.h"

namespace quelt::python::quelt_client {

// Every row below passes this name, so renaming the class here renames it in each row; inline
// constexpr gives one definition across all files that include the header.
inline constexpr const char* kClassName = "QueltClient";

namespace rows {

// In every row, the number after the list equals the count of parameter strings without an "= "
// default; here addr and port both lack one, giving 2.
inline constexpr auto kConstructor = capi::constructor(kClassName, {"addr: str", "port: int"}, 2);
inline constexpr auto kStartDataStream = capi::instance_method(kClassName, "start_data_stream",
    {"py_parser: MessageParser"}, 1)
    .returns("Any");
// Of the four parameters only py_parser lacks a default, hence 1. The defaults named in the
// summary (SR_250Hz, GAIN_6, NORMAL) are plain text; nothing in this row ties them to the values
// the merging code uses, so a change there must be mirrored here by hand.
inline constexpr auto kStartStream = capi::instance_method(
    kClassName, "start_stream",
    {"py_parser: MessageParser", "fs: Optional[EegSampleRate] = None", "gain: Optional[EegSignalGain] = None",
     "signal: Optional[EegSignalSource] = None"}, 1,
    "One-key high-cohesion API to start EEG and IMU data streaming.\n\n"
    "Starts the background TCP reader (feeding a copy of py_parser), connects, configures the\n"
    "device and starts EEG and IMU streaming. When any of fs, gain, signal is given, the others\n"
    "are merged with the defaults (SR_250Hz, GAIN_6, NORMAL) and sent as the EEG configuration.\n"
    "Resolves to the message id of the start-EEG command.")
    .returns("Any");
// Built with a summary but no parameter list or count, like the other zero-argument rows that
// carry text.
inline constexpr auto kDisconnectTcp = capi::instance_method(kClassName, "disconnect_tcp",
    "Disconnect TCP connection and abort background tasks.\n\n"
    "Use it during shutdown, so that no background thread calls into Python while the\n"
    "interpreter is torn down. Resolves to ().")
    .returns("Any");
// The only row with no .returns call, so it is shown with no return annotation; its summary says
// it returns None rather than resolving later.
inline constexpr auto kDisconnectTcpBlocking = capi::instance_method(kClassName, "disconnect_tcp_blocking",
    "Blocking disconnect. Does NOT require a running Python asyncio event loop.\n\n"
    "Returns None once the reading tasks are aborted and the connection is shut down.");
// No summary; msg_id and data both have no default, so the count is 2.
inline constexpr auto kSendCommand = capi::instance_method(kClassName, "send_command",
    {"msg_id: int", "data: Sequence[int]"}, 2)
    .returns("Any");
inline constexpr auto kGetBatteryLevel = capi::instance_method(kClassName, "get_battery_level")
    .returns("Any");
inline constexpr auto kGetDeviceInfo = capi::instance_method(kClassName, "get_device_info")
    .returns("Any");
// All three parameters default to None, so the count is 0. The same three strings also appear in
// kStartStream, and each row lists its own copy, so the two must be kept alike by hand.
inline constexpr auto kEnableEegStreamMode = capi::instance_method(
    kClassName, "enable_eeg_stream_mode",
    {"fs: Optional[EegSampleRate] = None", "gain: Optional[EegSignalGain] = None",
     "signal: Optional[EegSignalSource] = None"}, 0,
    "Enable normal EEG data stream mode in a high-cohesion, one-key manner.\n\n"
    "Sends stop_leadoff_check, waits 150 ms, applies the new configuration when any of fs, gain,\n"
    "signal is given (the others filled with SR_250Hz, GAIN_6, NORMAL) and waits another 150 ms,\n"
    "then sends start_eeg_stream. Resolves to the message id of the start command.")
    .returns("Any");
// The defaults appear twice, in the parameter strings and again in the summary, so changing
// LeadOffFreq.Ac31p2hz or LeadOffCurrent.Cur6nA means editing both; the 150 ms wait is only text.
inline constexpr auto kEnableImpedanceDetectionMode = capi::instance_method(
    kClassName, "enable_impedance_detection_mode",
    {"loop_check: bool = False", "freq: LeadOffFreq = LeadOffFreq.Ac31p2hz",
     "current: LeadOffCurrent = LeadOffCurrent.Cur6nA"}, 0,
    "Enable high-precision impedance detection mode in a high-cohesion, one-key manner.\n\n"
    "Saves the impedance configuration and registers the multi-chip polling callback, sends\n"
    "stop_eeg_stream, waits 150 ms and sends the switch-and-start lead-off command for chip 1.\n"
    "freq defaults to LeadOffFreq.Ac31p2hz, current to LeadOffCurrent.Cur6nA. Resolves to the\n"
    "message id of the lead-off command.")
    .returns("Any");
inline constexpr auto kDisableImpedanceDetectionMode = capi::instance_method(
    kClassName, "disable_impedance_detection_mode",
    "Disable impedance detection and gracefully switch back to normal EEG mode.\n\n"
    "Sends stop_leadoff_check, waits 150 ms and sends start_eeg_stream. Resolves to the message\n"
    "id of the start command.")
    .returns("Any");
// Same three parameters as enable_impedance_detection_mode but with no defaults, so the count
// rises from 0 to 3.
inline constexpr auto kStartLeadoffCheck = capi::instance_method(
    kClassName, "start_leadoff_check", {"loop_check: bool", "freq: LeadOffFreq", "current: LeadOffCurrent"}, 3)
    .returns("Any");
inline constexpr auto kStopLeadoffCheck = capi::instance_method(kClassName, "stop_leadoff_check")
    .returns("Any");
inline constexpr auto kStartEegStream = capi::instance_method(kClassName, "start_eeg_stream")
    .returns("Any");
inline constexpr auto kStopEegStream = capi::instance_method(kClassName, "stop_eeg_stream")
    .returns("Any");
inline constexpr auto kStartImuStream = capi::instance_method(kClassName, "start_imu_stream")
    .returns("Any");
inline constexpr auto kStopImuStream = capi::instance_method(kClassName, "stop_imu_stream")
    .returns("Any");
inline constexpr auto kGetEegConfig = capi::instance_method(kClassName, "get_eeg_config")
    .returns("Any");
inline constexpr auto kGetImuConfig = capi::instance_method(kClassName, "get_imu_config")
    .returns("Any");
inline constexpr auto kSetEegConfig = capi::instance_method(
    kClassName, "set_eeg_config", {"fs: EegSampleRate", "gain: EegSignalGain", "signal: EegSignalSource"}, 3)
    .returns("Any");
// Same signature as set_eeg_config, count 3; unlike the start_stream row, none of fs, gain or
// signal is Optional.
inline constexpr auto kUpdateEegConfig = capi::instance_method(
    kClassName, "update_eeg_config", {"fs: EegSampleRate", "gain: EegSignalGain", "signal: EegSignalSource"}, 3,
    "One-key transactional Pause-Apply-Resume API to hot-reload EEG configuration.\n\n"
    "Unlike start_stream, all three parameters must be given. Stops EEG, waits 150 ms, sends\n"
    "the configuration, waits 150 ms and restarts EEG; resolves to the restart's message id.")
    .returns("Any");
inline constexpr auto kSetImuConfig = capi::instance_method(kClassName, "set_imu_config", {"fs: ImuSampleRate"}, 1)
    .returns("Any");
inline constexpr auto kStartImuGyroCalibration = capi::instance_method(kClassName, "start_imu_gyro_calibration",
    "Start IMU gyro zero-bias calibration.\n\n"
    "The device must already stream IMU data. Keep the headset still for a few seconds, then\n"
    "call stop_imu_gyro_calibration(). Resolves to the message id of the raw-output command.")
    .returns("Any");
inline constexpr auto kStopImuGyroCalibration = capi::instance_method(kClassName, "stop_imu_gyro_calibration",
    "Stop IMU gyro calibration, compute offset, and send it to the device.\n\n"
    "Resolves to the offset as an (x, y, z) tuple of floats, or None when too few samples were\n"
    "collected.")
    .returns("Any");
// Annotated int rather than Any: the summary says it returns the count directly instead of
// resolving later.
inline constexpr auto kGetImuCalibrationSampleCount = capi::instance_method(
    kClassName, "get_imu_calibration_sample_count",
    "Return the number of gyro samples collected so far during calibration.")
    .returns("int");
inline constexpr auto kStartImuMagCalibration = capi::instance_method(kClassName, "start_imu_mag_calibration",
    "Start IMU mag hard-iron calibration.\n\n"
    "The device must already stream IMU data. Rotate the headset in all directions (figure-8)\n"
    "to collect minimum and maximum readings, then call stop_imu_mag_calibration(). Resolves\n"
    "to the message id of the raw-output command.")
    .returns("Any");
inline constexpr auto kStopImuMagCalibration = capi::instance_method(kClassName, "stop_imu_mag_calibration",
    "Stop IMU mag calibration, compute hard-iron offset, and send it to the device.\n\n"
    "Resolves to the offset as an (x, y, z) tuple of floats, or None when fewer than 50 samples\n"
    "were collected.")
    .returns("Any");
inline constexpr auto kGetImuMagCalibrationSampleCount = capi::instance_method(
    kClassName, "get_imu_mag_calibration_sample_count",
    "Return the number of mag samples collected so far during calibration.")
    .returns("int");
// The only row annotated with a container type, matching the list of (x, y, z) tuples its summary
// promises.
inline constexpr auto kPopImuMagCalibrationRawSamples = capi::instance_method(
    kClassName, "pop_imu_mag_calibration_raw_samples",
    "End mag calibration and return the raw (x, y, z) samples collected, without computing or\n"
    "sending a correction, for ellipsoid fitting in Python. Returns a list of tuples.")
    .returns("list[tuple[float, float, float]]");
// Twelve parameter strings, all without defaults, so the count is 12: three for the hard-iron
// vector h plus three rows of three for s_a, s_b and s_c.
inline constexpr auto kSetImuMagCalibrationAdvanced = capi::instance_method(
    kClassName, "set_imu_mag_calibration_advanced",
    {"h_x: float", "h_y: float", "h_z: float", "s_a_x: float", "s_a_y: float", "s_a_z: float", "s_b_x: float",
     "s_b_y: float", "s_b_z: float", "s_c_x: float", "s_c_y: float", "s_c_z: float"}, 12,
    "Send advanced mag soft-iron and hard-iron calibration matrices to the device.\n\n"
    "Sends the hard-iron vector h and the soft-iron rows s_a, s_b, s_c, waits 500 ms and switches\n"
    "the magnetometer to calibrated output. Resolves to ().")
    .returns("Any");

}  // namespace rows

}  // namespace quelt::python::quelt_client
