#!/usr/bin/env python3
"""Writes tests/cpp/proto_oracle_vectors.inc: reference encodings and JSON texts
made by the protobuf package from tests/proto/quelt_test.proto.

Each case gives an envelope or message type, the input bytes, the canonical
encoding of what the reference decoder read from them (unknown fields dropped)
and the reference JSON text. The C++ tests decode the input with our codec,
compare the JSON (as parsed JSON values) and re-encode to the canonical bytes.

Run: python tests/proto/gen_oracle_vectors.py   (needs grpcio-tools and protobuf)
"""

import base64
import importlib
import json
import pathlib
import sys
import tempfile

from google.protobuf import json_format
from grpc_tools import protoc

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE.parent / "cpp" / "proto_oracle_vectors.inc"


def load_module():
    out_dir = pathlib.Path(tempfile.mkdtemp(prefix="quelt_test_pb_"))
    args = ["protoc", f"-I{HERE}", f"--python_out={out_dir}", str(HERE / "quelt_test.proto")]
    if protoc.main(args) != 0:
        sys.exit("protoc failed")
    sys.path.insert(0, str(out_dir))
    return importlib.import_module("quelt_test_pb2")


pb = load_module()

B64 = lambda raw: base64.b64encode(raw).decode()
EEG_PAYLOAD = bytes(range(108))

# (name, type, JSON input for ParseDict): built by the reference, encoded there.
BUILT = [
    ("hw_info", "MainApp", {"msgId": 7, "hwInfo": {"batLevel": 85}}),
    ("eeg_enable_true", "AppMain", {"msgId": 12, "eeg": {"enable": {"value": True}}}),
    ("eeg_enable_false_is_present", "AppMain", {"msgId": 13, "eeg": {"enable": {}}}),
    ("empty_app_main", "AppMain", {}),
    ("empty_main_app", "MainApp", {}),
    ("empty_app_ble", "AppBle", {}),
    ("empty_ble_app", "BleApp", {}),
    ("msg_id_max", "MainApp", {"msgId": 4294967295}),
    ("app_main_all_fields", "AppMain", {
        "msgId": 300,
        "eeg": {
            "config": {"freq": "EEG_SR_2000Hz", "gain": "EEG_GAIN_24", "source": "TEST_SIGNAL"},
            "leadOff": {"chip": "CHIP_4", "acFreq": "AC_Fdr_4", "current": "CUR_24uA",
                        "freq": "EEG_SR_500Hz", "gain": "EEG_GAIN_1"},
            "configReq": {"value": True}, "leadOffReq": {}, "enable": {"value": True},
            "mode": "EEG_MODE_LEAD_OFF", "modeReq": {"value": True},
        },
        "imu": {
            "config": {
                "freq": "IMU_SR_100Hz", "accType": "RAW_DATA", "gyroType": "CALIBRATED_DATA",
                "magType": "RAW_DATA",
                "correction": {
                    "acc": {}, "gyro": {"x": 0.5, "y": -1.25, "z": 9.81},
                    "magHardIron": {"x": 12.5}, "magSoftIronA": {"y": 1.0},
                    "magSoftIronB": {"z": -0.001}, "magSoftIronC": {"x": 1e-7, "y": 1e13, "z": 3.4028234663852886e38},
                },
                "accCoefficient": 0.061, "gyroCoefficient": 8.75, "magCoefficient": 0.15,
            },
            "configReq": {}, "enable": {"value": True},
        },
        "otaCfg": {"cmd": "OTA_REBOOT", "otaData": {"offset": 4096, "data": B64(bytes(range(40))), "finished": True},
                   "fileSize": 123456, "fileMd5": "0123456789abcdef0123456789abcdef",
                   "fileSha256": "ab" * 32},
        "deviceInfoReq": {"value": True}, "hwInfoReq": {},
    }),
    ("app_ble_all_fields", "AppBle", {
        "msgId": 4000000000,
        "deviceInfo": {"model": "Quelt-32", "sn": "SN0001", "mac": B64(bytes([1, 2, 3, 4, 5, 6]))},
        "wifiConfig": {"band40mhz": {"value": 1},
                       "wpaConfig": {"security": "SECURITY_WPA2_MIXED_PSK", "ssid": "lab net", "password": "p\"w"}},
        "otaCfg": {"cmd": "OTA_START", "fileSize": 1000, "fileMd5": "d41d8cd98f00b204e9800998ecf8427e"},
        "deviceInfoReq": {}, "wifiConfigReq": {"value": True}, "wifiStatusReq": {"value": True},
    }),
    ("wifi_band_zero_is_present", "AppBle", {"msgId": 1, "wifiConfig": {"band40mhz": {}}}),
    ("ble_app_all_fields", "BleApp", {
        "msgId": 9, "error": "CONFIG_ERR_PARAMETER",
        "deviceInfo": {"model": "Q\u00e9\u2713", "sn": "x", "mac": B64(bytes([255, 254, 253, 252])),
                       "hwVersion": "1.2", "fwVersion": "3.4.5"},
        "wifiConfig": {"wpaConfig": {"security": "SECURITY_OPEN", "ssid": "s"}},
        "wifiStatus": "CONN_SUCCESS", "otaResp": {"state": "ABORT", "offset": 1024},
    }),
    ("main_app_all_fields", "MainApp", {
        "msgId": 77, "err": "CONFIG_ERR_UNKNOWN",
        "eeg": {
            "config": {"freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_8", "source": "NORMAL"},
            "data": dict(
                {f"sample{k}": {"timestamp": 1000 + k, "data": B64(EEG_PAYLOAD), "stat": k % 3} for k in range(1, 11)},
                leadOffChip="CHIP_2", freq="EEG_SR_1000Hz", gain="EEG_GAIN_12"),
            "leadOff": {"chip": "CHIP_1", "acFreq": "DC", "current": "CUR_6nA"},
            "mode": "EEG_MODE_NORMAL",
        },
        "imu": {
            "config": {"freq": "IMU_SR_50Hz"},
            "data": {"timestamp": 16777217, "accel": {"cordX": 0.25, "cordY": -9.5, "cordZ": 100.0, "type": "RAW_DATA"},
                     "gyro": {}, "mag": {"cordZ": 0.000001, "type": "CALIBRATED_DATA"},
                     "accCoefficient": 1.5e-7, "gyroCoefficient": 2.0, "magCoefficient": -3.0, "freq": "IMU_SR_100Hz"},
        },
        "otaResp": {"state": "DOWNLOADING", "offset": 65536},
        "deviceInfo": {"model": "M", "fwVersion": "v"},
        "hwInfo": {"batLevel": 100},
    }),
    ("eeg_sparse_samples", "EegData", {"sample2": {}, "sample7": {"stat": 5}, "gain": "EEG_GAIN_2"}),
    ("string_escapes", "DeviceInfo", {"model": "a\"b\\c\nd\te\rf\bg\fh\u0001i\u001fj\u007fk/", "sn": "\u20ac"}),
    ("mac_five_bytes", "DeviceInfo", {"mac": B64(b"\x00\x10\x83\x10\x51")}),
    ("float_forms", "Xyz", {"x": 1e12, "y": 1.4e-45, "z": -123456.79}),
    ("float_forms_2", "ImuValue", {"cordX": 0.1, "cordY": 1e-6, "cordZ": 16777216.0}),
]

