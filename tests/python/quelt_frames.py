"""Test helper: the reference protobuf module of the headset protocol and Quelt frames built in Python.

`load_pb()` compiles tests/proto/quelt_test.proto with grpcio-tools' protoc into a temporary directory
(once per process) and imports it. The frame helpers compute the CRC-16/MODBUS by table, independently
of the system's code; `fill_random` fills a reference message with random fields. Used by the tests, by
tests/fuzz/make_corpus.py and by bench/parser_bench.py.
"""

import importlib
import math
import pathlib
import struct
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


MAX_DEPTH = 4
ODD_ENUM_NUMBERS = [-1, -2**31, 9, 99, 2**31 - 1]
SPECIAL_FLOATS = [1.0, 0.1, -2.25, 9.81, 1e-7, 1.5e-7, 1e12, 1e13, 1.4e-45, 1.1754944e-38, 3.4028234663852886e38,
                  16777217.0, 123456789.0, -0.001]
TEXT_ALPHABET = list("abcXYZ019 /") + ['"', "\\", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f", "\x7f", "é", "€", "😀"]


def message_names(pb):
    return sorted(pb.DESCRIPTOR.message_types_by_name)


def random_float(rng):
    if rng.random() < 0.4:
        return rng.choice(SPECIAL_FLOATS)
    while True:
        value = struct.unpack("<f", rng.getrandbits(32).to_bytes(4, "little"))[0]
        # NaN never equals itself and -0.0 is left out by our encoder but not by the reference.
        if math.isfinite(value) and not (value == 0.0 and math.copysign(1.0, value) < 0):
            return value


def fill_random(message, rng, depth=0):
    """Sets a random part of the fields of `message` (a reference message), recursively; returns it."""
    from google.protobuf.descriptor import FieldDescriptor as FD

    for field in message.DESCRIPTOR.fields:
        if rng.random() < 0.35:
            continue
        name, kind = field.name, field.type
        if kind == FD.TYPE_MESSAGE:
            if depth < MAX_DEPTH:
                sub = getattr(message, name)
                sub.SetInParent()  # present, even when it stays empty
                if rng.random() < 0.8:
                    fill_random(sub, rng, depth + 1)
        elif kind == FD.TYPE_UINT32:
            setattr(message, name, rng.choice([0, 1, 127, 128, 300, 2**31, 2**32 - 1, rng.getrandbits(32)]))
        elif kind == FD.TYPE_BOOL:
            setattr(message, name, rng.random() < 0.5)
        elif kind == FD.TYPE_ENUM:
            named = [v.number for v in field.enum_type.values]
            setattr(message, name, rng.choice(ODD_ENUM_NUMBERS) if rng.random() < 0.15 else rng.choice(named))
        elif kind == FD.TYPE_FLOAT:
            setattr(message, name, random_float(rng))
        elif kind == FD.TYPE_STRING:
            setattr(message, name, "".join(rng.choice(TEXT_ALPHABET) for _ in range(rng.randint(0, 24))))
        elif kind == FD.TYPE_BYTES:
            setattr(message, name, rng.randbytes(rng.choice([0, 1, 2, 3, 4, 5, 6, 40, 108])))
        else:
            raise AssertionError(f"field type {kind} of {name} is not in the schema")
    return message
