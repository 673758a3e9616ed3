"""Runs a HeadsetSimulator on a thread with its own event loop, for callers whose own loop
must stay free (blocking client calls, a client running its own asyncio loop, scripts)."""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Callable

from .server import HeadsetSimulator, SimulatorOptions


class SimulatorThread:
    """Owns a daemon thread and its loop. `call` and `run` are the only ways to touch the
    simulator from other threads; reading its record lists (commands, sent) is safe too."""

    def __init__(self, options: SimulatorOptions | None = None, **overrides) -> None:
        self.sim = HeadsetSimulator(options, **overrides)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="headset-simulator", daemon=True)

    def start(self, timeout: float = 10.0) -> tuple[str, int]:
        self._thread.start()
        return self.run(self.sim.start(), timeout)

    def stop(self, timeout: float = 10.0) -> None:
        if not self._thread.is_alive():
            return
        try:
            self.run(self.sim.stop(), timeout)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout)
            if not self._thread.is_alive():
                self._loop.close()

    def run(self, coroutine, timeout: float = 10.0) -> Any:
        """Run a coroutine on the simulator's loop and wait for its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def call(self, fn: Callable, *args, timeout: float = 10.0, **kwargs) -> Any:
        """Call fn(*args, **kwargs) on the simulator's loop (e.g. sim.reset_connections)."""
        async def invoke():
            return fn(*args, **kwargs)
        return self.run(invoke(), timeout)

    @property
    def port(self) -> int:
        return self.sim.port

    def __enter__(self) -> "SimulatorThread":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()
