/*
 * Declares one struct per enumeration and one per message by running the schema tables through
 * local row macros that are undefined right after use, so quelt_proto.cpp can reuse the names. An
 * enumeration struct holds only its int32 constants and a descriptor() accessor. A message struct
 * holds one member per field, value-initialised with {}, whose type StorageOf picks from the field
 * kind and type. It also has descriptor(), a to_json() that passes descriptor() and this to
 * render_json, and a defaulted member-wise operator==. Each row carries its own field number
 * because numbers are not positional: ImuValue starts at 2 and AppBle has no field 2.
 */
#pragma once
// Message types of the headset protocol (schema quelt_proto).
//
// The two tables below are the schema: QUELT_PROTO_ENUMS lists each enumeration
// with its numbers and wire names, QUELT_PROTO_MESSAGES each message with its
// fields (number, name, kind, enumeration or message type) in field-number
// order. The structs here and the descriptors in quelt_proto.cpp are both
// expanded from them; the wire codec and the JSON renderer only read the
// descriptors. Adding a field is one row.
//
// Messages are plain values: copy, compare and move them freely; they are not
// synchronised. Enumeration-typed members are std::int32_t and keep any number.
// Messages appear in dependency order, since a message-typed member is a
// std::optional of the (complete) message type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json.h"
#include "proto/schema.h"

// E(Name, V(number, WIRE_NAME) ...)
#define QUELT_PROTO_ENUMS(E, V)                                                                  \
    E(EegSampleRate, V(1, EEG_SR_250Hz) V(2, EEG_SR_500Hz) V(3, EEG_SR_1000Hz) V(4, EEG_SR_2000Hz)) \
    E(EegSignalGain, V(1, EEG_GAIN_1) V(2, EEG_GAIN_2) V(3, EEG_GAIN_4) V(4, EEG_GAIN_6)        \
                         V(5, EEG_GAIN_8) V(6, EEG_GAIN_12) V(7, EEG_GAIN_24))                   \
    E(EegSignalSource, V(1, NORMAL) V(2, SHORTED) V(3, MVDD) V(4, TEST_SIGNAL))                  \
    E(LeadOffChip, V(1, CHIP_1) V(2, CHIP_2) V(3, CHIP_3) V(4, CHIP_4))                          \
    E(LeadOffFreq, V(1, DC) V(2, AC_7P8HZ) V(3, AC_31P2HZ) V(4, AC_Fdr_4))                       \
    E(LeadOffCurrent, V(1, CUR_6nA) V(2, CUR_24nA) V(3, CUR_6uA) V(4, CUR_24uA))                 \
    E(EegMode, V(1, EEG_MODE_NORMAL) V(2, EEG_MODE_LEAD_OFF))                                    \
    E(ImuSampleRate, V(1, IMU_SR_50Hz) V(2, IMU_SR_100Hz))                                       \
    E(ImuDataType, V(1, RAW_DATA) V(2, CALIBRATED_DATA))                                         \
    E(WiFiSecurity, V(1, SECURITY_OPEN) V(2, SECURITY_WPA2_MIXED_PSK))                           \
    E(OtaCmd, V(1, OTA_START) V(2, OTA_REBOOT))                                                  \
    E(OtaState, V(1, DOWNLOADING) V(2, DOWNLOAD_FINISHED) V(3, REBOOTING) V(4, REBOOTED)        \
                    V(5, ABORT))                                                                 \
    E(WifiStatus, V(1, IDLE) V(2, CONNECTING) V(3, CONN_SUCCESS) V(4, CONN_FAIL))                \
    E(ConfigError, V(1, CONFIG_ERR_HARDWARE) V(2, CONFIG_ERR_PARAMETER) V(3, CONFIG_ERR_UNKNOWN))

