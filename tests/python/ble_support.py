"""Helpers of the BLE tests: a headset's GATT layout for the fake BlueZ, bounded waits, and a fixture that
leaves the module's BLE state (callbacks, scan) as it found it."""

import asyncio
import logging
import threading
import time

import pytest

import gatt_layout
from quelt_sdk import _quelt_sdk as sdk

# The log bridge samples a logger's level at its first record: open the BLE loggers before any emits one.
for _name in ("quelt_sdk.ble", "quelt_sdk.python.ble", "quelt_sdk.proto", "hv_ble_core"):
    logging.getLogger(_name).setLevel(logging.DEBUG)

WAIT_S = 10.0
KRVN_MARK = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
YELMO_MARK = "4de50001-a20c-ae01-bf63-0242ac130002"
PRIMARY_COMPANY = 0x4C48
SECONDARY_COMPANY = 0x484C
DATA_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"
DATA_NOTIFY = "4de50003-a20c-ae01-bf63-0242ac130002"
DATA_WRITE = "4de50002-a20c-ae01-bf63-0242ac130002"

SETTERS = [sdk.set_adapter_state_callback, sdk.set_device_discovered_callback, sdk.set_scan_result_callback,
           sdk.set_connection_state_callback, sdk.set_received_data_callback, sdk.set_battery_level_callback,
           sdk.set_device_info_callback]


def headset_layout(battery=80, **device_info):
    return [gatt_layout.service(DATA_SERVICE, [
                gatt_layout.characteristic(DATA_NOTIFY, ["notify"]),
                gatt_layout.characteristic(DATA_WRITE, ["write-without-response", "write"])]),
            gatt_layout.battery_service(level=battery),
            gatt_layout.device_information_service(**device_info)]


def peripheral_id(path: str) -> str:
    return path.removeprefix("/org/bluez/")


def wait_until(predicate, timeout=WAIT_S, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not reached within {timeout} s")
        time.sleep(0.005)


class Recorder:
    """Thread-safe list of what callbacks received (they run on the runtime's blocking pool)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []

    def __call__(self, *args):
        with self._lock:
            self._items.append(args if len(args) != 1 else args[0])

    @property
    def items(self):
        with self._lock:
            return list(self._items)

    def wait_for(self, count, timeout=WAIT_S):
        wait_until(lambda: len(self.items) >= count, timeout, f"{count} callback calls (have {self.items})")
        return self.items


def run(coroutine, timeout=WAIT_S * 3):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


async def init_adapter():
    return await sdk.init_adapter()


def reset_ble_state():
    for setter in SETTERS:
        setter(None)
    sdk.ble_stop_scan()


@pytest.fixture
def ble(fake_bluez):
    """The fake BlueZ with the SDK's BLE callbacks and scan reset before and after the test."""
    reset_ble_state()
    yield fake_bluez
    reset_ble_state()


def messages(caplog, prefix=""):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith(prefix)]


def call(function, *args):
    """Awaits function(*args) on a loop of its own: the SDK's awaitables bind to the running loop."""
    async def main():
        return await function(*args)
    return run(main())


def listener_barrier(fake, adapter):
    """Returns once the SDK's event listener has handled every event BlueZ sent before: it handles events in
    order, so a power report sent now arrives after them. Takes over the adapter-state callback."""
    from dbus_fast import Variant
    seen = Recorder()
    sdk.set_adapter_state_callback(seen)
    fake.set_adapter_properties(adapter, Powered=Variant("b", True))
    seen.wait_for(1)
