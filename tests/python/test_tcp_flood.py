"""A headset that sends faster than the client can parse: valid EEG frames or garbage, as fast as a loopback
socket takes them. The client runs in a process of its own so that its resident memory can be watched from
outside: it must stay bounded while the flood lasts and come back down once the client has disconnected. Every
byte sent must reach the receivers of the client's chunks, none dropped for lag, and with valid frames every
frame must be decoded."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from tools.headset_simulator import frame_helper as fh

from conftest import HOOKS_DIR, ROOT

MIB = 1 << 20
# The client's resident memory must stay below this while the flood lasts.
RSS_LIMIT = 200 * MIB
# Far above the limit, so that a client that hoards shows it clearly, yet the machine is never at risk.
RSS_KILL = 1024 * MIB
# How far above its level before connecting the client may stay once it has disconnected: a few pools and
# allocator caches, not the backlog of the flood.
RSS_SETTLED_MARGIN = 16 * MIB
SAMPLES_PER_FRAME = 10

# The client: connects to the port given with every chunk its read loop publishes counted by a tally of the test
# hooks (a receiver beside the receive task, decoding the frames with a parser of its own), reports each step on
# stdout and, once told on stdin how many bytes were sent, waits for them, disconnects and reports its memory.
CLIENT = textwrap.dedent("""
    import asyncio, json, logging, sys, time
    import _quelt_test_hooks as hooks
    from quelt_sdk import _quelt_sdk as sdk

    port = int(sys.argv[1])

    def rss():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    class Records(logging.Handler):
        # Errors only. The warnings still cross into Python, as in a program that keeps the default level, and
        # take their share of the client's time.
        def __init__(self):
            super().__init__(logging.ERROR)
            self.texts = []
        def emit(self, record):
            if len(self.texts) < 1000:
                self.texts.append(record.getMessage()[:200])

    records = Records()
    logging.getLogger("quelt_sdk").addHandler(records)
    logging.getLogger("quelt_sdk").setLevel(logging.WARNING)

    def say(**fields):
        print(json.dumps(fields), flush=True)

    async def main():
        client = sdk.PyTcpClient("127.0.0.1", port)
        parser = sdk.MessageParser("flood", sdk.MsgType.Quelt)
        start_rss = rss()
        hooks.tcp_tally_start(client)  # before the connection: it sees every chunk
        await client.start_data_stream(parser)
        say(step="connected")
        expected = int(await asyncio.to_thread(sys.stdin.readline))
        # Every byte sent, or no progress for a while (chunks were lost).
        last, last_change = -1, time.monotonic()
        while True:
            received = hooks.tcp_tally()[0]
            if received >= expected:
                break
            if received != last:
                last, last_change = received, time.monotonic()
            elif time.monotonic() - last_change > 10:
                break
            await asyncio.sleep(0.02)
        await client.disconnect_tcp()
        received, messages, samples, tally_lagged = hooks.tcp_tally_stop()
        del client, parser
        # The aborted tasks let go of what they hold shortly after the disconnect.
        deadline = time.monotonic() + 10
        settled = rss()
        while settled > start_rss + int(sys.argv[2]) and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
            settled = rss()
        say(step="done", start_rss=start_rss, settled_rss=settled, received=received, messages=messages,
            samples=samples, tally_lagged=tally_lagged, records=records.texts)

    asyncio.run(main())
""")


def vm_rss(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


class RssWatch:
    """Samples a process's resident memory every 20 ms and kills it above RSS_KILL."""

    def __init__(self, process):
        self.process = process
        self.peak = 0
        self.killed = False
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.02):
            rss = vm_rss(self.process.pid)
            if rss is None:
                return
            self.peak = max(self.peak, rss)
            if rss > RSS_KILL:
                self.killed = True
                self.process.kill()
                return

    def close(self):
        self.stop.set()
        self.thread.join()


def valid_block():
    """1,000 EEG frames of 10 samples each, with varied values; repeating it repeats the counters, which the
    parser does not mind."""
    rng = np.random.default_rng(7)
    frames = [fh.eeg_frame(range(seq, seq + SAMPLES_PER_FRAME),
                           counts=rng.integers(-(1 << 23), 1 << 23, size=(SAMPLES_PER_FRAME, 32)))
              for seq in range(0, 1000 * SAMPLES_PER_FRAME, SAMPLES_PER_FRAME)]
    return b"".join(frames), len(frames)


def garbage_block():
    """Random bytes without the header's first byte: nothing in them can ever start a frame."""
    data = np.random.default_rng(9).integers(0, 256, size=4 * MIB, dtype=np.uint8)
    data[data == fh.HEADER_PREFIX[0]] = 0
    return data.tobytes(), 0


def flood(block, seconds):
    """Runs the client against a peer that writes `block` over and over for `seconds`; returns the client's
    report with the bytes sent and the peak of its resident memory."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HOOKS_DIR), str(ROOT), env.get("PYTHONPATH", "")]))
        process = subprocess.Popen([sys.executable, "-c", CLIENT, str(port), str(RSS_SETTLED_MARGIN)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=env)
        watch = RssWatch(process)
        try:
            listener.settimeout(30)
            peer, _ = listener.accept()
            with peer:
                assert json.loads(process.stdout.readline()) == {"step": "connected"}
                # A client that stops reading for good shows as a write that cannot finish.
                peer.settimeout(20)
                rounds = 0
                end = time.monotonic() + seconds
                while time.monotonic() < end and not watch.killed:
                    try:
                        peer.sendall(block)
                    except TimeoutError:
                        pytest.fail("the client stopped reading")
                    except OSError:
                        break  # the client was killed
                    rounds += 1
            try:
                process.stdin.write(f"{rounds * len(block)}\n")
                process.stdin.flush()
            except OSError:
                pass  # the client was killed; communicate() reports what it said
            out, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            watch.close()
    assert not watch.killed, f"the client was killed at {watch.peak / MIB:.0f} MiB resident"
    assert process.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    report["peak_rss"] = watch.peak
    report["sent"] = rounds * len(block)
    print(f"\n{rounds * len(block) / MIB:.0f} MiB sent in {seconds} s; resident memory: "
          f"{report['start_rss'] / MIB:.0f} MiB before connecting, peak "
          f"{report['peak_rss'] / MIB:.0f} MiB, {report['settled_rss'] / MIB:.0f} MiB after the disconnect")
    return report


BLOCKS = {"valid frames": valid_block, "garbage": garbage_block}


# Garbage needs less time: a read loop that does not wait for its receivers hoards hundreds of MiB of it within
# a few seconds.
@pytest.mark.parametrize("kind, seconds", [("valid frames", 30), ("garbage", 10)])
def test_a_flooding_peer_loses_nothing_and_leaves_no_memory_behind(kind, seconds):
    block, frames_per_block = BLOCKS[kind]()
    report = flood(block, seconds)
    rounds = report["sent"] // len(block)
    assert report["sent"] > 0
    assert report["received"] == report["sent"]  # every byte reached the receivers
    assert report["tally_lagged"] == 0
    assert report["records"] == []  # no lag of the receive task, no CRC failure
    assert report["messages"] == rounds * frames_per_block
    assert report["samples"] == rounds * frames_per_block * SAMPLES_PER_FRAME
    assert report["peak_rss"] < RSS_LIMIT, f"peak {report['peak_rss'] / MIB:.0f} MiB"
    assert report["settled_rss"] < report["start_rss"] + RSS_SETTLED_MARGIN, (
        f"{report['settled_rss'] / MIB:.0f} MiB after the disconnect, {report['start_rss'] / MIB:.0f} MiB before")
