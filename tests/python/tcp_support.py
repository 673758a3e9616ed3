"""Helpers of the TCP road tests: a simulator per scenario, a client that is always disconnected at the end
and process-wide settings put back, bounded waits, and the commands as the simulator decoded them."""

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
# The simulator stamps a command when its read returns, and its loop is shared with the test and waits for the
# interpreter lock that the SDK's callbacks take: on a loaded two-core machine a read comes back this much later
# than the write. A pause is checked as a lower bound less this slack; every pause checked (100 ms and more) is
# at least twice as long, so a pause that is missing still fails.
READ_JITTER_S = 0.050


def run(scenario, *, timeout=30.0, client_host=None, lag_s=None, **sim_options):
    """Runs `await scenario(sim, client)` against a new simulator on the caller's thread.

    With `lag_s`, the client reaches the simulator through a LaggingLink of that lag. The client is
    disconnected and the data callbacks emptied whatever happens, so that no background task calls into
    Python after the test."""
    sim_options.setdefault("first_sequence", FIRST_SEQUENCE)

    async def main():
        async with HeadsetSimulator(**sim_options) as sim, LaggingLink(sim.host, sim.port, lag_s) as link:
            client = sdk.QueltClient(client_host or sim.host, link.port if lag_s is not None else sim.port)
            try:
                return await asyncio.wait_for(scenario(sim, client), timeout)
            finally:
                for setter in SETTERS:
                    setter(None)
                try:
                    await restore_sample_rate(client)
                    await client.disconnect_tcp()
                finally:
                    # After the disconnect: lead-off frames still on their way would fill a window again.
                    await reset_leadoff_check()
    return asyncio.run(main())


class LaggingLink:
    """A TCP relay on 127.0.0.1 in front of a simulator whose headset-to-client direction lags: each piece the
    simulator sends reaches the client `lag_s` later, in order, as through a headset whose output queue is
    deep. Commands pass at once. With `lag_s` None it listens nowhere and relays nothing."""

    def __init__(self, host, port, lag_s):
        self.host, self.target, self.lag_s = host, port, lag_s
        self.port = None
        self._server = None
        self._tasks = set()

    async def __aenter__(self):
        if self.lag_s is not None:
            self._server = await asyncio.start_server(self._relay, "127.0.0.1", 0)
            self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        if self._server is not None:
            self._server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)
            await self._server.wait_closed()

    async def _relay(self, client_reader, client_writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            sim_reader, sim_writer = await asyncio.open_connection(self.host, self.target)
        except OSError:
            client_writer.close()
            self._tasks.discard(task)
            return
        loop = asyncio.get_running_loop()
        pieces = asyncio.Queue()

        async def commands():
            while data := await client_reader.read(65536):
                sim_writer.write(data)
                await sim_writer.drain()
            sim_writer.close()

        async def answers_in():
            while data := await sim_reader.read(65536):
                pieces.put_nowait((loop.time() + self.lag_s, data))
            pieces.put_nowait((loop.time() + self.lag_s, b""))

        async def answers_out():
            while True:
                due, data = await pieces.get()
                await asyncio.sleep(max(0.0, due - loop.time()))
                if not data:
                    client_writer.close()
                    return
                client_writer.write(data)
                await client_writer.drain()

        parts = [asyncio.create_task(part) for part in (commands(), answers_in(), answers_out())]
        try:
            # Until both directions have ended, or either failed (a reset, the relay closing).
            await asyncio.wait(parts, return_when=asyncio.FIRST_EXCEPTION)
        except asyncio.CancelledError:
            pass  # the relay closes; ending normally keeps asyncio's server from logging the cancellation
        finally:
            for part in parts:
                part.cancel()
            await asyncio.gather(*parts, return_exceptions=True)
            for writer in (client_writer, sim_writer):
                writer.close()
            self._tasks.discard(task)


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


async def reset_leadoff_check():
    """Puts the process-wide lead-off check back as it is at import (chip 1, no loop, 31.2 Hz at 6 nA, empty
    windows) for later tests: the pipeline's own lead-off test expects chip 1. Only a client's lead-off methods
    set it, when they are called; a client that was never connected does it and writes nothing."""
    idle = sdk.QueltClient("127.0.0.1", 9)  # never connected
    try:
        await idle.start_leadoff_check(False, sdk.LeadOffFreq.Ac31p2hz, sdk.LeadOffCurrent.Cur6nA)
    except RuntimeError as error:
        if not str(error).endswith("No active connection"):
            raise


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


# Message ids of the battery requests that settle() wrote; they are left out of what it returns.
_SETTLE_MARKERS = set()


async def settle(sim, client, timeout=5.0):
    """Every command the client wrote before this call, as the simulator recorded them, once all have arrived.

    The client writes in call order, so a battery request written now goes out behind all of them: when the
    simulator has it, nothing earlier is still on its way, however busy the machine. No quiet period is
    guessed. The request itself (and those of earlier calls) is left out."""
    marker = await client.get_battery_level()
    _SETTLE_MARKERS.add(marker)
    await commands_by_id(sim, marker, timeout=timeout)
    return [c for c in sim.commands if c.msg_id not in _SETTLE_MARKERS]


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
