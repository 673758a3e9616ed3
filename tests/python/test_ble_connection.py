"""Connecting to a headset on the fake BlueZ and what the link then delivers: connection states in order,
device information (missing and ill-formed fields), battery levels and received data from notifications,
a dropped link, BlueZ going away and coming back, a link that dies while it is set up (also one that comes
back, and a connect cancelled after it), and ids that name no device or no valid object path."""

import asyncio
import logging
import time

import pytest
from dbus_fast import Variant

from ble_support import (call, DATA_NOTIFY, Recorder, ble, headset_layout, init_adapter,  # noqa: F401
                         listener_barrier, messages, peripheral_id, run, wait_until)
from quelt_sdk import _quelt_sdk as sdk

CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED = 0, 1, 2, 3
BATTERY_LEVEL = "2a19"


def connected_headset(ble, read_delay=0.0, **device_info):
    adapter = ble.add_adapter("hci0")
    device = ble.add_device(adapter, "AA:BB:CC:DD:EE:01", name="Headset", rssi=-50,
                            gatt=headset_layout(**device_info), read_delay=read_delay)
    run(init_adapter())
    return device, peripheral_id(device)


def test_connect_and_disconnect_report_their_states_in_order(ble, caplog):
    caplog.set_level(logging.DEBUG)
    device, pid = connected_headset(ble, manufacturer="Maker")
    states = Recorder()
    sdk.set_connection_state_callback(states)
    assert call(sdk.ble_connect, pid) == ()
    assert states.items == [(pid, CONNECTING), (pid, CONNECTED)]
    assert f'Successfully connected to peripheral: "{pid}"' in messages(caplog)
    assert call(sdk.ble_disconnect, pid) == ()
    states.wait_for(4)
    assert states.items[2:] == [(pid, DISCONNECTING), (pid, DISCONNECTED)]
    assert any(m.startswith("Successfully disconnected from peripheral:") for m in messages(caplog))
    # A link the device ends is reported too.
    call(sdk.ble_connect, pid)
    ble.drop_connection(device)
    states.wait_for(7)
    assert states.items[4:] == [(pid, CONNECTING), (pid, CONNECTED), (pid, DISCONNECTED)]


def test_bluez_going_away_ends_the_connection_and_the_scan(ble, fake_bluez_service, caplog):
    caplog.set_level(logging.DEBUG)
    device, pid = connected_headset(ble)
    states = Recorder()
    sdk.set_connection_state_callback(states)
    call(sdk.ble_connect, pid)
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery")
    fake_bluez_service.kill()
    assert states.wait_for(3) == [(pid, CONNECTING), (pid, CONNECTED), (pid, DISCONNECTED)]
    # BlueZ is back, empty as after a restart: a new adapter, a new scan and a new connection work.
    fake_bluez_service.restart()
    device, pid = connected_headset(ble)
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery")
    call(sdk.ble_connect, pid)
    assert states.wait_for(5)[3:] == [(pid, CONNECTING), (pid, CONNECTED)]
    assert len(states.items) == 5  # the lost connection was reported once
    assert messages(caplog, "BlueZ left the system bus") != []


# The setup's battery read waits this long at the device, so that the link can die while it waits.
SLOW_READ_S = 0.3
# The link dying while the setup waits is a race against the listener's report: enough rounds to catch it.
SETUP_DEATH_ROUNDS = 8


def connect_while_reading(pid, fake, end_link):
    """ble_connect(pid), with `end_link()` run once the device has the setup's first read: the states the
    connection reported by the time ble_connect resolved, and what it resolved to."""
    states = Recorder()
    sdk.set_connection_state_callback(states)

    async def main():
        connecting = asyncio.ensure_future(sdk.ble_connect(pid))
        await asyncio.to_thread(fake.wait_for_calls, "ReadValue")
        await asyncio.to_thread(end_link)
        return await connecting
    return run(main()), states


def assert_reported_lost(states, pid):
    assert states.items == [(pid, CONNECTING), (pid, DISCONNECTED)]


def test_a_link_the_device_drops_during_setup_ends_disconnected(ble, caplog):
    device, pid = connected_headset(ble, read_delay=SLOW_READ_S)
    adapter = device.rsplit("/", 1)[0]
    for _ in range(SETUP_DEATH_ROUNDS):
        ble.calls(clear=True)
        resolved, states = connect_while_reading(pid, ble, lambda: ble.drop_connection(device))
        assert resolved == ()
        listener_barrier(ble, adapter)  # the listener has handled the drop: it reports nothing more
        assert_reported_lost(states, pid)
    assert len(messages(caplog, "Failed to connect to peripheral: Link lost during setup")) == SETUP_DEATH_ROUNDS
    # Nothing of the lost links runs on: a notification of the next link reaches the callback once.
    states = Recorder()
    sdk.set_connection_state_callback(states)
    data = Recorder()
    sdk.set_received_data_callback(data)
    call(sdk.ble_connect, pid)
    assert states.items == [(pid, CONNECTING), (pid, CONNECTED)]
    data_char = ble.char_path(device, DATA_NOTIFY)
    ble.notify(data_char, [b"\x01", b"end"])
    ble.wait_notified(data_char)
    assert data.wait_for(2) == [(pid, b"\x01"), (pid, b"end")]


