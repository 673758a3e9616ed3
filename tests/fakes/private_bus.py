"""A private dbus-daemon for tests, and the guard that keeps every test away from the machine's buses.

Tests of the BLE road talk to BlueZ over what libdbus calls the system bus. The real system bus must never
see them: a test that reached it could stop the host's discovery, connect real devices or be refused by
its policy. So the tests start a dbus-daemon of their own on a unix socket in a temporary directory, with
a policy that allows everything, and point DBUS_SYSTEM_BUS_ADDRESS at it for the test process (and the
processes it starts) only. Every component checks the address with `require_private_address` before it
connects.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

# Where the machine's own buses listen; a private address may never resolve to one of these.
_MACHINE_BUS_SOCKETS = ("/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket")
_SOCKET_NAME = "bus"
_DIRECTORY_PREFIX = "quelt-private-bus-"
# Bounded waits: a loaded two-core machine starts the daemon in well under a second.
DAEMON_START_TIMEOUT_S = 10.0
DAEMON_STOP_TIMEOUT_S = 5.0

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>test</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


class NotPrivateBusError(RuntimeError):
    """Raised before anything connects to an address that is not a private test bus."""


def socket_path_of(address: str) -> Path:
    """The socket path of a `unix:path=...` address, or NotPrivateBusError for any other form."""
    prefix = "unix:path="
    if not address.startswith(prefix) or ";" in address or "," in address:
        raise NotPrivateBusError(f"not a single unix:path address: {address!r}")
    return Path(address[len(prefix):])


def require_private_address(address: str | None) -> str:
    """Returns `address` when it names a private test bus: a unix socket in a directory that
    PrivateBus created. Raises NotPrivateBusError otherwise (unset, abstract sockets, tcp, the machine's
    system bus, any socket outside our temporary directories)."""
    if not address:
        raise NotPrivateBusError("no bus address given")
    path = socket_path_of(address)
    resolved = os.path.realpath(path)
    if any(resolved == os.path.realpath(machine) for machine in _MACHINE_BUS_SOCKETS):
        raise NotPrivateBusError(f"{address!r} is the machine's system bus")
    directory = Path(resolved).parent
    if path.name != _SOCKET_NAME or not directory.name.startswith(_DIRECTORY_PREFIX):
        raise NotPrivateBusError(f"{address!r} is not a socket of a private test bus")
    if os.path.realpath(directory.parent) != os.path.realpath(tempfile.gettempdir()):
        raise NotPrivateBusError(f"{address!r} is outside the temporary directory")
    return address


_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    """Runs in the child before exec: the kernel ends the daemon when the thread that started it ends,
    so a test run that dies without its teardown leaves no daemon behind."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class PrivateBus:
    """A dbus-daemon of our own, listening on `address` until `stop` (or the end of a with-block).

    Ready when the constructor returns: the daemon prints its address once it listens, and the wait for
    that line is bounded. Not thread-safe; one owner starts and stops it, from a thread that lives as long
    as the bus (the daemon ends with that thread)."""

    def __init__(self, daemon: str = "dbus-daemon"):
        executable = shutil.which(daemon)
        if executable is None:
            raise RuntimeError(f"{daemon} is not installed (the 'dbus' package provides it)")
        self.directory = Path(tempfile.mkdtemp(prefix=_DIRECTORY_PREFIX))
        socket = self.directory / _SOCKET_NAME
        config = self.directory / "bus.conf"
        config.write_text(_CONFIG.format(socket=socket))
        self.address = require_private_address(f"unix:path={socket}")
        # The daemon must not inherit a bus address from us: it would try to talk to it on activation.
        env = {key: value for key, value in os.environ.items()
               if key not in ("DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS")}
        # The daemon's complaints go to a file: a pipe nobody reads would stall it in a long run.
        self._log_path = self.directory / "daemon.log"
        with open(self._log_path, "wb") as log:
            self._process = subprocess.Popen(
                [executable, f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, env=env,
                preexec_fn=_end_with_parent)
        try:
            self._wait_listening()
        except BaseException:
            self.stop()
            raise

    def _wait_listening(self):
        deadline = time.monotonic() + DAEMON_START_TIMEOUT_S
        line = b""
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"dbus-daemon did not start within {DAEMON_START_TIMEOUT_S} s")
            ready, _, _ = select.select([self._process.stdout], [], [], remaining)
            if ready:
                chunk = os.read(self._process.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError("dbus-daemon exited: " + self._log_path.read_text(errors="replace"))
                line += chunk
        printed = line.decode().strip()
        # The daemon appends a guid to the address it prints.
        if not printed.startswith(self.address):
            raise RuntimeError(f"dbus-daemon listens on {printed!r}, expected {self.address!r}")

    @property
    def running(self) -> bool:
        return self._process.poll() is None

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(DAEMON_STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait(DAEMON_STOP_TIMEOUT_S)
        self._process.stdout.close()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
