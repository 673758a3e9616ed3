#!/usr/bin/env python3
"""The Wi-Fi road under a 32-channel 2 kHz stream: headset simulator -> TCP -> QueltClient -> EEG callback.

Part 1, real time: the headset simulator runs in a process of its own through its command line
(`python -m tools.headset_simulator --rate 2000 --prebuffer S --record PATH`, so that its frames are
encoded before they are due and its pacing costs this process nothing). QueltClient.start_stream
connects and configures 2 kHz; batches of 250 samples (8 per second) reach an EEG callback that notes
the time it starts and the batch's sequence numbers. After --seconds of signal the client disconnects
and the simulator writes its record of every frame it sent with the time of the write.

Reported:
- CPU time of this process (the SDK's threads and the trivial callback) per second of signal, as a
  share of one core.
- Samples lost: samples the simulator wrote (up to half a second before the end) that never reached
  the callback. Target: 0.
- Latency from the simulator's write of the frame that completes a batch to the start of the callback
  for that batch (p50, p99, max); both processes read the same monotonic clock. Target: p99 < 3 ms.

Part 2, rate ceiling: a sender process of this file replays pre-encoded 2 kHz frames at k times real
time (k = 1, 2, 4, ...; one connection per step, QueltClient.start_data_stream). The highest k whose
samples all reach the EEG callback is reported as the ratio to 2 kHz (with the rate the sender really
achieved, which bounds it when the sender is the slower side).

Run after scripts/setup.sh:  .venv/bin/python bench/tcp_bench.py [--seconds 30] [--max-ratio 1024]
(about --seconds + 40 s of wall time)
"""

import argparse
import asyncio
import json
import logging
import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

SAMPLE_RATE_HZ = 2000
SAMPLES_PER_FRAME = 10
BATCH_LEN = 250
TARGET_P99_S = 0.003
SENDER_TICK_S = 0.002
SENDER_SAMPLES = 600_000  # encoded once by the sender; every step replays a prefix
STEP_WALL_S = 2.0