def test_a_link_bluez_takes_away_during_setup_ends_disconnected(ble, fake_bluez_service, caplog):
    for _ in range(SETUP_DEATH_ROUNDS):
        device, pid = connected_headset(ble, read_delay=SLOW_READ_S)
        resolved, states = connect_while_reading(pid, ble, fake_bluez_service.kill)
        assert resolved == ()
        fake_bluez_service.restart()
        # The listener of the next adapter takes over: one that handled BlueZ's leaving first reports by now.
        assert_reported_lost(states, pid)
    assert len(messages(caplog, "Failed to connect to peripheral: Link lost during setup")) == SETUP_DEATH_ROUNDS
    device, pid = connected_headset(ble)
    states = Recorder()
    sdk.set_connection_state_callback(states)
    call(sdk.ble_connect, pid)
    assert states.items == [(pid, CONNECTING), (pid, CONNECTED)]


# The reads of a connect that is cancelled take this long at the device: the cancel comes first.
CANCELLED_READ_S = 3.0
# A cancelled connect whose link dropped reports Disconnected within this of the cancel.
CANCEL_REPORTED_WITHIN_S = 1.0


@pytest.mark.parametrize("cancel", ["task.cancel", "wait_for time-out"])
def test_a_connect_cancelled_after_its_link_dropped_reports_disconnected(ble, caplog, cancel):
    device, pid = connected_headset(ble, read_delay=CANCELLED_READ_S)
    adapter = device.rsplit("/", 1)[0]
    states = Recorder()
    sdk.set_connection_state_callback(states)

    async def main():
        connecting = sdk.ble_connect(pid)
        await asyncio.to_thread(ble.wait_for_calls, "ReadValue")
        await asyncio.to_thread(ble.drop_connection, device)
        await asyncio.to_thread(listener_barrier, ble, adapter)  # the listener left the link's end to the setup
        if cancel == "task.cancel":
            connecting.cancel()
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(connecting, 0.05)
        cancelled_at = time.monotonic()
        await asyncio.to_thread(states.wait_for, 2, CANCEL_REPORTED_WITHIN_S)
        return time.monotonic() - cancelled_at
    assert run(main()) < CANCEL_REPORTED_WITHIN_S
    assert_reported_lost(states, pid)
    assert messages(caplog, "Failed to connect to peripheral: Link lost during setup") != []


def test_a_link_that_drops_and_comes_back_during_setup_is_not_reported_connected(ble, caplog):
    device, pid = connected_headset(ble, manufacturer="Maker")
    adapter = device.rsplit("/", 1)[0]
    states = Recorder()
    sdk.set_connection_state_callback(states)

    def drop_and_come_back(id_, info):
        # The setup waits for this callback: the link it subscribed on ends, and the device is connected again.
        ble.drop_connection(device)
        ble.set_properties(device, "org.bluez.Device1", {"Connected": Variant("b", True)})
        listener_barrier(ble, adapter)  # the central has seen both

    sdk.set_device_info_callback(drop_and_come_back)
    call(sdk.ble_connect, pid)
    listener_barrier(ble, adapter)
    assert_reported_lost(states, pid)
    assert len(messages(caplog, "Failed to connect to peripheral: Link lost during setup")) == 1


def test_a_refused_connect_reports_disconnected(ble, caplog):
    caplog.set_level(logging.DEBUG)
    device, pid = connected_headset(ble)
    states = Recorder()
    sdk.set_connection_state_callback(states)
    ble.fail_next("Connect", "Failed", "Page Timeout")
    call(sdk.ble_connect, pid)
    assert states.items == [(pid, CONNECTING), (pid, DISCONNECTED)]
    assert any(m.startswith("Failed to connect to peripheral:") for m in messages(caplog))


@pytest.mark.parametrize("bad_id", ["hci0/dev_00_00_00_00_00_09", "hci0/../x", "hci0//dev", "hci0/dev-1",
                                    "", "hci0/dev_AA\x00", "é"])
def test_ids_that_name_no_device_fail_without_a_crash(ble, caplog, bad_id):
    caplog.set_level(logging.DEBUG)
    connected_headset(ble)
    states = Recorder()
    sdk.set_connection_state_callback(states)
    assert call(sdk.ble_connect, bad_id) == ()
    assert states.items == [(bad_id, CONNECTING), (bad_id, DISCONNECTED)]
    assert call(sdk.ble_disconnect, bad_id) == ()
    assert states.items[2] == (bad_id, DISCONNECTING)
    assert any(m.startswith("Failed to disconnect from peripheral:") for m in messages(caplog))
    msg_id = call(sdk.get_wifi_status, bad_id)
    assert isinstance(msg_id, int)
    wait_until(lambda: messages(caplog, "Write value process failed: "))
    assert ble.calls("Connect") == [] and ble.calls("WriteValue") == []


