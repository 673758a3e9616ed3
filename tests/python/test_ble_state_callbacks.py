"""What a connection-state callback may do while it runs: call and wait for ble_connect or ble_disconnect
of its own peripheral, or take its time, without holding up the call, the other peripherals' reports or
the scan results."""

import asyncio
import threading
import time

import pytest

from ble_support import (KRVN_MARK, PRIMARY_COMPANY, WAIT_S, Recorder, ble, call, headset_layout,  # noqa: F401
                         init_adapter, peripheral_id, run, wait_until)
from quelt_sdk import _quelt_sdk as sdk

CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED = 0, 1, 2, 3
# A call made from inside a callback returns well within this on the fake BlueZ.
CALL_RETURNS_WITHIN_S = 1.0
# How long a call made from inside a callback is waited for at most, so that a hang ends the test.
CALL_WAIT_LIMIT_S = 3.0
# How long a slow callback holds its report at most.
SLOW_CALLBACK_S = 2.0


def headsets(ble, count):
    adapter = ble.add_adapter("hci0")
    devices = [ble.add_device(adapter, f"AA:BB:CC:DD:EE:0{n}", name=f"Headset {n}", gatt=headset_layout())
               for n in range(1, count + 1)]
    run(init_adapter())
    return devices


async def awaited(function, *args):
    return await function(*args)


@pytest.mark.parametrize("on_state, waited_call, heard", [
    # Disconnected by the device: the callback connects again.
    (DISCONNECTED, sdk.ble_connect, [CONNECTING, CONNECTED, DISCONNECTED, CONNECTING, CONNECTED]),
    # Connected: the callback disconnects at once.
    (CONNECTED, sdk.ble_disconnect, [CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED]),
], ids=["reconnect-on-disconnected", "disconnect-on-connected"])
def test_a_state_callback_may_wait_for_a_call_of_its_own_peripheral(ble, on_state, waited_call, heard):
    [device] = headsets(ble, 1)
    pid = peripheral_id(device)
    states = Recorder()
    call_took = Recorder()
    loop = None

    def on_connection_state(id_, state):
        states(id_, state)
        if state != on_state or call_took.items:
            return
        started = time.monotonic()
        try:
            asyncio.run_coroutine_threadsafe(awaited(waited_call, pid), loop).result(CALL_WAIT_LIMIT_S)
        finally:
            call_took(time.monotonic() - started)

    sdk.set_connection_state_callback(on_connection_state)

    async def main():
        nonlocal loop
        loop = asyncio.get_running_loop()
        await sdk.ble_connect(pid)
        if on_state == DISCONNECTED:
            await asyncio.to_thread(ble.drop_connection, device)
        # The loop stays free meanwhile: the callback's call runs on it.
        await asyncio.to_thread(call_took.wait_for, 1)
    run(main())
    [took] = call_took.items
    assert took < CALL_RETURNS_WITHIN_S
    assert [s for _, s in states.wait_for(len(heard))] == heard


def test_a_slow_state_callback_holds_up_no_other_peripheral_and_no_scan_result(ble):
    slow, other = headsets(ble, 2)
    slow_id, other_id = peripheral_id(slow), peripheral_id(other)
    for device_id in (slow_id, other_id):
        call(sdk.ble_connect, device_id)
    holding, released = threading.Event(), threading.Event()
    heard = Recorder()

    def on_connection_state(id_, state):
        if (id_, state) == (slow_id, DISCONNECTED):
            holding.set()
            heard(("slow callback released", released.wait(SLOW_CALLBACK_S)))
        else:
            heard((id_, state))

    sdk.set_connection_state_callback(on_connection_state)
    sdk.set_scan_result_callback(lambda id_, result: heard(("scan result", id_)))
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery")
    ble.drop_connection(slow)
    assert holding.wait(WAIT_S)
    # While the slow callback holds its report, the other headset's end and an advertisement come in.
    ble.drop_connection(other)
    ble.advertise(other, manufacturer_data={PRIMARY_COMPANY: b"\x57\x01"}, uuids=[KRVN_MARK])
    try:
        wait_until(lambda: {(other_id, DISCONNECTED), ("scan result", other_id)} <= set(heard.items),
                   SLOW_CALLBACK_S / 2, "the other headset's report and the scan result")
    finally:
        released.set()
    wait_until(lambda: ("slow callback released", True) in heard.items, what="the slow callback's return")
