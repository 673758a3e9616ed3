import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HOOKS_DIR = Path(os.environ.get("QUELT_HOOKS_DIR", ROOT / "build" / "py" / "hooks"))
sys.path.insert(0, str(HOOKS_DIR))
sys.path.insert(0, str(ROOT))  # tools.headset_simulator

# No test may reach the machine's system bus. Until the BLE fixtures start a private bus, the address
# names a socket that does not exist, so a stray connection fails instead of talking to the host's BlueZ.
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(tempfile.gettempdir(),
                                                                    "quelt-no-system-bus", "bus")

from bluez_fixture import fake_bluez, fake_bluez_service, private_system_bus  # noqa: E402,F401


def run_fresh(code: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
    """Runs `code` in a new interpreter (import-time state matters)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HOOKS_DIR), env.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.fixture
def fresh():
    def run(code: str) -> subprocess.CompletedProcess:
        result = run_fresh(code)
        assert result.returncode == 0, result.stderr
        return result
    return run


@pytest.fixture(scope="session")
def hooks():
    import _quelt_test_hooks
    return _quelt_test_hooks


@pytest.fixture(scope="session")
def pb():
    """The reference message classes of the headset protocol, compiled from the test .proto by protoc."""
    from tools.headset_simulator.schema import pb
    return pb