@pytest.mark.parametrize("fields, expected", [
    ({"manufacturer": "Maker", "model": "M-32", "serial": "SN1", "hardware": "H2", "firmware": "F3"},
     ("Maker", "M-32", "SN1", "H2", "F3")),
    ({"manufacturer": "Maker", "firmware": "F3"}, ("Maker", "", "", "", "F3")),
    ({"model": b"M\xff1", "serial": b"\xc3(\x80"}, ("", "M\ufffd1", "\ufffd(\ufffd", "", "")),
])
def test_device_info_with_missing_and_ill_formed_fields(ble, caplog, fields, expected):
    caplog.set_level(logging.DEBUG)
    device, pid = connected_headset(ble, **fields)
    infos = Recorder()
    sdk.set_device_info_callback(infos)
    call(sdk.ble_connect, pid)
    [(got_id, info)] = infos.wait_for(1)
    assert got_id == pid
    assert (info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == expected
    assert type(info).__name__ == "BLEDeviceInfo"
    with pytest.raises(AttributeError):
        info.model = "x"
    assert len(messages(caplog, "Device info: BLEDeviceInfo { manufacturer: ")) == 1


def test_no_device_info_callback_means_no_reads(ble):
    device, pid = connected_headset(ble, manufacturer="Maker")
    call(sdk.ble_connect, pid)
    assert [c.path for c in ble.calls("ReadValue")] == [ble.char_path(device, BATTERY_LEVEL)]


def test_battery_and_data_notifications_reach_their_callbacks(ble, caplog):
    caplog.set_level(logging.DEBUG)
    device, pid = connected_headset(ble)
    battery, data = Recorder(), Recorder()
    sdk.set_battery_level_callback(battery)
    sdk.set_received_data_callback(data)
    call(sdk.ble_connect, pid)
    level_char = ble.char_path(device, BATTERY_LEVEL)
    data_char = ble.char_path(device, DATA_NOTIFY)
    # The level read at connection comes back as a change of the value, as BlueZ announces reads.
    assert battery.wait_for(1) == [(pid, 80)]
    ble.notify(level_char, [b"\x5a", b"", b"\x00\x07", b"\xff"])
    ble.wait_notified(level_char)
    assert battery.wait_for(4)[1:] == [(pid, 90), (pid, 0), (pid, 255)]  # the empty value has no level
    ble.notify(data_char, [b"\x01\x02", bytes(range(200))])
    ble.wait_notified(data_char)
    assert data.wait_for(2) == [(pid, b"\x01\x02"), (pid, bytes(range(200)))]
    assert all(type(d) is bytes for _, d in data.items)
    # None drops battery levels silently; a new callable gets them again without reconnecting.
    sdk.set_battery_level_callback(None)
    ble.notify(level_char, [b"\x10"])
    ble.wait_notified(level_char)
    # The one notification task handles them in order: once this data has arrived, the level before it is done.
    ble.notify(data_char, [b"\x03"])
    ble.wait_notified(data_char)
    assert data.wait_for(3)[2:] == [(pid, b"\x03")]
    errors = messages(caplog, "Error calling callback")
    again = Recorder()
    sdk.set_battery_level_callback(again)
    ble.notify(level_char, [b"\x11"])
    assert again.wait_for(1) == [(pid, 0x11)]
    assert errors == []


def test_a_repeated_connect_delivers_each_notification_once(ble):
    device, pid = connected_headset(ble)
    data = Recorder()
    sdk.set_received_data_callback(data)
    call(sdk.ble_connect, pid)
    call(sdk.ble_connect, pid)
    data_char = ble.char_path(device, DATA_NOTIFY)
    ble.notify(data_char, [bytes([n]) for n in range(20)])
    ble.wait_notified(data_char)
    data.wait_for(20)
    marker = Recorder()
    sdk.set_received_data_callback(marker)
    ble.notify(data_char, [b"end"])
    marker.wait_for(1)
    assert [d for _, d in data.items] == [bytes([n]) for n in range(20)]


def test_state_callbacks_that_raise_or_call_setters(ble, caplog):
    caplog.set_level(logging.DEBUG)
    device, pid = connected_headset(ble)
    seen = Recorder()

    def raising(id_, state):
        seen(state)
        sdk.set_battery_level_callback(seen)
        raise ValueError("state callback failed")

    sdk.set_connection_state_callback(raising)
    call(sdk.ble_connect, pid)
    assert [s for s in seen.items if type(s) is int] == [CONNECTING, CONNECTED]
    assert len(messages(caplog, "Error calling callback: ")) == 2
    assert "state callback failed" in messages(caplog, "Error calling callback: ")[0]
    ble.notify(ble.char_path(device, BATTERY_LEVEL), [b"\x33"])
    wait_until(lambda: (pid, 0x33) in seen.items)
