"""Frame codec of the headset protocol: CRC-16/MODBUS, framing, a stream parser and the
choice of envelope by source and destination module.

Quelt frame: "HLVN", version 0x02, project id 0x0B, payload length (u16 LE), source,
destination, config byte, protobuf payload, CRC-16/MODBUS of everything before it (LE).
"""

from __future__ import annotations

import dataclasses
import struct

from .schema import pb

MAGIC = b"HLVN"
HEADER_VERSION = 2
PROJECT_ID_QUELT = 11
HEADER_PREFIX = MAGIC + bytes([HEADER_VERSION, PROJECT_ID_QUELT])
HEADER_LENGTH = 11
CRC_LENGTH = 2
MAX_PAYLOAD = 0xFFFF

# QueltModuleId
MCU = 0
BLE = 1
APP = 2


def _crc_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


_CRC_TABLE = _crc_table()
_CRC_TABLE16: list[int] | None = None


def _crc_table16() -> list[int]:
    """Register after two zero bytes, for every register value: two bytes per lookup."""
    t = _CRC_TABLE
    table = []
    for v in range(65536):
        c = (v >> 8) ^ t[v & 0xFF]
        table.append((c >> 8) ^ t[c & 0xFF])
    return table


def crc16_modbus(data: bytes) -> int:
    """CRC-16/MODBUS: reflected 0x8005, initial 0xFFFF, no final XOR."""
    global _CRC_TABLE16
    crc = 0xFFFF
    if len(data) >= 256:
        # The data stream is EEG frames of ~1 kB; halving the Python-level steps matters there.
        if _CRC_TABLE16 is None:
            _CRC_TABLE16 = _crc_table16()
        table16 = _CRC_TABLE16
        even = len(data) & ~1
        for word in struct.unpack_from(f"<{even // 2}H", data):
            crc = table16[crc ^ word]
        data = data[even:]
    table = _CRC_TABLE
    for byte in data:
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
    return crc


def build_frame(payload: bytes, source: int, destination: int, *, config: int = 0,
                prefix: bytes = HEADER_PREFIX) -> bytes:
    """One frame around `payload`. `prefix` lets tests frame other families' headers."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError(f"payload of {len(payload)} bytes does not fit the 16-bit length")
    head = prefix + struct.pack("<HBBB", len(payload), source, destination, config)
    body = head + payload
    return body + struct.pack("<H", crc16_modbus(body))


def corrupt_crc(frame: bytes) -> bytes:
    """The same frame with its CRC's low byte inverted."""
    return frame[:-2] + bytes([frame[-2] ^ 0xFF]) + frame[-1:]


@dataclasses.dataclass(frozen=True)
class Frame:
    source: int
    destination: int
    config: int
    payload: bytes
    raw: bytes


class FrameParser:
    """Cuts Quelt frames out of a byte stream.

    Bytes before a header prefix are skipped; a frame whose CRC fails costs only its
    prefix (the search restarts right after it), so frames inside its claimed length are
    found again. Skipped bytes and CRC failures are counted, never raised. Not thread-safe.
    """

    def __init__(self) -> None:
        self._buffer = bytearray()
        self.skipped_bytes = 0
        self.crc_errors = 0

    def feed(self, data: bytes) -> list[Frame]:
        self._buffer += data
        frames = []
        buf = self._buffer
        while True:
            start = buf.find(HEADER_PREFIX)
            if start < 0:
                # Keep a possible partial prefix at the end for the next call.
                keep = len(HEADER_PREFIX) - 1
                if len(buf) > keep:
                    self.skipped_bytes += len(buf) - keep
                    del buf[:len(buf) - keep]
                break
            if start:
                self.skipped_bytes += start
                del buf[:start]
            if len(buf) < HEADER_LENGTH:
                break
            (length,) = struct.unpack_from("<H", buf, len(HEADER_PREFIX))
            total = HEADER_LENGTH + length + CRC_LENGTH
            if len(buf) < total:
                break
            (stored,) = struct.unpack_from("<H", buf, total - CRC_LENGTH)
            if crc16_modbus(bytes(buf[:total - CRC_LENGTH])) != stored:
                self.crc_errors += 1
                self.skipped_bytes += len(HEADER_PREFIX)
                del buf[:len(HEADER_PREFIX)]
                continue
            raw = bytes(buf[:total])
            del buf[:total]
            frames.append(Frame(source=raw[8], destination=raw[9], config=raw[10],
                                payload=raw[HEADER_LENGTH:total - CRC_LENGTH], raw=raw))
        return frames

    @property
    def pending(self) -> int:
        return len(self._buffer)


def parse_frames(data: bytes) -> list[Frame]:
    """Every complete, CRC-valid frame in `data`."""
    return FrameParser().feed(data)


# Envelope chosen by (source, destination): anything but APP facing APP is the MCU.
def envelope_kind(source: int, destination: int) -> str | None:
    if source == APP and destination == BLE:
        return "AppBle"
    if source == APP and destination != APP:
        return "AppMain"
    if source == BLE and destination == APP:
        return "BleApp"
    if source != APP and destination == APP:
        return "MainApp"
    return None


def envelope_modules(kind: str) -> tuple[int, int]:
    return {"AppBle": (APP, BLE), "AppMain": (APP, MCU),
            "BleApp": (BLE, APP), "MainApp": (MCU, APP)}[kind]


def decode_envelope(source: int, destination: int, payload: bytes):
    """(kind, message) of a frame's payload; raises ValueError for a pair of modules
    without an envelope and google.protobuf.message.DecodeError for a bad payload."""
    kind = envelope_kind(source, destination)
    if kind is None:
        raise ValueError(f"no envelope from module {source} to module {destination}")
    return kind, getattr(pb, kind).FromString(payload)


def encode_envelope(message) -> bytes:
    """A frame for an envelope message, addressed by its type (MainApp: MCU -> APP, ...)."""
    source, destination = envelope_modules(type(message).DESCRIPTOR.name)
    return build_frame(message.SerializeToString(), source, destination)
