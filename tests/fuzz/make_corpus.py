#!/usr/bin/env python3
"""Writes the seed corpus of msg_parser_fuzz into OUT_DIR: real frames and envelopes.

Envelope seeds are a selector byte 0-3 and one encoded AppBle, BleApp, AppMain or MainApp with random
fields; parser seeds are the selector 4 and a stream of Quelt frames in every direction (EEG data, IMU
data, Wi-Fi answers, commands), some with noise or cut short. Needs the protobuf and grpcio-tools packages.

Usage: make_corpus.py OUT_DIR
"""

import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

from quelt_frames import APP, BLE, MCU, eeg_message, fill_random, frame, load_pb  # noqa: E402

ENVELOPES = [("AppBle", APP, BLE), ("BleApp", BLE, APP), ("AppMain", APP, MCU), ("MainApp", MCU, APP)]
PARSER_SELECTOR = 4


def main(out_dir: pathlib.Path) -> None:
    out_dir.mkdir(parents=True, exist_ok=True)
    pb = load_pb()
    rng = random.Random(11)
    seeds = []
    for selector, (name, _, _) in enumerate(ENVELOPES):
        for _ in range(6):
            seeds.append(bytes([selector]) + fill_random(getattr(pb, name)(), rng).SerializeToString())
    frames = [frame(eeg_message(pb, i, 10 * i, [rng.randbytes(108) for _ in range(10)]).SerializeToString())
              for i in range(1, 3)]
    for name, source, destination in ENVELOPES * 3:
        frames.append(frame(fill_random(getattr(pb, name)(), rng).SerializeToString(), source, destination))
    wifi = pb.BleApp(msg_id=5)
    wifi.wifi_config.wpa_config.ssid, wifi.wifi_config.wpa_config.password = "lab", "secret"
    frames.append(frame(wifi.SerializeToString(), BLE, APP))
    for f in frames:
        seeds.append(bytes([PARSER_SELECTOR]) + f)
    seeds.append(bytes([PARSER_SELECTOR]) + b"".join(frames[:6]))
    seeds.append(bytes([PARSER_SELECTOR]) + rng.randbytes(7) + frames[2] + b"HLVN\x02" + frames[3][:20])
    seeds.append(bytes([PARSER_SELECTOR]) + frames[4][:-1] + bytes([frames[4][-1] ^ 1]) + frames[5])
    for i, seed in enumerate(seeds):
        (out_dir / f"seed-{i:03d}").write_bytes(seed)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(pathlib.Path(sys.argv[1]))
