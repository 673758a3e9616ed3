"""Helpers of the TCP road tests: a simulator per scenario, a client that is always disconnected at the end,
bounded waits, and the commands as the simulator decoded them."""

import asyncio
import logging
import socket
import time

from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import HeadsetSimulator

SETTERS = (sdk.set_eeg_data_callback, sdk.set_imp_data_callback, sdk.set_imu_data_callback,
           sdk.set_msg_resp_callback)
# Start of the simulator's sample counters: far from anything an earlier test left in the pipeline.
FIRST_SEQUENCE = 1_000_000
# The simulator stamps a command when its read returns (its loop may be busy encoding a stream): allow
# that much noise below a pause.
READ_JITTER_S = 0.010


def run(scenario, *, timeout=30.0, client_host=None, **sim_options):
    """Runs `await scenario(sim, client)` against a new simulator on the caller's thread.

    The client is disconnected and the data callbacks emptied whatever happens, so that no background task
    calls into Python after the test."""
    sim_options.setdefault("first_sequence", FIRST_SEQUENCE)

    async def main():
        async with HeadsetSimulator(**sim_options) as sim:
            client = sdk.QueltClient(client_host or sim.host, sim.port)
            try:
                return await asyncio.wait_for(scenario(sim, client), timeout)
            finally:
                for setter in SETTERS:
                    setter(None)
                await restore_sample_rate(client)
                await client.disconnect_tcp()
    return asyncio.run(main())


async def restore_sample_rate(client):
    """Puts the process-wide requested sample rate back to its default of 250 Hz for later tests (EDF
    recordings read it); only a configuration the client writes sets it."""
    try:
        await client.set_eeg_config(sdk.EegSampleRate.SR_250Hz, sdk.EegSignalGain.GAIN_6,
                                    sdk.EegSignalSource.NORMAL)
    except RuntimeError:
        async with HeadsetSimulator() as sim:
            other = sdk.QueltClient(sim.host, sim.port)
            await other.start_data_stream(parser())
            await other.set_eeg_config(sdk.EegSampleRate.SR_250Hz, sdk.EegSignalGain.GAIN_6,
                                       sdk.EegSignalSource.NORMAL)
            await other.disconnect_tcp()


def parser(device_id="sim"):
    return sdk.MessageParser(device_id, sdk.MsgType.Quelt)


def content(command):
    """The envelope as protobuf JSON without its msg_id."""
    d = command.as_dict()
    d.pop("msgId", None)
    return d


async def commands_by_id(sim, *ids, timeout=5.0):
    """The recorded commands with these message ids, in the order given."""
    want = set(ids)
    found = await sim.wait_until(lambda: (lambda hits: hits if len(hits) == len(want) else None)(
        {c.msg_id: c for c in sim.commands if c.msg_id in want}), timeout, f"commands {sorted(want)}")
    return [found[i] for i in ids]


async def settle(sim, quiet_s=0.3, timeout=5.0):
    """Waits until no new command has arrived for quiet_s; returns the commands recorded."""
    deadline = time.monotonic() + timeout
    count = -1
    while time.monotonic() < deadline:
        if len(sim.commands) == count:
            return list(sim.commands)
        count = len(sim.commands)
        await asyncio.sleep(quiet_s)
    raise TimeoutError("commands kept arriving")


async def wait_for(predicate, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} not reached within {timeout} s")
        await asyncio.sleep(0.005)


def free_port():
    """A loopback port where nothing listens (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Records(logging.Handler):
    """Collects the SDK's log records (from any thread) for one test."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.logger = logging.getLogger("quelt_sdk")

    def __enter__(self):
        self.logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)

    def emit(self, record):
        self.records.append((record.name, record.levelno, record.getMessage()))

    def matching(self, text, level=None):
        return [r for r in list(self.records) if text in r[2] and (level is None or r[1] == level)]
