#!/usr/bin/env python3
"""MessageParser.receive_data against a pure-Python parser with the `protobuf` package.

The stream: 32-channel EEG frames as a headset sends them at 2 kHz (ten samples of 108 bytes per
MainApp, 200 frames per second of signal, the simulator's signal model), built by the test frame helper
and fed in 4 KiB chunks. The message handler is the empty hook and nobody subscribes to the parser's
broadcast.

The Python baseline cuts the same chunks into frames, checks each CRC-16/MODBUS with a table (one
lookup per byte; the simulator's two-byte table is reported too) and decodes each payload with
MainApp.FromString. Also reported: the ratio to FromString alone on the payloads, and what constructing
1,000 parsers costs (time, and the growth of the process's resident memory while they all live).
Targets: receive_data at most 0.5 us per frame, at least 150x the full baseline and at least 10,000x
real time; 1,000 parsers in under 50 ms and under 100 MB.

Run after scripts/setup.sh:  .venv/bin/python bench/parser_bench.py [--seconds 10] [--repeats 5]
"""

import argparse
import math
import os
import pathlib
import sys
import time

# The frame helper's signal model uses numpy; idle BLAS threads spinning beside the timed loops
# would only add noise on a small machine.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "build" / "py" / "hooks")]

import quelt_sdk as q  # noqa: E402
from tools.headset_simulator import codec, frame_helper  # noqa: E402
from tools.headset_simulator.schema import pb  # noqa: E402
from tools.headset_simulator.signals import SignalModel  # noqa: E402

SAMPLE_RATE_HZ = 2000
SAMPLES_PER_FRAME = 10
CHANNELS = 32
CHUNK = 4096
HEADER = codec.HEADER_LENGTH
PREFIX = codec.HEADER_PREFIX
CRC_TABLE = codec._crc_table()
TARGET_VS_BASELINE = 150
TARGET_REAL_TIME = 10_000
TARGET_US_PER_FRAME = 0.5
PARSERS = 1000
TARGET_PARSERS_S = 0.050
TARGET_PARSERS_BYTES = 100 * 1024 * 1024


def build_stream(seconds: float) -> tuple[bytes, int]:
    count = int(seconds * SAMPLE_RATE_HZ) // SAMPLES_PER_FRAME * SAMPLES_PER_FRAME
    frames = frame_helper.signal_eeg_frames(SignalModel(), 0, count, fs_hz=SAMPLE_RATE_HZ,
                                            samples_per_frame=SAMPLES_PER_FRAME)
    return b"".join(frames), len(frames)


class PythonParser:
    """The baseline: buffer, prefix search, length, CRC by table, protobuf decoding."""

    def __init__(self, crc=None):
        self.buffer = bytearray()
        self.decode = pb.MainApp.FromString
        self.crc = crc or self.crc_by_byte_table
        self.messages = 0

    @staticmethod
    def crc_by_byte_table(data) -> int:
        crc, table = 0xFFFF, CRC_TABLE
        for b in data:
            crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
        return crc

    def receive_data(self, data: bytes) -> None:
        buf = self.buffer
        buf += data
        while True:
            start = buf.find(PREFIX)
            if start < 0:
                del buf[:max(0, len(buf) - len(PREFIX) + 1)]
                return
            if start:
                del buf[:start]
            if len(buf) < HEADER:
                return
            end = HEADER + int.from_bytes(buf[HEADER - 5:HEADER - 3], "little") + 2
            if len(buf) < end:
                return
            if self.crc(bytes(buf[:end - 2])) != int.from_bytes(buf[end - 2:end], "little"):
                del buf[:len(PREFIX)]
                continue
            self.decode(bytes(buf[HEADER:end - 2]))
            self.messages += 1
            del buf[:end]


