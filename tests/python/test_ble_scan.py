"""Adapter initialisation, power state and scanning against the fake BlueZ: the filter BlueZ receives, the
scan flag, scan results and discovered devices of both headset families and both company ids, and scan
callbacks that raise, replace themselves or stop the scan."""

import logging
import os
import signal
import threading
import time

import pytest

from ble_support import (KRVN_MARK, PRIMARY_COMPANY, SECONDARY_COMPANY, WAIT_S, YELMO_MARK, Recorder, ble,  # noqa: F401
                         init_adapter, listener_barrier, messages, peripheral_id, run, wait_until)
from quelt_sdk import _quelt_sdk as sdk

BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"


def test_init_adapter_takes_the_first_adapter_and_reports_its_power(ble, caplog):
    caplog.set_level(logging.DEBUG)
    ble.add_adapter("hci1", address="00:00:00:00:00:02")
    ble.add_adapter("hci0", address="00:00:00:00:00:01")
    states = Recorder()
    sdk.set_adapter_state_callback(states)
    assert run(init_adapter()) == ()
    assert any("Using adapter:" in m and "hci0" in m for m in messages(caplog)), messages(caplog)
    assert any(m.startswith("Other adapter:") and "hci1" in m for m in messages(caplog))
    assert "Central adapter initialized." in messages(caplog)
    sdk.ble_start_scan()
    assert [c.path for c in ble.wait_for_calls("StartDiscovery")] == ["/org/bluez/hci0"]
    ble.set_powered("/org/bluez/hci0", False)
    ble.set_powered("/org/bluez/hci0", True)
    assert states.wait_for(2)[:2] == [int(sdk.CentralAdapterState.PoweredOff), int(sdk.CentralAdapterState.PoweredOn)]
    assert all(type(s) is int for s in states.items)


def test_a_repeated_init_reports_each_event_once(ble):
    adapter = ble.add_adapter("hci0")
    states = Recorder()
    sdk.set_adapter_state_callback(states)
    run(init_adapter())
    run(init_adapter())
    ble.set_powered(adapter, False)
    states.wait_for(1)
    ble.set_powered(adapter, True)
    wait_until(lambda: len(states.items) >= 2)
    assert states.items == [2, 1]


def test_scan_filter_reaches_bluez_in_lower_case_hyphenated_form(ble, caplog):
    caplog.set_level(logging.DEBUG)
    ble.add_adapter("hci0")
    run(init_adapter())
    forms = ["0000180F-0000-1000-8000-00805F9B34FB", "0000180f00001000800000805f9b34fb",
             "{0000180f-0000-1000-8000-00805f9b34fb}", "urn:uuid:0000180f-0000-1000-8000-00805f9b34fb",
             KRVN_MARK.upper()]
    sdk.ble_start_scan(tuple(forms))
    start = ble.wait_for_calls("StartDiscovery")
    filters = ble.calls("SetDiscoveryFilter")
    assert len(filters) == 1 and len(start) == 1
    assert filters[0].args[0]["UUIDs"] == [BATTERY_SERVICE] * 4 + [KRVN_MARK]
    assert filters[0].args[0]["Transport"] == "le"
    expected = ", ".join([BATTERY_SERVICE] * 4 + [KRVN_MARK])
    assert messages(caplog, "start_scan_with_uuids") == [f"start_scan_with_uuids: [{expected}]"]
    # A second start only logs; a stop stops once; a stop without a scan sends nothing.
    sdk.ble_start_scan([])
    assert messages(caplog, "start_scan_with_uuids")[-1] == "start_scan_with_uuids: []"
    sdk.ble_stop_scan()
    sdk.ble_stop_scan()
    assert len(ble.calls("StopDiscovery")) == 1 and len(ble.calls("StartDiscovery")) == 1
    assert messages(caplog, "stop_scan") == ["stop_scan", "stop_scan"]
    # After a refused UUID the flag is untouched: the next valid call scans without a filter.
    with pytest.raises(ValueError):
        sdk.ble_start_scan(["nope"])
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery", 2)
    assert ble.calls("SetDiscoveryFilter")[-1].args[0].get("UUIDs", []) == []


def test_bluez_refusing_the_start_leaves_no_stuck_flag(ble, caplog):
    caplog.set_level(logging.DEBUG)
    ble.add_adapter("hci0")
    run(init_adapter())
    ble.fail_next("StartDiscovery", "NotReady")
    assert sdk.ble_start_scan() is None
    assert any(m.startswith("Failed to start scan:") for m in messages(caplog))
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery", 2)


# (family mark, company id, manufacturer bytes, expected (battery, pairing))
ADVERTISED = [
    (KRVN_MARK, PRIMARY_COMPANY, bytes([77, 1]), (77, True)),
    (KRVN_MARK, SECONDARY_COMPANY, bytes([55, 0]), (55, False)),
    (YELMO_MARK, PRIMARY_COMPANY, bytes([0, 0, 0, 0, 0, 0, 66, 1]), (66, True)),
    (YELMO_MARK, SECONDARY_COMPANY, bytes([9] * 6 + [44, 0]), (44, False)),
    (None, PRIMARY_COMPANY, bytes([77, 1]), (0, False)),  # no family mark: nothing is read
]