# (name, type, hex input): decoded by the reference, which also re-encodes it.
RAW = [
    ("msg_id_over_32_bits", "MainApp", "088580808010"),
    ("merged_message_fields", "MainApp", "1a0a" "0a0408011003" "0a021005"),
    ("last_scalar_wins", "MainApp", "0801" "0802" "3a020855" "3a020856"),
    ("fields_out_of_order", "MainApp", "3a0208550807"),
    ("unknown_fields_all_wire_types", "MainApp",
     "7801"                        # 15: varint
     "8101" "1122334455667788"     # 16: fixed64
     "8a01" "03616263"             # 17: length-delimited
     "9501" "0a0b0c0d"             # 18: fixed32
     "9b01" "0801" "9c01"          # 19: group holding a varint
     "0807"),
    ("unassigned_number_two_skipped", "AppMain", "10050809"),
    ("request_field_one_skipped", "AppMain", "1a04" "0801" "3200"),
    ("imu_value_field_one_skipped", "ImuValue", "0d0000803f150000803f"),
    ("bool_from_wide_varint", "BoolValue", "0880808001"),
    ("nested_groups_skipped", "MainApp", "7b" "8301" "0801" "8401" "7c" "0803"),
]


def as_bytes_list(raw):
    return "{" + ", ".join(f"0x{b:02x}" for b in raw) + "}"


def cpp_string(text):
    return "R\"json(" + text + ")json\""


def main():
    lines = ["// Generated by tests/proto/gen_oracle_vectors.py from tests/proto/quelt_test.proto; do not edit.",
             "// {name, message type, input bytes, canonical re-encoding, reference JSON}"]
    entries = []
    for name, type_name, data in BUILT:
        msg = getattr(pb, type_name)()
        json_format.ParseDict(data, msg)
        raw = msg.SerializeToString()
        entries.append((name, type_name, raw, raw, json_format.MessageToJson(msg, indent=None)))
    for name, type_name, hex_text in RAW:
        raw = bytes.fromhex(hex_text)
        msg = getattr(pb, type_name)()
        msg.ParseFromString(raw)
        msg.DiscardUnknownFields()
        entries.append((name, type_name, raw, msg.SerializeToString(), json_format.MessageToJson(msg, indent=None)))
    for name, type_name, raw, canonical, text in entries:
        json.loads(text)  # the reference text must be JSON
        lines.append(f"{{\"{name}\", \"{type_name}\", {as_bytes_list(raw)}, {as_bytes_list(canonical)},")
        lines.append(f" {cpp_string(text)}}},")
    OUT.write_text("\n".join(lines) + "\n")
    print(f"wrote {len(entries)} cases to {OUT}")


if __name__ == "__main__":
    main()
