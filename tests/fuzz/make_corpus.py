#!/usr/bin/env python3
"""Writes the seed corpus of msg_parser_fuzz into OUT_DIR: real frames and envelopes.

Envelope seeds are a selector byte 0-3 and one encoded AppBle, BleApp, AppMain or MainApp with random
fields; parser seeds are the selector 4 and Quelt frames in every direction (EEG data, IMU data, Wi-Fi
answers, commands), some back to back, with noise or with a broken CRC. Frames come from the test
frame helper. Needs the protobuf and grpcio-tools packages.

Usage: make_corpus.py OUT_DIR
"""

import pathlib
import random
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "python")]

from proto_random import fill_random  # noqa: E402
from tools.headset_simulator import frame_helper as fh  # noqa: E402
from tools.headset_simulator.codec import APP, BLE, MCU, build_frame, corrupt_crc  # noqa: E402
from tools.headset_simulator.schema import pb  # noqa: E402

ENVELOPES = [("AppBle", APP, BLE), ("BleApp", BLE, APP), ("AppMain", APP, MCU), ("MainApp", MCU, APP)]
PARSER_SELECTOR = 4


def main(out_dir: pathlib.Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = random.Random(11)
    seeds = []
    for selector, (name, _, _) in enumerate(ENVELOPES):
        for _ in range(6):
            seeds.append(bytes([selector]) + fill_random(getattr(pb, name)(), rng).SerializeToString())
    frames = [fh.eeg_frame(range(10 * i, 10 * i + 10), payloads=[rng.randbytes(108) for _ in range(10)], msg_id=i)
              for i in range(1, 3)]
    frames.append(fh.imu_frame(7, accel=(0.5, -9.8, 1.0), gyro=(0.0, 0.1, 0.2), msg_id=3))
    frames.append(fh.ble_app_frame(4, wifi_config={"wpaConfig": {"ssid": "lab", "password": "secret"}}))
    for name, source, destination in ENVELOPES * 2:
        frames.append(build_frame(fill_random(getattr(pb, name)(), rng).SerializeToString(), source, destination))
    for frame in frames:
        seeds.append(bytes([PARSER_SELECTOR]) + frame)
    seeds.append(bytes([PARSER_SELECTOR]) + b"".join(frames[:6]))
    seeds.append(bytes([PARSER_SELECTOR]) + rng.randbytes(7) + frames[2] + b"HLVN\x02" + frames[3][:20])
    seeds.append(bytes([PARSER_SELECTOR]) + corrupt_crc(frames[4]) + frames[5])
    for i, seed in enumerate(seeds):
        (out_dir / f"seed-{i:03d}").write_bytes(seed)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(pathlib.Path(sys.argv[1]))