def test_scan_results_and_discovered_devices_of_both_families(ble):
    adapter = ble.add_adapter("hci0")
    run(init_adapter())
    results, discovered = Recorder(), Recorder()
    sdk.set_scan_result_callback(results)
    sdk.set_device_discovered_callback(discovered)
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery")
    devices = []
    for n, (mark, company, data, _) in enumerate(ADVERTISED):
        name = None if n == 1 else f"Headset {n}"
        address = f"AA:BB:CC:DD:EE:{n:02X}"
        device = ble.add_device(adapter, address, name=name, rssi=-40 - n,
                                uuids=[mark] if mark else [])
        devices.append(device)
        ble.advertise(device, manufacturer_data={company: data})
    results.wait_for(len(ADVERTISED))
    discovered.wait_for(len(ADVERTISED))
    by_id = {item[0]: item[1] for item in results.items}
    for n, (device, (_, _, _, (battery, pairing))) in enumerate(zip(devices, ADVERTISED)):
        result = by_id[peripheral_id(device)]
        assert result.id == peripheral_id(device)
        assert (result.name, result.rssi) == ("N/A" if n == 1 else f"Headset {n}", -40 - n)
        assert (result.battery_level, result.is_in_pairing_mode) == (battery, pairing)
    found = {item[0]: item[1] for item in discovered.items}
    assert found[peripheral_id(devices[1])].name == "Tamrix [EEG-EE_01]"
    assert found[peripheral_id(devices[0])].name == "Headset 0"
    assert all(r.battery_level == 0 and r.is_in_pairing_mode is False for r in found.values())
    assert all(i == r.id for i, r in discovered.items)


def test_stop_empties_the_scan_forwarders_until_set_again(ble):
    adapter = ble.add_adapter("hci0")
    run(init_adapter())
    results = Recorder()
    sdk.set_scan_result_callback(results)
    device = ble.add_device(adapter, "AA:BB:CC:DD:EE:01", name="H", rssi=-50, uuids=[KRVN_MARK])
    sdk.ble_start_scan()
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: b"\x10\x00"})
    results.wait_for(1)
    sdk.ble_stop_scan()
    sdk.ble_start_scan()
    ble.wait_for_calls("StartDiscovery", 2)
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: b"\x11\x00"})
    listener_barrier(ble, adapter)
    sdk.set_scan_result_callback(results)  # reinstalls the forwarder
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: b"\x12\x00"})
    results.wait_for(2)
    assert [r.battery_level for _, r in results.items] == [16, 18]


def test_scan_callbacks_that_raise_replace_themselves_or_stop_the_scan(ble, caplog):
    caplog.set_level(logging.DEBUG)
    adapter = ble.add_adapter("hci0")
    run(init_adapter())
    device = ble.add_device(adapter, "AA:BB:CC:DD:EE:01", name="H", rssi=-50, uuids=[KRVN_MARK])
    calls = Recorder()

    def raising(id_, result):
        calls("raising", result.battery_level)
        raise RuntimeError("boom")

    sdk.set_scan_result_callback(raising)
    sdk.ble_start_scan()
    for level in (1, 2):
        ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: bytes([level, 0])})
    calls.wait_for(2)
    wait_until(lambda: len(messages(caplog, "Error calling callback: ")) >= 2)
    assert all("boom" in m for m in messages(caplog, "Error calling callback: "))

    replacement = Recorder()

    def replacing(id_, result):
        calls("replacing", result.battery_level)
        sdk.set_scan_result_callback(replacement)

    sdk.set_scan_result_callback(replacing)
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: bytes([3, 0])})
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: bytes([4, 0])})
    replacement.wait_for(1)
    assert replacement.items[0][1].battery_level == 4

    def stopping(id_, result):
        calls("stopping", result.battery_level)
        sdk.ble_stop_scan()
        calls("stopped")

    sdk.set_scan_result_callback(stopping)
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: bytes([5, 0])})
    wait_until(lambda: "stopped" in calls.items)
    ble.wait_for_calls("StopDiscovery")
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: bytes([6, 0])})
    listener_barrier(ble, adapter)
    assert calls.items[-2:] == [("stopping", 5), "stopped"]


def test_non_callable_scan_callback_logs_each_event(ble, caplog):
    caplog.set_level(logging.DEBUG)
    adapter = ble.add_adapter("hci0")
    run(init_adapter())
    device = ble.add_device(adapter, "AA:BB:CC:DD:EE:01", name="H", rssi=-50, uuids=[KRVN_MARK])
    sdk.set_scan_result_callback(42)
    sdk.ble_start_scan()
    ble.advertise(device, manufacturer_data={PRIMARY_COMPANY: bytes([1, 0])})
    wait_until(lambda: messages(caplog, "Error calling callback: "))
    assert "not callable" in messages(caplog, "Error calling callback: ")[0]


@pytest.mark.parametrize("call, member", [(sdk.ble_start_scan, "StartDiscovery"),
                                          (sdk.ble_stop_scan, "StopDiscovery")])
def test_other_python_threads_run_while_the_scan_waits_for_bluez(ble, fake_bluez_service, call, member):
    ble.add_adapter("hci0")
    run(init_adapter())
    if call is sdk.ble_stop_scan:
        sdk.ble_start_scan()
    pid = fake_bluez_service._process.pid
    started = threading.Event()

    def start():
        started.set()
        call()

    # BlueZ stopped: the call waits for its answer; this thread must go on meanwhile.
    os.kill(pid, signal.SIGSTOP)
    try:
        starter = threading.Thread(target=start)
        starter.start()
        started.wait(WAIT_S)
        ticks, last, longest = 0, time.monotonic(), 0.0
        while ticks < 50:
            time.sleep(0.005)
            now = time.monotonic()
            longest, last, ticks = max(longest, now - last), now, ticks + 1
        assert starter.is_alive()  # still waiting for BlueZ
    finally:
        os.kill(pid, signal.SIGCONT)
    starter.join(WAIT_S)
    assert not starter.is_alive()
    assert longest < 2.0, longest
    ble.wait_for_calls(member)
