"""Test frame helper: frames and payloads made with the simulator's own codec, for feeding
`MessageParser.receive_data` directly or for checking what a client wrote.

    from tools.headset_simulator import frame_helper as fh
    parser.receive_data(fh.eeg_config_frame(freq_code=4, gain_code=7))
    parser.receive_data(fh.eeg_frame([100, 101], counts=[[0] * 32, [1] * 32], gain_code=7))
"""

from __future__ import annotations

from typing import Sequence

import numpy as np

from . import afe
from .afe import (counts_to_microvolts, decode_microvolts, decode_payload, encode_payload,  # noqa: F401
                  encode_payloads, microvolts_to_counts)
from .codec import (APP, BLE, HEADER_PREFIX, MCU, FrameParser, build_frame, corrupt_crc,  # noqa: F401
                    crc16_modbus, decode_envelope, encode_envelope, parse_frames)
from .schema import pb
from .streams import eeg_data_message


def main_app_frame(msg_id: int = 0, **fields) -> bytes:
    """A MCU -> APP frame; `fields` are MainApp fields given as messages or dicts."""
    return encode_envelope(_envelope("MainApp", msg_id, fields))


def ble_app_frame(msg_id: int = 0, **fields) -> bytes:
    """A BLE -> APP frame."""
    return encode_envelope(_envelope("BleApp", msg_id, fields))


def app_main_frame(msg_id: int = 0, **fields) -> bytes:
    """An APP -> MCU frame (what a client sends), e.g. app_main_frame(5, hw_info_req={"value": True})."""
    return encode_envelope(_envelope("AppMain", msg_id, fields))


def app_ble_frame(msg_id: int = 0, **fields) -> bytes:
    """An APP -> BLE frame."""
    return encode_envelope(_envelope("AppBle", msg_id, fields))


def _envelope(kind: str, msg_id: int, fields: dict):
    from google.protobuf import json_format
    msg = getattr(pb, kind)(msg_id=msg_id)
    for name, value in fields.items():
        if isinstance(value, dict):
            json_format.ParseDict(value, getattr(msg, name))
            getattr(msg, name).SetInParent()
        elif hasattr(value, "DESCRIPTOR"):
            getattr(msg, name).CopyFrom(value)
        else:
            setattr(msg, name, value)
    return msg


def eeg_frame(seqs: Sequence[int], *, counts=None, payloads: Sequence[bytes] | None = None,
              stats: Sequence[int] | None = None, freq_code: int = 1, gain_code: int = 4,
              lead_off_chip: int = 0, msg_id: int = 0) -> bytes:
    """An EEG data frame with one sample per counter in `seqs` (at most 10). Give either
    `counts` (len(seqs) rows of 32 ints) or ready `payloads`; default all-zero samples."""
    if payloads is None:
        rows = np.zeros((len(seqs), afe.CHANNELS), dtype=np.int64) if counts is None else counts
        payloads = encode_payloads(rows)
    stats = [0] * len(seqs) if stats is None else stats
    msg = eeg_data_message(list(seqs), list(payloads), list(stats), freq_code=freq_code,
                           gain_code=gain_code, lead_off_chip=lead_off_chip, msg_id=msg_id)
    return encode_envelope(msg)


def eeg_config_frame(freq_code: int = 1, gain_code: int = 4, source_code: int = 1, msg_id: int = 0) -> bytes:
    """The headset's report of its EEG configuration: MainApp { eeg { config } }."""
    msg = pb.MainApp(msg_id=msg_id)
    msg.eeg.config.SetInParent()
    msg.eeg.config.freq, msg.eeg.config.gain, msg.eeg.config.source = freq_code, gain_code, source_code
    return encode_envelope(msg)


def imu_frame(timestamp: int, *, accel=None, gyro=None, mag=None, freq_code: int = 1,
              msg_id: int = 0) -> bytes:
    """An IMU sample; each of accel, gyro, mag is an (x, y, z) triple or None (absent)."""
    msg = pb.MainApp(msg_id=msg_id)
    data = msg.imu.data
    data.SetInParent()
    data.timestamp = timestamp
    data.freq = freq_code
    for name, value in (("accel", accel), ("gyro", gyro), ("mag", mag)):
        if value is not None:
            part = getattr(data, name)
            part.SetInParent()
            part.cord_x, part.cord_y, part.cord_z = value
    return encode_envelope(msg)


def hw_info_frame(bat_level: int, msg_id: int = 0) -> bytes:
    msg = pb.MainApp(msg_id=msg_id)
    msg.hw_info.SetInParent()
    msg.hw_info.bat_level = bat_level
    return encode_envelope(msg)


def device_info_frame(msg_id: int = 0, *, model: str = "Quelt-32", sn: str = "QSIM0001",
                      mac: bytes = b"", hw_version: str = "1.0", fw_version: str = "1.0.2-sim") -> bytes:
    msg = pb.MainApp(msg_id=msg_id)
    msg.device_info.SetInParent()
    msg.device_info.model, msg.device_info.sn, msg.device_info.mac = model, sn, mac
    msg.device_info.hw_version, msg.device_info.fw_version = hw_version, fw_version
    return encode_envelope(msg)


def decode_frames(data: bytes) -> list[tuple[str, object]]:
    """(kind, envelope) of every valid frame in `data`, e.g. the bytes a client wrote."""
    return [decode_envelope(f.source, f.destination, f.payload) for f in parse_frames(data)]


def signal_eeg_frames(signal, first_seq: int, count: int, *, fs_hz: int = 250, gain_code: int = 4,
                      source_code: int = 1, samples_per_frame: int = 10,
                      leadoff: tuple[int, int, int] | None = None) -> list[bytes]:
    """EEG frames carrying samples first_seq .. first_seq + count - 1 of a SignalModel,
    exactly as the simulator would send them (stats from its triggers). With `leadoff` =
    (chip, freq code, current code) they are lead-off frames of that chip. The values a
    receiver decodes are signal.expected_eeg(seqs, fs_hz, gain_code, source_code, leadoff)."""
    seqs = [(first_seq + i) & 0xFFFFFFFF for i in range(count)]
    payloads = encode_payloads(signal.eeg_counts(seqs, fs_hz, gain_code, source_code, leadoff))
    freq_code = afe.CODE_BY_RATE[fs_hz]
    chip = leadoff[0] if leadoff else 0
    frames = []
    for i in range(0, count, samples_per_frame):
        part = seqs[i:i + samples_per_frame]
        msg = eeg_data_message(part, payloads[i:i + samples_per_frame], [signal.stat(s) for s in part],
                               freq_code=freq_code, gain_code=gain_code, lead_off_chip=chip)
        frames.append(encode_envelope(msg))
    return frames
