"""Starting and stopping the fake BlueZ: as a process of its own (the tests), or on a thread of the calling
process (a bench that wants no second process). Both are ready when constructed (bounded waits) and
both give a FakeBluezControl as `control`.
"""

import asyncio
import os
import select
import subprocess
import sys
import threading
import time
from pathlib import Path

from fake_bluez import FakeBluez
from fake_bluez_control import FakeBluezControl
from private_bus import require_private_address

FAKE_SCRIPT = Path(__file__).with_name("fake_bluez.py")
# Starting an interpreter and importing the bus library: well under this on a loaded two-core machine.
READY_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 5.0


class FakeBluezProcess:
    """The fake BlueZ in a child process on the private bus at `address`.

    The child exits when told to, and also when this process dies (its standard input closes), so no fake
    outlives its tests. `restart` replaces the child; the control connection stays."""

    def __init__(self, address: str):
        self.address = require_private_address(address)
        self._process = None
        self.unique_name = None
        self._start()
        self.control = FakeBluezControl(address)

    def _start(self):
        self._process = subprocess.Popen([sys.executable, str(FAKE_SCRIPT), "--address", self.address],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.unique_name = self._wait_ready()
        except BaseException:
            self._stop_process()
            raise

    def _wait_ready(self) -> str:
        deadline = time.monotonic() + READY_TIMEOUT_S
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"the fake BlueZ was not ready within {READY_TIMEOUT_S} s")
            readable, _, _ = select.select([self._process.stdout], [], [], remaining)
            if readable:
                chunk = os.read(self._process.stdout.fileno(), 256)
                if not chunk:
                    raise RuntimeError(f"the fake BlueZ exited with {self._process.wait(STOP_TIMEOUT_S)}")
                line += chunk
        word, _, name = line.decode().strip().partition(" ")
        if word != "ready":
            raise RuntimeError(f"unexpected first line from the fake BlueZ: {line!r}")
        return name

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def restart(self):
        """A new fake BlueZ process (a new owner of org.bluez), empty like after a daemon restart."""
        self._stop_process()
        self._start()

    def kill(self):
        """Ends the fake at once, as a crashing daemon would: org.bluez loses its owner."""
        self._process.kill()
        self._process.wait(STOP_TIMEOUT_S)

    def _stop_process(self):
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.stdin.close()
            process.terminate()
            try:
                process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(STOP_TIMEOUT_S)
        for stream in (process.stdin, process.stdout):
            if not stream.closed:
                stream.close()

    def stop(self):
        self.control.close()
        self._stop_process()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class FakeBluezThread:
    """The fake BlueZ on an asyncio loop of a thread of this process. Its work then shares this process's
    interpreter lock, which a bench has to keep in mind when it reads CPU time."""

    def __init__(self, address: str):
        self.address = require_private_address(address)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fake-bluez", daemon=True)
        self._thread.start()
        self.fake = self._run(FakeBluez(address).start())
        self.unique_name = self.fake.unique_name
        self.control = FakeBluezControl(address)

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(asyncio.wait_for(coroutine, READY_TIMEOUT_S),
                                                self._loop).result(READY_TIMEOUT_S + 1.0)

    def stop(self):
        self.control.close()
        if self._loop.is_closed():
            return
        self._run(self.fake.stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(STOP_TIMEOUT_S)
        if not self._thread.is_alive():
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