class WarningCounter(logging.Handler):
    """Counts the SDK's warnings by their text with numbers left out (e.g. the callback worker's lag, reads of
    more than 20 KiB) instead of printing them."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.counts = {}

    def emit(self, record):
        key = re.sub(r"\d+", "N", record.getMessage())[:60]
        self.counts[key] = self.counts.get(key, 0) + 1

    def take(self):
        counts, self.counts = self.counts, {}
        return ", ".join(f"{n} x '{k}'" for k, n in sorted(counts.items())) or "none"


WARNINGS = WarningCounter()


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


class Callback:
    """The EEG callback: start time, first and last sequence number and rows of every batch."""

    def __init__(self):
        self.lock = threading.Lock()
        self.batches = []

    def __call__(self, batch):
        t = time.monotonic()
        seqs = batch["sequence_numbers"]
        with self.lock:
            self.batches.append((t, seqs[0], seqs[-1], len(seqs)))

    def snapshot(self):
        with self.lock:
            return list(self.batches)


def start_process(args):
    process = subprocess.Popen(args, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("listening"):
        process.kill()
        raise RuntimeError(f"{args[3:]} did not start: {line!r} {process.stderr.read()}")
    return process, int(line.split()[-1])


# ---- part 1 ------------------------------------------------------------------------------------------

async def real_time_run(sdk, port, seconds):
    client = sdk.QueltClient("127.0.0.1", port)
    callback = Callback()
    sdk.set_eeg_data_callback(callback)
    try:
        await client.start_stream(sdk.MessageParser("bench", sdk.MsgType.Quelt), fs=sdk.EegSampleRate.SR_2000Hz,
                                  gain=sdk.EegSignalGain.GAIN_24)
        # The first batch marks the start of the measured window.
        while not callback.snapshot():
            await asyncio.sleep(0.01)
        cpu0, t0 = cpu_seconds(), time.monotonic()
        await asyncio.sleep(seconds)
        cpu, wall = cpu_seconds() - cpu0, time.monotonic() - t0
        end = time.monotonic()
    finally:
        await client.disconnect_tcp()
        sdk.set_eeg_data_callback(None)
    return callback.snapshot(), cpu, wall, end


def part1(sdk, seconds):
    record = pathlib.Path(tempfile.mkdtemp()) / "sent.jsonl"
    simulator, port = start_process([sys.executable, "-m", "tools.headset_simulator", "--rate", "2000",
                                     "--prebuffer", str(seconds + 10), "--record", str(record)])
    try:
        batches, cpu, wall, end = asyncio.run(real_time_run(sdk, port, seconds))
    finally:
        simulator.send_signal(signal.SIGINT)
        simulator.communicate(timeout=60)
    sent = [json.loads(line) for line in record.read_text().splitlines()]
    sent = [s for s in sent if s["type"] == "sent" and s["kind"] == "eeg"]
    write_time = {seq: s["time"] for s in sent for seq in s["seqs"]}
    received = set()
    for t, first, last, rows in batches:
        received.update(range(first, last + 1))
    due = {seq for seq, t in write_time.items() if t < end - 0.5}
    lost = len(due - received)
    latencies = [t - write_time[last] for t, first, last, rows in batches if last in write_time]
    signal_s = wall  # real time: one second of wall time is one second of signal
    print("Part 1: simulator (own process, --prebuffer) -> QueltClient -> EEG callback, 2 kHz x 32 channels")
    print(f"  signal: {signal_s:.1f} s, {len(batches)} batches, {sum(b[3] for b in batches)} samples received")
    print(f"  CPU of the SDK process: {1000 * cpu / signal_s:.1f} ms per second of signal "
          f"({100 * cpu / signal_s:.2f} % of one core)")
    print(f"  samples lost: {lost} of {len(due)} written (target 0); SDK warnings: {WARNINGS.take()}")
    if latencies:
        print(f"  write of the batch's last frame -> callback start: p50 {1000 * percentile(latencies, 0.5):.3f} ms, "
              f"p99 {1000 * percentile(latencies, 0.99):.3f} ms, max {1000 * max(latencies):.3f} ms "
              f"(target p99 < {1000 * TARGET_P99_S:.0f} ms) over {len(latencies)} batches")
    return lost, latencies


# ---- part 2 ------------------------------------------------------------------------------------------

def sender_main(ratios):
    """Sender process: one connection per ratio; frames paced at ratio x real time, then FIN."""
    from tools.headset_simulator import frame_helper
    from tools.headset_simulator.signals import SignalModel
    frames = frame_helper.signal_eeg_frames(SignalModel(), 0, SENDER_SAMPLES, fs_hz=SAMPLE_RATE_HZ,
                                            gain_code=7, samples_per_frame=SAMPLES_PER_FRAME)
    config = frame_helper.eeg_config_frame(4, 7, 1, 0)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        print(f"listening on 127.0.0.1 {server.getsockname()[1]}", flush=True)
        for ratio in ratios:
            count = step_samples(ratio) // SAMPLES_PER_FRAME
            connection, _ = server.accept()
            with connection:
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                connection.sendall(config)
                time.sleep(0.05)
                period = SAMPLES_PER_FRAME / (SAMPLE_RATE_HZ * ratio)
                t0 = time.perf_counter()
                sent = 0
                while sent < count:
                    due = min(count, int((time.perf_counter() - t0) / period) + 1)
                    if due > sent:
                        connection.sendall(b"".join(frames[sent:due]))
                        sent = due
                    else:
                        time.sleep(SENDER_TICK_S)
                elapsed = time.perf_counter() - t0
                print(json.dumps({"ratio": ratio, "samples": count * SAMPLES_PER_FRAME,
                                  "achieved": count * SAMPLES_PER_FRAME / elapsed / SAMPLE_RATE_HZ}), flush=True)
                connection.recv(1)  # until the client has disconnected


def step_samples(ratio):
    n = int(min(SENDER_SAMPLES, max(5_000, ratio * SAMPLE_RATE_HZ * STEP_WALL_S)))
    return n // BATCH_LEN * BATCH_LEN


async def ceiling_step(sdk, port, sender):
    client = sdk.QueltClient("127.0.0.1", port)
    callback = Callback()
    sdk.clear_eeg_buffer()
    sdk.set_eeg_data_callback(callback)
    try:
        await client.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.Quelt))
        report = json.loads(await asyncio.to_thread(sender.stdout.readline))
        # Then until nothing more arrives for half a second.
        count, quiet_since = -1, time.monotonic()
        while time.monotonic() - quiet_since < 0.5:
            await asyncio.sleep(0.05)
            now = sum(b[3] for b in callback.snapshot())
            if now != count:
                count, quiet_since = now, time.monotonic()
    finally:
        await client.disconnect_tcp()
        sdk.set_eeg_data_callback(None)
    return report, count


def part2(sdk, max_ratio):
    ratios = []
    k = 1
    while k <= max_ratio:
        ratios.append(k)
        k *= 2
    sender, port = start_process([sys.executable, str(pathlib.Path(__file__).resolve()), "--sender",
                                  ",".join(map(str, ratios))])
    best = None
    print("Part 2: pre-encoded 2 kHz frames replayed at k x real time (a sender process of this bench)")
    try:
        for ratio in ratios:
            report, received = asyncio.run(ceiling_step(sdk, port, sender))
            lost = report["samples"] - received
            print(f"  k = {ratio:4d}: sender achieved {report['achieved']:7.1f} x, {report['samples']} samples, "
                  f"{lost} lost; SDK warnings: {WARNINGS.take()}")
            if lost:
                break
            best = report
    finally:
        sender.kill()
        sender.communicate(timeout=10)
    if best:
        print(f"  highest rate without loss: {best['achieved']:.1f} x 2 kHz "
              f"({best['achieved'] * SAMPLE_RATE_HZ / 1000:.0f} kHz of 32-channel samples)")
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="seconds of signal in part 1")
    parser.add_argument("--max-ratio", type=int, default=1024, help="largest speed-up tried in part 2")
    parser.add_argument("--sender", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sender:
        sender_main([int(r) for r in args.sender.split(",")])
        return
    sdk_logger = logging.getLogger("quelt_sdk")
    sdk_logger.addHandler(WARNINGS)
    sdk_logger.propagate = False
    from quelt_sdk import _quelt_sdk as sdk
    part1(sdk, args.seconds)
    part2(sdk, args.max_ratio)


if __name__ == "__main__":
    main()