// M(Name, F(number, field, Kind, Type) ...); Type is the enumeration of an Enum
// field, the message of a Message field, void otherwise.
#define QUELT_PROTO_MESSAGES(M, F)                                                       \
    M(BoolValue, F(1, value, Bool, void))                                                \
    M(UInt32Value, F(1, value, U32, void))                                               \
    M(DeviceInfoConfig, F(1, model, String, void) F(2, sn, String, void)                 \
                            F(3, mac, Bytes, void))                                      \
    M(DeviceInfo, F(1, model, String, void) F(2, sn, String, void) F(3, mac, Bytes, void) \
                      F(4, hw_version, String, void) F(5, fw_version, String, void))     \
    M(WpaConfig, F(1, security, Enum, WiFiSecurity) F(2, ssid, String, void)              \
                     F(3, password, String, void))                                       \
    M(WiFiConfig, F(1, band_40mhz, Message, UInt32Value) F(2, wpa_config, Message, WpaConfig)) \
    M(OtaData, F(1, offset, U32, void) F(2, data, Bytes, void) F(3, finished, Bool, void)) \
    M(OtaConfig, F(1, cmd, Enum, OtaCmd) F(2, ota_data, Message, OtaData)                \
                     F(3, file_size, U32, void) F(4, file_md5, String, void)             \
                     F(5, file_sha256, String, void))                                    \
    M(OtaConfigResp, F(1, state, Enum, OtaState) F(2, offset, U32, void))                \
    M(HardwareInfo, F(1, bat_level, U32, void))                                          \
    M(EegConfig, F(1, freq, Enum, EegSampleRate) F(2, gain, Enum, EegSignalGain)         \
                     F(3, source, Enum, EegSignalSource))                                \
    M(EegLeadOffConfig, F(1, chip, Enum, LeadOffChip) F(2, ac_freq, Enum, LeadOffFreq)   \
                            F(3, current, Enum, LeadOffCurrent)                          \
                            F(4, freq, Enum, EegSampleRate) F(5, gain, Enum, EegSignalGain)) \
    M(EegSample, F(1, timestamp, U32, void) F(2, data, Bytes, void) F(3, stat, U32, void)) \
    M(EegData, F(1, sample_1, Message, EegSample) F(2, sample_2, Message, EegSample)     \
                   F(3, sample_3, Message, EegSample) F(4, sample_4, Message, EegSample) \
                   F(5, lead_off_chip, Enum, LeadOffChip) F(6, freq, Enum, EegSampleRate) \
                   F(7, gain, Enum, EegSignalGain) F(8, sample_5, Message, EegSample)    \
                   F(9, sample_6, Message, EegSample) F(10, sample_7, Message, EegSample) \
                   F(11, sample_8, Message, EegSample) F(12, sample_9, Message, EegSample) \
                   F(13, sample_10, Message, EegSample))                                 \
    M(EegAcqRequest, F(2, config, Message, EegConfig) F(3, lead_off, Message, EegLeadOffConfig) \
                         F(4, config_req, Message, BoolValue)                            \
                         F(5, lead_off_req, Message, BoolValue)                          \
                         F(6, enable, Message, BoolValue) F(7, mode, Enum, EegMode)      \
                         F(8, mode_req, Message, BoolValue))                             \
    M(EegAcqResponse, F(1, config, Message, EegConfig) F(2, data, Message, EegData)      \
                          F(3, lead_off, Message, EegLeadOffConfig) F(4, mode, Enum, EegMode)) \
    M(Xyz, F(1, x, F32, void) F(2, y, F32, void) F(3, z, F32, void))                     \
    M(ImuCalibrationConfig, F(1, acc, Message, Xyz) F(2, gyro, Message, Xyz)             \
                                F(3, mag_hard_iron, Message, Xyz)                        \
                                F(4, mag_soft_iron_a, Message, Xyz)                      \
                                F(5, mag_soft_iron_b, Message, Xyz)                      \
                                F(6, mag_soft_iron_c, Message, Xyz))                     \
    M(ImuConfig, F(1, freq, Enum, ImuSampleRate) F(2, acc_type, Enum, ImuDataType)       \
                     F(3, gyro_type, Enum, ImuDataType) F(4, mag_type, Enum, ImuDataType) \
                     F(5, correction, Message, ImuCalibrationConfig)                     \
                     F(6, acc_coefficient, F32, void) F(7, gyro_coefficient, F32, void)  \
                     F(8, mag_coefficient, F32, void))                                   \
    M(ImuValue, F(2, cord_x, F32, void) F(3, cord_y, F32, void) F(4, cord_z, F32, void)  \
                    F(5, type, Enum, ImuDataType))                                       \
    M(ImuData, F(1, timestamp, U32, void) F(2, accel, Message, ImuValue)                 \
                   F(3, gyro, Message, ImuValue) F(4, mag, Message, ImuValue)            \
                   F(5, acc_coefficient, F32, void) F(6, gyro_coefficient, F32, void)    \
                   F(7, mag_coefficient, F32, void) F(8, freq, Enum, ImuSampleRate))     \
    M(ImuAcqRequest, F(2, config, Message, ImuConfig) F(3, config_req, Message, BoolValue) \
                         F(4, enable, Message, BoolValue))                               \
    M(ImuAcqResponse, F(1, config, Message, ImuConfig) F(2, data, Message, ImuData))     \
    M(AppBle, F(1, msg_id, U32, void) F(3, device_info, Message, DeviceInfoConfig)       \
                  F(4, wifi_config, Message, WiFiConfig) F(5, ota_cfg, Message, OtaConfig) \
                  F(6, device_info_req, Message, BoolValue)                              \
                  F(7, wifi_config_req, Message, BoolValue)                              \
                  F(8, wifi_status_req, Message, BoolValue))                             \
    M(BleApp, F(1, msg_id, U32, void) F(2, error, Enum, ConfigError)                     \
                  F(3, device_info, Message, DeviceInfo) F(4, wifi_config, Message, WiFiConfig) \
                  F(5, wifi_status, Enum, WifiStatus) F(6, ota_resp, Message, OtaConfigResp)) \
    M(AppMain, F(1, msg_id, U32, void) F(3, eeg, Message, EegAcqRequest)                 \
                   F(4, imu, Message, ImuAcqRequest) F(5, ota_cfg, Message, OtaConfig)   \
                   F(6, device_info_req, Message, BoolValue)                             \
                   F(7, hw_info_req, Message, BoolValue))                                \
    M(MainApp, F(1, msg_id, U32, void) F(2, err, Enum, ConfigError)                      \
                   F(3, eeg, Message, EegAcqResponse) F(4, imu, Message, ImuAcqResponse) \
                   F(5, ota_resp, Message, OtaConfigResp) F(6, device_info, Message, DeviceInfo) \
                   F(7, hw_info, Message, HardwareInfo))

