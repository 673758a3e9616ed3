"""Command line: python -m tools.headset_simulator [options]

Prints "listening on HOST PORT" once bound, then serves until SIGINT/SIGTERM or --duration.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import sys

from .server import HeadsetSimulator, SimulatorOptions

SOURCES = {"normal": 1, "shorted": 2, "mvdd": 3, "test": 4}


def _pair(text: str) -> tuple[int, int]:
    key, _, value = text.partition("=")
    return int(key, 0), int(value, 0)


def _seqs(text: str) -> list[int]:
    first, _, last = text.partition("-")
    return list(range(int(first, 0), int(last or first, 0) + 1))


def _sizes(text: str) -> list[int]:
    return [int(v) for v in text.split(",")]


def parse_args(argv=None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python -m tools.headset_simulator",
                                description="Simulated Quelt headset on the loopback interface.")
    p.add_argument("--host", default="127.0.0.1", help="127.0.0.1 or ::1 (nothing else is accepted)")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port (printed)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rate", type=int, default=250, choices=[250, 500, 1000, 2000],
                   help="EEG rate before any configuration command")
    p.add_argument("--gain", type=int, default=6, choices=[1, 2, 4, 6, 8, 12, 24])
    p.add_argument("--source", default="normal", choices=sorted(SOURCES))
    p.add_argument("--samples-per-frame", type=int, default=10)
    p.add_argument("--first-sequence", type=int, default=0)
    p.add_argument("--trigger", type=_pair, action="append", default=[], metavar="SEQ=VALUE",
                   help="status word VALUE from sample counter SEQ on (repeatable)")
    p.add_argument("--drop", type=_seqs, action="append", default=[], metavar="SEQ[-SEQ]",
                   help="never send these sample counters (repeatable)")
    p.add_argument("--imu-rate", type=int, default=50, choices=[50, 100])
    p.add_argument("--no-accel", action="store_true")
    p.add_argument("--no-gyro", action="store_true")
    p.add_argument("--no-mag", action="store_true")
    p.add_argument("--battery", type=int, default=87)
    p.add_argument("--prebuffer", type=float, default=0.25, help="seconds of EEG encoded ahead")
    p.add_argument("--tick", type=float, default=0.01, help="seconds between writes")
    p.add_argument("--garbage-every", type=int, default=0, metavar="N", help="garbage before every Nth data frame")
    p.add_argument("--garbage-size", type=int, default=7)
    p.add_argument("--corrupt-seq", type=_seqs, action="append", default=[], metavar="SEQ[-SEQ]",
                   help="bad CRC on the EEG frames carrying these counters")
    p.add_argument("--chunk", type=_sizes, metavar="SIZE[,SIZE...]", help="cut writes into these sizes")
    p.add_argument("--chunk-delay", type=float, default=0.0)
    p.add_argument("--silence-after", type=float, metavar="S", help="stop sending S seconds after the first connection")
    p.add_argument("--close-after", type=float, metavar="S", help="close connections S seconds after the first connection")
    p.add_argument("--reset-after", type=float, metavar="S", help="reset connections S seconds after the first connection")
    p.add_argument("--duration", type=float, metavar="S", help="exit after S seconds")
    p.add_argument("--record", metavar="PATH", help="write received commands and sent frames as JSON lines at exit")
    return p.parse_args(argv)


async def main(args: argparse.Namespace) -> int:
    options = SimulatorOptions(
        host=args.host, port=args.port, seed=args.seed, eeg_rate_hz=args.rate, eeg_gain=args.gain,
        eeg_source=SOURCES[args.source], samples_per_frame=args.samples_per_frame,
        first_sequence=args.first_sequence, triggers=dict(args.trigger),
        drop_sequences=[s for group in args.drop for s in group], imu_rate_hz=args.imu_rate,
        imu_accel=not args.no_accel, imu_gyro=not args.no_gyro, imu_mag=not args.no_mag,
        battery_level=args.battery, prebuffer_s=args.prebuffer, tick_s=args.tick)
    sim = HeadsetSimulator(options)
    sim.inject_garbage(args.garbage_every, args.garbage_size)
    sim.corrupt_crc([s for group in args.corrupt_seq for s in group])
    if args.chunk:
        sim.set_chunking(args.chunk, args.chunk_delay)
    host, port = await sim.start()
    print(f"listening on {host} {port}", flush=True)

    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, done.set)
    if args.duration is not None:
        loop.call_later(args.duration, done.set)

    async def timed_misbehaviour():
        await sim.wait_until(lambda: sim.sessions, timeout=float("inf"), what="a connection")
        start = loop.time()
        for delay, action in sorted((d, a) for d, a in ((args.silence_after, sim.silence),
                                                          (args.close_after, sim.close_connections),
                                                          (args.reset_after, sim.reset_connections))
                                    if d is not None):
            await asyncio.sleep(max(0.0, start + delay - loop.time()))
            action()

    misbehaviour = asyncio.create_task(timed_misbehaviour())
    await done.wait()
    misbehaviour.cancel()
    await sim.stop()
    print(json.dumps(sim.stats), file=sys.stderr, flush=True)
    if args.record:
        with open(args.record, "w") as out:
            for c in sim.commands:
                out.write(json.dumps({"type": "command", "time": c.time, "session": c.session, "kind": c.kind,
                                      "name": c.name, "message": c.as_dict()}) + "\n")
            for f in sim.sent:
                out.write(json.dumps({"type": "sent", "time": f.time, "session": f.session, "kind": f.kind,
                                      "seqs": list(f.seqs), "lead_off_chip": f.lead_off_chip,
                                      "corrupted": f.corrupted}) + "\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(parse_args())))
    except ValueError as error:
        sys.exit(f"headset_simulator: {error}")
