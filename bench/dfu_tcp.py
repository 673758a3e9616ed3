#!/usr/bin/env python3
"""Firmware update of a 1 MiB image over loopback TCP: quelt_sdk beside a minimal Python client.

The headset simulator (tools/headset_simulator, in a process of its own, as a headset is a machine of its own)
performs the update in MCU mode: after the start request it asks for the image in 512-byte chunks by offset
(DOWNLOADING), reports DOWNLOAD_FINISHED, and answers the reboot request with REBOOTING and REBOOTED (with no pause
before REBOOTED here, so that nothing but the exchange is timed). Every round has a simulator and a connection of
its own, set up before the clock starts; the clients take turns, round by round, after one warm-up round.

Clients:
- quelt_sdk: `tcp_start_dfu` on a connected QueltClient, with a state callback (and in the second row a trivial
  progress callback too, as an application showing progress would have).
- Python asyncio: a few dozen lines below, with the simulator's own frame codec and protobuf classes: it sends
  the chunk each DOWNLOADING asks for and the reboot request at the end, and nothing else.

Reported per client (over all rounds):
- seconds of the whole update: from the start call to "Completed" (for the Python client, to REBOOTED);
- answer-to-next-chunk: from the simulator's write of a DOWNLOADING request to its read of the chunk for that
  offset (both stamped by the simulator with time.perf_counter()), p50, p99 and max. Target p99 < 1 ms.
  This holds two loopback hops and the simulator's wake-up besides the client's own work; the Python client's row
  shows what those cost with a client that adds little.
- simulator: its own time per chunk, from its read of a chunk to its write of the next request (p50), the part of
  the update's seconds that is not the client's;
- re-asked: requests the simulator repeated because no chunk came within its retry time (1 s). Expected 0.

Run by hand after scripts/setup.sh:  .venv/bin/python bench/dfu_tcp.py [--rounds 5] [--size-kib 1024]
(about a second per round and client)
"""

import argparse
import asyncio
import bisect
import logging
import multiprocessing
import pathlib
import random
import socket
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tools.headset_simulator import FrameParser, HeadsetSimulator, decode_envelope, pb  # noqa: E402
from tools.headset_simulator import frame_helper as fh  # noqa: E402

DOWNLOADING, DOWNLOAD_FINISHED, REBOOTING, REBOOTED, ABORT = 1, 2, 3, 4, 5
CHUNK = 512
DESCRIPTOR_LENGTH = 40
TARGET_P99_S = 0.001
UPDATE_TIMEOUT_S = 120.0


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


# ---- the minimal Python client -----------------------------------------------------------------------

