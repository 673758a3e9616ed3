"""Test helper: the reference protobuf module of the headset protocol and Quelt frames built in Python.

`load_pb()` compiles tests/proto/quelt_test.proto with grpcio-tools' protoc into a temporary directory
(once per process) and imports it. The frame helpers compute the CRC-16/MODBUS by table, independently
of the system's code. Used by the tests and by bench/parser_bench.py.
"""

import importlib
import pathlib
import sys
import tempfile

PROTO_DIR = pathlib.Path(__file__).resolve().parents[1] / "proto"

QUELT_PREFIX = b"HLVN\x02\x0b"
MCU, BLE, APP = 0, 1, 2

_pb = None


def load_pb(out_dir=None):
    """The `protobuf` module generated from the test .proto (compiled on first use)."""
    global _pb
    if _pb is None:
        from grpc_tools import protoc

        out = pathlib.Path(out_dir or tempfile.mkdtemp(prefix="quelt_test_pb_"))
        args = ["protoc", f"-I{PROTO_DIR}", f"--python_out={out}", str(PROTO_DIR / "quelt_test.proto")]
        if protoc.main(args) != 0:
            raise RuntimeError("protoc failed on quelt_test.proto")
        sys.path.insert(0, str(out))
        _pb = importlib.import_module("quelt_test_pb2")
    return _pb


def _crc_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _crc_table()


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]
    return crc


def frame(payload: bytes, source: int = MCU, destination: int = APP) -> bytes:
    """A Quelt frame: prefix, length, source, destination, config byte 0, payload, CRC (little-endian)."""
    head = QUELT_PREFIX + len(payload).to_bytes(2, "little") + bytes([source, destination, 0])
    body = head + payload
    return body + crc16_modbus(body).to_bytes(2, "little")


def eeg_message(pb, msg_id: int, first_sample: int, payloads):
    """A MainApp carrying one EegData of len(payloads) samples (at most ten, 108 bytes each)."""
    message = pb.MainApp(msg_id=msg_id)
    data = message.eeg.data
    data.freq = pb.EEG_SR_2000Hz
    data.gain = pb.EEG_GAIN_6
    for k, payload in enumerate(payloads, start=1):
        sample = getattr(data, f"sample_{k}")
        sample.timestamp = first_sample + k - 1
        sample.data = payload
    return message