def best_of(repeats: int, make_run) -> float:
    """The shortest of `repeats` runs; each run is made (a fresh parser) outside the timing."""
    best = math.inf
    for _ in range(repeats):
        run = make_run()
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def resident_bytes() -> int:
    """The process's resident memory now (Linux)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def construct_parsers(repeats: int) -> tuple[float, int]:
    """Best time to construct PARSERS parsers that all stay alive, and the largest growth of resident
    memory while they live (each round's parsers are dropped before the next)."""
    best, grown = math.inf, 0
    names = [f"parser-{i}" for i in range(PARSERS)]
    for _ in range(repeats):
        before = resident_bytes()
        started = time.perf_counter()
        parsers = [q.MessageParser(name, q.MsgType.Quelt) for name in names]
        best = min(best, time.perf_counter() - started)
        grown = max(grown, resident_bytes() - before)
        del parsers
    return best, grown


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of signal in the stream")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    stream, n_frames = build_stream(args.seconds)
    chunks = [stream[i:i + CHUNK] for i in range(0, len(stream), CHUNK)]
    payloads = []
    at = 0
    while at < len(stream):
        end = at + HEADER + int.from_bytes(stream[at + 6:at + 8], "little") + 2
        payloads.append(stream[at + HEADER:end - 2])
        at = end

    # Every frame comes out once (through the test hooks, when they are built).
    try:
        import _quelt_test_hooks as hooks
        assert len(hooks.parser_feed(q.MessageParser("bench", q.MsgType.Quelt), chunks)) == n_frames
    except ImportError:
        pass
    for crc in (None, codec.crc16_modbus):
        baseline_check = PythonParser(crc)
        for chunk in chunks:
            baseline_check.receive_data(chunk)
        assert baseline_check.messages == n_frames

    def ours():
        receive = q.MessageParser("bench", q.MsgType.Quelt).receive_data

        def run():
            for chunk in chunks:
                receive(chunk)
        return run

    def baseline(crc=None):
        def make():
            receive = PythonParser(crc).receive_data

            def run():
                for chunk in chunks:
                    receive(chunk)
            return run
        return make

    def parse_only():
        decode = pb.MainApp.FromString

        def run():
            for payload in payloads:
                decode(payload)
        return run

    t_parsers, parsers_bytes = construct_parsers(args.repeats)
    t_ours = best_of(args.repeats, ours)
    t_base = best_of(max(1, args.repeats // 2), baseline())
    t_base2 = best_of(max(1, args.repeats // 2), baseline(codec.crc16_modbus))
    t_parse = best_of(args.repeats, parse_only)
    real_time = args.seconds / t_ours
    print(f"stream: {args.seconds:g} s of {CHANNELS}-channel EEG at {SAMPLE_RATE_HZ} Hz, {n_frames} frames, "
          f"{len(stream)} bytes, {len(chunks)} chunks of {CHUNK} bytes")
    print(f"MessageParser.receive_data: {t_ours * 1e3:8.2f} ms  ({t_ours / n_frames * 1e6:.2f} us/frame, "
          f"{len(stream) / t_ours / 1e6:.0f} MB/s, {real_time:,.0f}x real time)")
    print(f"Python baseline (cut, CRC table, protobuf): {t_base * 1e3:8.2f} ms  -> {t_base / t_ours:.1f}x")
    print(f"  the same with a two-byte CRC table:       {t_base2 * 1e3:8.2f} ms  -> {t_base2 / t_ours:.1f}x")
    print(f"protobuf FromString alone:                  {t_parse * 1e3:8.2f} ms  -> {t_parse / t_ours:.2f}x")
    print(f"{PARSERS} MessageParser constructions: {t_parsers * 1e3:8.2f} ms, "
          f"resident memory +{parsers_bytes / 1e6:.1f} MB while they live")
    us_per_frame = t_ours / n_frames * 1e6
    ok = (us_per_frame <= TARGET_US_PER_FRAME and t_base / t_ours >= TARGET_VS_BASELINE
          and real_time >= TARGET_REAL_TIME)
    print(f"targets (<= {TARGET_US_PER_FRAME} us/frame, >= {TARGET_VS_BASELINE}x baseline, "
          f">= {TARGET_REAL_TIME:,}x real time): {'met' if ok else 'MISSED'}")
    parsers_ok = t_parsers < TARGET_PARSERS_S and parsers_bytes < TARGET_PARSERS_BYTES
    print(f"targets ({PARSERS} parsers in < {TARGET_PARSERS_S * 1e3:.0f} ms and < "
          f"{TARGET_PARSERS_BYTES // (1024 * 1024)} MB): {'met' if parsers_ok else 'MISSED'}")
    return 0 if ok and parsers_ok else 1


if __name__ == "__main__":
    sys.exit(main())
