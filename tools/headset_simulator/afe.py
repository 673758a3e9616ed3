"""The EEG front end's sample payload and the device-setting codes.

Payload: four chip blocks of 27 bytes (chip 1 first), each 3 status bytes and eight
signed 24-bit big-endian samples; channel k is sample k % 8 of block k // 8.
Microvolts = counts * (9 / gain) * 2**-24 * 1e6, rounded to a 32-bit float.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np

CHANNELS = 32
CHIPS = 4
CHANNELS_PER_CHIP = 8
STATUS_BYTES = 3
BLOCK_LEN = STATUS_BYTES + 3 * CHANNELS_PER_CHIP
PAYLOAD_LEN = CHIPS * BLOCK_LEN  # 108
DEFAULT_STATUS = (0xC0, 0x00, 0x00)
COUNT_MIN = -(1 << 23)
COUNT_MAX = (1 << 23) - 1

# EegSignalGain code -> gain; other codes decode as gain 6.
GAIN_BY_CODE = {1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}
DEFAULT_GAIN = 6
# EegSampleRate code -> Hz; code 0 is "not set".
RATE_BY_CODE = {1: 250, 2: 500, 3: 1000, 4: 2000}
CODE_BY_RATE = {hz: code for code, hz in RATE_BY_CODE.items()}
# ImuSampleRate code -> Hz.
IMU_RATE_BY_CODE = {1: 50, 2: 100}
CODE_BY_IMU_RATE = {hz: code for code, hz in IMU_RATE_BY_CODE.items()}
# LeadOffCurrent code -> excitation current in microamperes (code 0 behaves as 6 nA).
LEADOFF_CURRENT_UA = {0: 0.006, 1: 0.006, 2: 0.024, 3: 6.0, 4: 24.0}


def gain_of_code(code: int) -> int:
    return GAIN_BY_CODE.get(code, DEFAULT_GAIN)


def microvolts_per_count(gain_code: int) -> float:
    return ((9.0 / gain_of_code(gain_code)) * 2.0 ** -24) * 1_000_000.0


def counts_to_microvolts(counts, gain_code: int) -> np.ndarray:
    """Decoded values as the receiver computes them: double product, then float32."""
    return (np.asarray(counts, dtype=np.float64) * microvolts_per_count(gain_code)).astype(np.float32)


def microvolts_to_counts(microvolts, gain_code: int) -> np.ndarray:
    counts = np.rint(np.asarray(microvolts, dtype=np.float64) / microvolts_per_count(gain_code))
    return np.clip(counts, COUNT_MIN, COUNT_MAX).astype(np.int32)


def encode_payloads(counts, status: Sequence[int] = DEFAULT_STATUS) -> list[bytes]:
    """One 108-byte payload per row of an (n, 32) array of counts."""
    counts = np.asarray(counts, dtype=np.int64).reshape(-1, CHANNELS)
    if counts.size and (counts.min() < COUNT_MIN or counts.max() > COUNT_MAX):
        raise ValueError("counts must fit 24 bits")
    n = counts.shape[0]
    be = (counts & 0xFFFFFF).astype(">u4").view(np.uint8).reshape(n, CHIPS, CHANNELS_PER_CHIP, 4)
    blocks = np.empty((n, CHIPS, BLOCK_LEN), dtype=np.uint8)
    blocks[:, :, :STATUS_BYTES] = np.asarray(status, dtype=np.uint8)
    blocks[:, :, STATUS_BYTES:] = be[:, :, :, 1:].reshape(n, CHIPS, 3 * CHANNELS_PER_CHIP)
    flat = blocks.reshape(n, PAYLOAD_LEN).tobytes()
    return [flat[i * PAYLOAD_LEN:(i + 1) * PAYLOAD_LEN] for i in range(n)]


def encode_payload(counts: Sequence[int], status: Sequence[int] = DEFAULT_STATUS) -> bytes:
    """The payload of one sample from its 32 counts."""
    return encode_payloads(np.asarray(counts).reshape(1, CHANNELS), status)[0]


def decode_payload(payload: bytes) -> list[int]:
    """The 32 signed counts of a 108-byte payload."""
    if len(payload) != PAYLOAD_LEN:
        raise ValueError(f"payload of {len(payload)} bytes, expected {PAYLOAD_LEN}")
    values = []
    for chip in range(CHIPS):
        base = chip * BLOCK_LEN + STATUS_BYTES
        for k in range(CHANNELS_PER_CHIP):
            raw = int.from_bytes(payload[base + 3 * k:base + 3 * k + 3], "big")
            values.append(raw - (1 << 24) if raw & 0x800000 else raw)
    return values


def decode_microvolts(payload: bytes, gain_code: int) -> list[float]:
    """The 32 values in microvolts that a receiver decodes from `payload`."""
    return [float(v) for v in counts_to_microvolts(decode_payload(payload), gain_code)]