async def python_update(port, image):
    """The whole update from a plain asyncio client; returns its seconds from the start request to REBOOTED."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    parser = FrameParser()
    msg_id = 0

    def send(**ota_cfg):
        nonlocal msg_id
        msg_id += 1
        writer.write(fh.app_main_frame(msg_id, ota_cfg=pb.OtaConfig(**ota_cfg)))

    try:
        start = time.perf_counter()
        send(cmd=pb.OTA_START, file_size=len(image), ota_data=pb.OtaData(offset=0, data=image[:DESCRIPTOR_LENGTH]))
        while True:
            data = await reader.read(65536)
            if not data:
                raise ConnectionError("the simulator closed the link during the update")
            for frame in parser.feed(data):
                kind, msg = decode_envelope(frame.source, frame.destination, frame.payload)
                if kind != "MainApp" or not msg.HasField("ota_resp"):
                    continue
                state, offset = msg.ota_resp.state, msg.ota_resp.offset
                if state == DOWNLOADING and offset < len(image):
                    piece = image[offset:offset + CHUNK]
                    send(ota_data=pb.OtaData(offset=offset, data=piece, finished=offset + len(piece) >= len(image)))
                elif state in (DOWNLOADING, DOWNLOAD_FINISHED):
                    send(cmd=pb.OTA_REBOOT)
                elif state == REBOOTED:
                    return time.perf_counter() - start
                elif state == ABORT:
                    raise RuntimeError("the simulator aborted the update")
    finally:
        writer.close()


# ---- quelt_sdk --------------------------------------------------------------------------------------

async def sdk_update(sdk, port, path, with_progress):
    """The whole update through tcp_start_dfu; returns its seconds from the call to "Completed"."""
    loop = asyncio.get_running_loop()
    ended = loop.create_future()
    progress_calls = 0

    def on_state(state):
        if state in ("Completed", "Error"):
            t = time.perf_counter()
            loop.call_soon_threadsafe(lambda: ended.done() or ended.set_result((state, t)))

    def on_progress(pct, uploaded, total):
        nonlocal progress_calls
        progress_calls += 1

    client = sdk.QueltClient("127.0.0.1", port)
    sdk.set_dfu_state_py_callback(on_state)
    sdk.set_dfu_progress_py_callback(on_progress if with_progress else None)
    try:
        await client.start_data_stream(sdk.MessageParser("bench", sdk.MsgType.Quelt))
        start = time.perf_counter()
        await sdk.tcp_start_dfu(client, path)
        state, end = await asyncio.wait_for(ended, UPDATE_TIMEOUT_S)
        if state != "Completed":
            raise RuntimeError(f"the update ended in {state}")
        if with_progress and not progress_calls:
            raise RuntimeError("the progress callback was never called")
        return end - start
    finally:
        sdk.set_dfu_state_py_callback(None)
        sdk.set_dfu_progress_py_callback(None)
        await client.disconnect_tcp()


# ---- rounds -----------------------------------------------------------------------------------------

def exchange_times(ota):
    """From the simulator's stamps, per chunk it asked for: (seconds from the write of the DOWNLOADING request
    to the read of the chunk for that offset, seconds from that read to the write of the simulator's next
    answer). The first is the client's; the second the simulator's own."""
    asked = {}
    for request in ota.requests:
        if request.state == DOWNLOADING and request.sent_at is not None:
            asked.setdefault(request.offset, []).append(request.sent_at)
    written = sorted(r.sent_at for r in ota.requests if r.sent_at is not None)
    client, simulator = [], []
    for chunk in ota.wanted_chunks():
        before = [t for t in asked.get(chunk.offset, ()) if t <= chunk.received_at]
        if before:
            client.append(chunk.received_at - max(before))
        following = bisect.bisect_left(written, chunk.received_at)
        if following < len(written):
            simulator.append(written[following] - chunk.received_at)
    return client, simulator


def simulator_main(conn):
    """The simulator's process: for every image received, a fresh simulator whose port goes back at once and,
    once the headset has restarted, the times per chunk from its records (or the faults it saw)."""
    async def serve(image):
        async with HeadsetSimulator() as sim:
            ota = sim.expect_ota_image(image)
            ota.reboot_s = 0.0
            conn.send(sim.port)
            # Until REBOOTED is written, not merely queued: leaving closes the link.
            await sim.wait_until(lambda: any(r.state == REBOOTED and r.sent_at is not None for r in ota.requests),
                                 UPDATE_TIMEOUT_S, "the headset's restart")
            if ota.problems or not ota.holds_image or sim.errors:
                return f"the simulator saw a faulty update: {ota.problems[:3]} {sim.errors[:3]}"
            asked_again = len([r for r in ota.requests if r.state == DOWNLOADING]) - len(ota.wanted_chunks())
            return exchange_times(ota) + (asked_again,)

    while (image := conn.recv()) is not None:
        try:
            conn.send(asyncio.run(serve(image)))
        except Exception as error:  # reported by the bench's process, which then stops
            conn.send(repr(error))


def one_round(simulator, run_update, image):
    """The update through `run_update(port)` against a fresh simulator; (seconds, the client's and the
    simulator's times per chunk, requests asked again)."""
    simulator.send(image)
    port = simulator.recv()
    if isinstance(port, str):
        raise RuntimeError(port)
    seconds = run_update(port)
    outcome = simulator.recv()
    if isinstance(outcome, str):
        raise RuntimeError(outcome)
    return (seconds, *outcome)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="measured updates per client (after one warm-up)")
    parser.add_argument("--size-kib", type=int, default=1024, help="image size in KiB")
    args = parser.parse_args()

    logging.getLogger("quelt_sdk").setLevel(logging.WARNING)
    from quelt_sdk import _quelt_sdk as sdk

    image = random.Random(1).randbytes(args.size_kib * 1024)
    path = pathlib.Path(tempfile.mkdtemp()) / "bench.ota"
    path.write_bytes(image)
    clients = {
        "quelt_sdk": lambda port: asyncio.run(sdk_update(sdk, port, str(path), False)),
        "quelt_sdk + progress callback": lambda port: asyncio.run(sdk_update(sdk, port, str(path), True)),
        "Python asyncio client": lambda port: asyncio.run(python_update(port, image)),
    }
    # The simulator runs in a process of its own, as a headset is a machine of its own: its interpreter lock is
    # not the one the clients' callbacks (or the Python client) take.
    simulator, child_end = multiprocessing.Pipe()
    process = multiprocessing.get_context("spawn").Process(target=simulator_main, args=(child_end,), daemon=True)
    process.start()
    try:
        results = run_rounds(args.rounds, clients, simulator, image)
    finally:
        simulator.send(None)
        process.join(10)
        if process.is_alive():  # still waiting for an update that failed on this side
            process.terminate()
    report(results, image, args.rounds)


def run_rounds(rounds, clients, simulator, image):
    """Clients take turns, round by round, after one warm-up round (first connections, lazily built state)."""
    results = {name: ([], [], [], [0]) for name in clients}
    for round_no in range(rounds + 1):
        for name, run_update in clients.items():
            seconds, client, simulator_times, asked_again = one_round(simulator, run_update, image)
            if round_no == 0:
                continue
            totals, client_times, all_simulator_times, again = results[name]
            totals.append(seconds)
            client_times.extend(client)
            all_simulator_times.extend(simulator_times)
            again[0] += asked_again
    return results


def report(results, image, rounds):
    print(f"Firmware update over loopback TCP: {len(image)} bytes in {CHUNK}-byte chunks "
          f"({-(-len(image) // CHUNK)} requests), {rounds} rounds per client after one warm-up")
    print(f"  {'client':30s} {'update s':>8s} {'(min..max)':>14s}   {'answer -> next chunk ms':>25s}   "
          f"{'simulator ms':>12s}   re-asked")
    print(f"  {'':30s} {'median':>8s} {'':14s}   {'p50 /    p99 /    max':>25s}   {'p50':>12s}")
    for name, (totals, client_times, simulator_times, again) in results.items():
        ordered = sorted(totals)
        print(f"  {name:30s} {percentile(ordered, 0.5):8.3f} {f'({ordered[0]:.3f}..{ordered[-1]:.3f})':>14s}   "
              f"{1000 * percentile(client_times, 0.5):7.3f} / {1000 * percentile(client_times, 0.99):6.3f} / "
              f"{1000 * max(client_times):6.3f}   {1000 * percentile(simulator_times, 0.5):12.3f}   {again[0]:8d}")
    measured = sum(len(r[1]) for r in results.values())
    print(f"  target: p99 of answer -> next chunk < {1000 * TARGET_P99_S:.0f} ms; {measured} chunks measured; "
          f"simulator: its read of a chunk -> its write of the next answer")


if __name__ == "__main__":
    main()
