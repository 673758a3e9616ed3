"""Notification throughput and latency of the BLE road through the fake BlueZ.

A 32-channel EEG stream at 250 Hz and at 2 kHz is sent by the fake device as notifications of at most 244
bytes (a link with a larger MTU); the received-data callback collects them. Reported per rate: frames lost
(target 0), notification-to-callback latency p50/p99 (the fake stamps each send with time.monotonic(), the
callback stamps its arrival with the same clock), the SDK's CPU time per second of signal (this process,
which runs nothing else meanwhile), and the fake's own achieved send rate beside the rate asked.

Everything runs on a private dbus-daemon started here; the machine's system bus is never used.
Run after the test build (scripts/setup.sh): .venv/bin/python bench/ble_notifications.py [seconds]
"""

import asyncio
import os
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "fakes"), str(ROOT / "tests" / "python")]

from fake_bluez_runner import FakeBluezProcess  # noqa: E402
from private_bus import PrivateBus, require_private_address  # noqa: E402

NOTIFICATION_SIZE = 244
SAMPLES_PER_FRAME = 10
RATES_HZ = (250, 2000)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def eeg_stream(fh, np, rate_hz: int, seconds: float) -> tuple[bytes, int]:
    frames = int(rate_hz * seconds) // SAMPLES_PER_FRAME
    counts = np.random.default_rng(rate_hz).integers(-(1 << 23), 1 << 23, size=(SAMPLES_PER_FRAME, 32))
    return b"".join(fh.eeg_frame(range(n * SAMPLES_PER_FRAME, (n + 1) * SAMPLES_PER_FRAME), counts=counts)
                    for n in range(frames)), frames


def run_rate(sdk, fake, device, char, codec, fh, np, rate_hz: int, seconds: float) -> None:
    stream, frames_sent = eeg_stream(fh, np, rate_hz, seconds)
    pieces = [stream[i:i + NOTIFICATION_SIZE] for i in range(0, len(stream), NOTIFICATION_SIZE)]
    arrivals, lock, done = [], threading.Lock(), threading.Event()

    def on_data(_id, data):
        now = time.monotonic()
        with lock:
            arrivals.append((now, data))
            if len(arrivals) == len(pieces):
                done.set()

    sdk.set_received_data_callback(on_data)
    interval = seconds / len(pieces)
    cpu_before = time.process_time()
    fake.notify(char, pieces, interval=interval)
    status = fake.wait_notified(char, timeout=seconds * 3 + 10)
    done.wait(10)
    cpu = time.process_time() - cpu_before
    sdk.set_received_data_callback(None)

    sends = fake.notify_send_times(char)[-len(pieces):]
    received = b"".join(data for _, data in arrivals)
    frames_received = len(codec.parse_frames(received))
    latencies_ms = [(arrival - sent) * 1e3 for (arrival, _), sent in zip(arrivals, sends)]
    span = (sends[-1] - sends[0]) if len(sends) > 1 else float("nan")
    achieved = (len(sends) - 1) / span if span else float("nan")
    print(f"{rate_hz:5d} Hz, {seconds:.1f} s: {len(pieces)} notifications of <= {NOTIFICATION_SIZE} B, {frames_sent} frames")
    print(f"        frames lost        {frames_sent - frames_received} (target 0); notifications dropped by the "
          f"fake {status.dropped}, received {len(arrivals)}")
    if latencies_ms:
        print(f"        latency            p50 {percentile(latencies_ms, 0.5):.3f} ms, "
              f"p99 {percentile(latencies_ms, 0.99):.3f} ms")
    print(f"        SDK CPU            {cpu / seconds * 1e3:.1f} ms per second of signal")
    print(f"        fake send rate     {achieved:.1f} notifications/s (asked {len(pieces) / seconds:.1f})")


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    with PrivateBus() as bus:
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = require_private_address(bus.address)
        with FakeBluezProcess(bus.address) as fake_process:
            import numpy as np

            from ble_support import DATA_NOTIFY, headset_layout, peripheral_id
            from quelt_sdk import _quelt_sdk as sdk
            from tools.headset_simulator import codec
            from tools.headset_simulator import frame_helper as fh

            fake = fake_process.control
            adapter = fake.add_adapter("hci0")
            device = fake.add_device(adapter, "AA:BB:CC:DD:EE:01", name="Headset", gatt=headset_layout(),
                                     mtu=247)

            async def connect():
                await sdk.init_adapter()
                await sdk.ble_connect(peripheral_id(device))
            asyncio.run(connect())
            char = fake.char_path(device, DATA_NOTIFY)
            for rate in RATES_HZ:
                run_rate(sdk, fake, device, char, codec, fh, np, rate, seconds)


if __name__ == "__main__":
    main()
