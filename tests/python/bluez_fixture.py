"""Fixtures of the BLE road: a private system bus and a fake BlueZ on it (tests/fakes).

- `private_system_bus` (session): a dbus-daemon of our own; DBUS_SYSTEM_BUS_ADDRESS points at it for this
  process and the processes it starts from then on, until the session ends. The address stays the same for
  the whole session, because a D-Bus client in the SDK may keep its connection for the life of the process.
- `fake_bluez_service` (session): the fake BlueZ process that owns org.bluez on that bus (restart() or
  kill() it to see BlueZ go away).
- `fake_bluez` (per test): the same fake, emptied (no adapters, calls, forced errors or notifications)
  before and after the test, as its FakeBluezControl.

conftest.py makes them available to every test module.
"""

import os
import sys
from pathlib import Path

import pytest

FAKES_DIR = Path(__file__).resolve().parents[1] / "fakes"
if str(FAKES_DIR) not in sys.path:
    sys.path.insert(0, str(FAKES_DIR))

from fake_bluez_runner import FakeBluezProcess  # noqa: E402
from private_bus import PrivateBus, require_private_address  # noqa: E402

SYSTEM_BUS_VARIABLE = "DBUS_SYSTEM_BUS_ADDRESS"


def require_private_system_bus() -> str:
    """The system bus address this process would use, provided it is a private test bus; raises otherwise.
    For code that is about to connect (or start something that will)."""
    return require_private_address(os.environ.get(SYSTEM_BUS_VARIABLE))


@pytest.fixture(scope="session")
def private_system_bus():
    bus = PrivateBus()
    saved = os.environ.get(SYSTEM_BUS_VARIABLE)
    os.environ[SYSTEM_BUS_VARIABLE] = require_private_address(bus.address)
    try:
        yield bus.address
    finally:
        if saved is None:
            os.environ.pop(SYSTEM_BUS_VARIABLE, None)
        else:
            os.environ[SYSTEM_BUS_VARIABLE] = saved
        bus.stop()


@pytest.fixture(scope="session")
def fake_bluez_service(private_system_bus):
    fake = FakeBluezProcess(require_private_system_bus())
    try:
        yield fake
    finally:
        fake.stop()


@pytest.fixture
def fake_bluez(fake_bluez_service, private_system_bus):
    # A test may have killed or restarted the fake, or changed the environment: put both right first.
    assert require_private_system_bus() == private_system_bus
    if not fake_bluez_service.running:
        fake_bluez_service.restart()
    fake_bluez_service.control.reset()
    yield fake_bluez_service.control
    # Nothing queued by this test may reach the next one (notifications at a rate run on).
    if fake_bluez_service.running:
        fake_bluez_service.control.reset()
