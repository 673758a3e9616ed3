"""The BLE entry points seen from Python without a BlueZ: the two record classes, the setters, and the
argument errors of the scan, connect and device-request functions (raised before anything is logged,
sent or changed)."""

import asyncio
import inspect
import logging

import pytest

from quelt_sdk import _quelt_sdk as sdk

SETTERS = ["set_adapter_state_callback", "set_device_discovered_callback", "set_scan_result_callback",
           "set_connection_state_callback", "set_received_data_callback", "set_battery_level_callback",
           "set_device_info_callback"]


@pytest.mark.parametrize("cls, fields", [
    (sdk.ScanResult, ["id", "name", "rssi", "is_in_pairing_mode", "battery_level"]),
    (sdk.BLEDeviceInfo, ["manufacturer", "model", "serial", "hardware", "firmware"]),
])
def test_record_classes_are_made_only_by_the_system(cls, fields):
    with pytest.raises(TypeError, match=f"cannot create 'builtins.{cls.__name__}' instances"):
        cls()
    assert cls.__module__ == "builtins" and cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("__")] == fields
    with pytest.raises(TypeError):
        cls.extra = 1  # immutable type


@pytest.mark.parametrize("name", SETTERS)
def test_setters_take_one_func_and_store_anything(name):
    setter = getattr(sdk, name)
    assert str(inspect.signature(setter)) == "(func)"
    assert setter(func=print) is None
    assert setter(42) is None  # not checked for being callable: each event then logs the call's TypeError
    assert setter(None) is None
    with pytest.raises(TypeError):
        setter()


def test_text_signatures():
    expected = {
        "init_adapter": "()", "ble_start_scan": "(with_uuids=None)", "ble_stop_scan": "()",
        "ble_connect": "(id)", "ble_disconnect": "(id)", "get_wifi_config": "(id)", "get_wifi_status": "(id)",
        "get_ble_device_info": "(id)", "set_ble_device_info": "(id, model, sn)",
        "set_wifi_config": "(id, enable, security, ssid, password)",
    }
    assert {name: str(inspect.signature(getattr(sdk, name))) for name in expected} == expected


def test_with_uuids_errors_raise_before_anything_is_logged(caplog):
    caplog.set_level(logging.DEBUG)
    cases = [
        ("0000180f-0000-1000-8000-00805f9b34fb", TypeError,
         "argument 'with_uuids': Can't extract `str` to `Vec`"),
        ({"0000180f-0000-1000-8000-00805f9b34fb"}, TypeError, "argument 'with_uuids': .*Sequence"),
        ([b"0000180f00001000800000805f9b34fb"], TypeError, "argument 'with_uuids': .*str"),
        (["0000180f-0000-1000-8000-00805f9b34fb", 7], TypeError, "argument 'with_uuids': .*str"),
        (["0000180f-0000-1000-8000-00805f9b34fb", "battery"], ValueError,
         "^argument 'with_uuids': invalid UUID: 'battery'$"),
        (["0000180f-0000-1000-8000-00805f9b34f"], ValueError, "invalid UUID: '0000180f-0000-1000-8000-00805f9b34f'"),
        (["{0000180f-0000-1000-8000-00805f9b34fb"], ValueError, "invalid UUID"),
        (["urn:uuid:0000180f00001000800000805f9b34fb"], ValueError, "invalid UUID"),
    ]
    for value, error, text in cases:
        with pytest.raises(error, match=text):
            sdk.ble_start_scan(value)
        with pytest.raises(error, match=text):
            sdk.ble_start_scan(with_uuids=value)
    assert [r for r in caplog.records if r.name.startswith("quelt_sdk.ble")] == []


def test_id_and_request_arguments_are_checked_at_call_time():
    async def main():
        cases = [
            (lambda: sdk.ble_connect(42), "argument 'id'"),
            (lambda: sdk.ble_disconnect(None), "argument 'id'"),
            (lambda: sdk.get_wifi_config(b"hci0"), "argument 'id'"),
            (lambda: sdk.get_wifi_status(1), "argument 'id'"),
            (lambda: sdk.get_ble_device_info(1), "argument 'id'"),
            (lambda: sdk.set_ble_device_info("x", 1, "sn"), "argument 'model'"),
            (lambda: sdk.set_ble_device_info("x", "m", None), "argument 'sn'"),
            (lambda: sdk.set_wifi_config("x", 1, sdk.WiFiSecurity.SECURITY_OPEN, "s", "p"), "argument 'enable'"),
            (lambda: sdk.set_wifi_config("x", True, 1, "s", "p"), "argument 'security'"),
            (lambda: sdk.set_wifi_config("x", True, sdk.WiFiSecurity.SECURITY_OPEN, 5, "p"), "argument 'ssid'"),
            (lambda: sdk.set_wifi_config("x", True, sdk.WiFiSecurity.SECURITY_OPEN, "s", 5),
             "argument 'password'"),
        ]
        for call, text in cases:
            with pytest.raises(TypeError, match=text):
                call()
    asyncio.run(main())


def test_awaitables_need_a_running_loop():
    for call in (sdk.init_adapter, lambda: sdk.ble_connect("hci0"), lambda: sdk.get_wifi_status("hci0")):
        with pytest.raises(RuntimeError):
            call()