namespace quelt::generated::quelt_proto {

// Each V row becomes a constant named after the wire name itself, so V(2, SHORTED) inside
// EegSignalSource gives static constexpr std::int32_t SHORTED = 2. Every enumeration is its own
// struct, so NORMAL or CHIP_1 may reappear in another enumeration without a clash. Within one
// enumeration, however, the wire names must be distinct valid identifiers and must not be
// descriptor. The trailing semicolon lets the rows follow each other in the table with no
// separator.
#define QUELT_PROTO_ENUM_CONSTANT(number, wire_name) static constexpr std::int32_t wire_name = number;
// values is pasted directly in front of the descriptor() declaration. For EegMode the expansion
// reads struct EegMode { static constexpr std::int32_t EEG_MODE_NORMAL = 1; static constexpr
// std::int32_t EEG_MODE_LEAD_OFF = 2; static const EnumDesc& descriptor(); }. The struct has no
// non-static member. It serves as a scope for the constants and as the Type argument that
// StorageOf and the descriptor rows receive for Enum fields.
#define QUELT_PROTO_ENUM_STRUCT(Name, values)                       \
    struct Name {                                                   \
        values static const ::quelt::proto::schema::EnumDesc& descriptor(); \
    };
// The enumerations must be expanded before the messages, because a message row names its
// enumeration as the Type argument of StorageOf, and a C++ name must be declared before it is
// used. The message expansion that follows uses the same pattern. For OtaData it yields the
// members offset, data and finished, with the storage types for U32, Bytes and Bool. Adding a
// field therefore changes the struct, its equality and its descriptor together.
QUELT_PROTO_ENUMS(QUELT_PROTO_ENUM_STRUCT, QUELT_PROTO_ENUM_CONSTANT)
#undef QUELT_PROTO_ENUM_STRUCT
#undef QUELT_PROTO_ENUM_CONSTANT

#define QUELT_PROTO_MEMBER(number, field_name, Kind, Type)                                      \
    typename ::quelt::proto::schema::StorageOf<::quelt::proto::schema::FieldKind::Kind, Type>::type \
        field_name{};
#define QUELT_PROTO_MESSAGE_STRUCT(Name, fields)                                     \
    struct Name {                                                                    \
        fields                                                                       \
        static const ::quelt::proto::schema::MessageDesc& descriptor();              \
        ::quelt::proto::JsonResult to_json(                                          \
            ::quelt::proto::JsonForm form = ::quelt::proto::JsonForm::Full) const {  \
            return ::quelt::proto::render_json(descriptor(), this, form);            \
        }                                                                            \
        bool operator==(const Name&) const = default;                                \
    };
QUELT_PROTO_MESSAGES(QUELT_PROTO_MESSAGE_STRUCT, QUELT_PROTO_MEMBER)
#undef QUELT_PROTO_MESSAGE_STRUCT
#undef QUELT_PROTO_MEMBER

}  // namespace quelt::generated::quelt_proto
