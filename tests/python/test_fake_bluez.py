"""The fake BlueZ seen from a plain D-Bus client (dbus-fast), as the SDK will see it: the objects it lists,
the signals it sends, its notifications, its forced errors and its record of calls."""

import asyncio
import contextlib

import pytest
from dbus_fast import Message, MessageType, Variant
from dbus_fast.aio import MessageBus

import gatt_layout
from bluez_fixture import require_private_system_bus
from fake_bluez_control import plain
from fake_bluez_runner import FakeBluezThread
from private_bus import NotPrivateBusError, PrivateBus, require_private_address

ADDRESS = "AA:BB:CC:DD:EE:FF"
DATA_SERVICE = "4de50001-a20c-ae01-bf63-0242ac130002"
DATA_NOTIFY = "4de50003-a20c-ae01-bf63-0242ac130002"
DATA_WRITE = "4de50002-a20c-ae01-bf63-0242ac130002"
SIGNAL_TIMEOUT_S = 10.0


def headset_layout():
    return [gatt_layout.service(DATA_SERVICE, [
                gatt_layout.characteristic(DATA_NOTIFY, ["notify"]),
                gatt_layout.characteristic(DATA_WRITE, ["write-without-response", "write"])]),
            gatt_layout.battery_service(level=80),
            gatt_layout.device_information_service(manufacturer="Maker", serial=b"\xffSN")]


class Client:
    """A D-Bus client of BlueZ on the private system bus, keeping every signal from org.bluez."""

    def __init__(self, bus: MessageBus):
        self.bus = bus
        self.signals: asyncio.Queue = asyncio.Queue()

    @classmethod
    @contextlib.asynccontextmanager
    async def connect(cls):
        bus = await MessageBus(bus_address=require_private_system_bus()).connect()
        client = cls(bus)
        bus.add_message_handler(client._on_message)
        await client.daemon("AddMatch", "s", ["type='signal',sender='org.bluez'"])
        try:
            yield client
        finally:
            bus.disconnect()

    def _on_message(self, msg):
        if msg.message_type is MessageType.SIGNAL and msg.member != "NameAcquired":
            self.signals.put_nowait(msg)

    async def daemon(self, member, signature, body):
        return await self.bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                           interface="org.freedesktop.DBus", member=member,
                                           signature=signature, body=body))

    async def call(self, path, interface, member, signature="", body=()):
        return await asyncio.wait_for(self.bus.call(Message(
            destination="org.bluez", path=path, interface=interface, member=member, signature=signature,
            body=list(body))), SIGNAL_TIMEOUT_S)

    async def next_signal(self):
        return await asyncio.wait_for(self.signals.get(), SIGNAL_TIMEOUT_S)

    async def signals_until(self, done):
        """Signals in arrival order, up to and including the first for which done(signal) holds."""
        seen = []
        while not seen or not done(seen[-1]):
            seen.append(await self.next_signal())
        return seen


def run(scenario):
    async def main():
        async with Client.connect() as client:
            return await scenario(client)
    return asyncio.run(main())


def describe(signal):
    """A signal as (path, member, interface or changed properties) for comparing sequences."""
    if signal.member == "PropertiesChanged":
        return signal.path, signal.member, plain(signal.body[1])
    return signal.body[0], signal.member, sorted(signal.body[1])


@pytest.mark.parametrize("address", [
    None, "", "unix:path=/run/dbus/system_bus_socket", "unix:path=/var/run/dbus/system_bus_socket",
    "unix:abstract=/tmp/dbus-test", "tcp:host=127.0.0.1,port=1234", "unix:path=/tmp/bus",
])
def test_addresses_other_than_a_private_bus_are_refused(address):
    with pytest.raises(NotPrivateBusError):
        require_private_address(address)


def test_the_test_process_points_at_the_private_bus(private_system_bus):
    assert require_private_system_bus() == private_system_bus


def test_managed_objects_list_adapters_devices_and_their_properties(fake_bluez):
    adapter = fake_bluez.add_adapter("hci0", address="00:11:22:33:44:55")
    device = fake_bluez.add_device(adapter, ADDRESS, name="Headset", rssi=-61, uuids=[DATA_SERVICE],
                                   manufacturer_data={0x4C48: b"\x57\x01"}, gatt=headset_layout())

    async def scenario(client):
        reply = await client.call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
        return reply.body[0]

    objects = run(scenario)
    assert adapter == "/org/bluez/hci0" and device == "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"
    # GATT objects appear only once the device is connected.
    assert sorted(objects) == ["/org/bluez", adapter, device]
    assert plain(objects[adapter]["org.bluez.Adapter1"])["Address"] == "00:11:22:33:44:55"
    assert plain(objects[adapter]["org.bluez.Adapter1"])["Powered"] is True
    device1 = objects[device]["org.bluez.Device1"]
    assert {name: device1[name].signature for name in ("Name", "RSSI", "UUIDs", "ManufacturerData")} == {
        "Name": "s", "RSSI": "n", "UUIDs": "as", "ManufacturerData": "a{qv}"}
    assert plain(device1)["Adapter"] == adapter and plain(device1)["Connected"] is False
    assert plain(device1["ManufacturerData"]) == {0x4C48: b"\x57\x01"}
    assert device1["ManufacturerData"].value[0x4C48].signature == "ay"


def test_advertising_sends_one_properties_changed_with_the_advertised_fields(fake_bluez):
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS)

    async def scenario(client):
        fake_bluez.advertise(device, rssi=-40, manufacturer_data={0x484C: b"\x10\x01"},
                             service_data={"fe59": b"\x01\x02"}, uuids=["0d740001-D26F-4dbb-95e8-a4f5c55c57a9"])
        return await client.next_signal()

    signal = run(scenario)
    assert (signal.path, signal.interface, signal.member) == (
        device, "org.freedesktop.DBus.Properties", "PropertiesChanged")
    interface, changed, invalidated = signal.body
    assert interface == "org.bluez.Device1" and invalidated == []
    assert {name: value.signature for name, value in changed.items()} == {
        "RSSI": "n", "ManufacturerData": "a{qv}", "ServiceData": "a{sv}", "UUIDs": "as"}
    assert plain(changed) == {
        "RSSI": -40, "ManufacturerData": {0x484C: b"\x10\x01"},
        "ServiceData": {"0000fe59-0000-1000-8000-00805f9b34fb": b"\x01\x02"},
        "UUIDs": ["0d740001-d26f-4dbb-95e8-a4f5c55c57a9"]}


def test_connect_then_notifications_arrive_as_value_changes(fake_bluez):
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS, gatt=headset_layout())
    notify = fake_bluez.char_path(device, DATA_NOTIFY)
    values = [bytes([n]) * (n + 1) for n in range(20)]

    async def scenario(client):
        await client.call(device, "org.bluez.Device1", "Connect")
        connect_signals = await client.signals_until(
            lambda s: s.member == "PropertiesChanged" and "ServicesResolved" in s.body[1])
        await client.call(notify, "org.bluez.GattCharacteristic1", "StartNotify")
        assert plain((await client.next_signal()).body[1]) == {"Notifying": True}
        fake_bluez.notify(notify, values, interval=0.001)
        received = [await client.next_signal() for _ in values]
        return connect_signals, received

    connect_signals, received = run(scenario)
    service = notify.rsplit("/", 1)[0]
    expected_gatt = [path for row in fake_bluez.gatt_paths(device) for path in (row.service_path, row.path)]
    # Connected first, then each service followed by its characteristics, then UUIDs, then resolved.
    assert [describe(s) for s in connect_signals] == (
        [(device, "PropertiesChanged", {"Connected": True})]
        + [(path, "InterfacesAdded", sorted(
            ["org.bluez.GattService1" if "/char" not in path else "org.bluez.GattCharacteristic1",
             "org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Properties"]))
           for path in dict.fromkeys(expected_gatt)]
        + [(device, "PropertiesChanged", {"UUIDs": sorted([
            DATA_SERVICE, "0000180f-0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb"])}),
           (device, "PropertiesChanged", {"ServicesResolved": True})])
    assert service.endswith("/service000c") and notify.endswith("/service000c/char000d")
    assert [(s.path, s.body[0], list(s.body[1]), s.body[2]) for s in received] == [
        (notify, "org.bluez.GattCharacteristic1", ["Value"], []) for _ in values]
    assert [s.body[1]["Value"].value for s in received] == values
    status = fake_bluez.wait_notified(notify)
    assert (status.queued, status.sent, status.dropped, status.pending) == (20, 20, 0, 0)
    assert len(fake_bluez.notify_send_times(notify)) == 20


def test_notifications_without_a_subscriber_are_dropped_or_held(fake_bluez):
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS, gatt=headset_layout())
    notify = fake_bluez.char_path(device, DATA_NOTIFY)

    async def scenario(client):
        await client.call(device, "org.bluez.Device1", "Connect")
        fake_bluez.notify(notify, [b"lost"])
        dropped = fake_bluez.wait_notified(notify)
        fake_bluez.notify(notify, [b"held"], when_subscribed=True)
        await client.call(notify, "org.bluez.GattCharacteristic1", "StartNotify")
        signals = await client.signals_until(lambda s: "Value" in s.body[1])
        return dropped, signals[-1]

    dropped, held = run(scenario)
    assert (dropped.sent, dropped.dropped) == (0, 1)
    assert held.body[1]["Value"].value == b"held"


def test_a_slow_device_answers_reads_late_and_fails_those_its_link_ends(fake_bluez):
    delay = 0.2
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS, gatt=headset_layout(), read_delay=delay)
    battery = fake_bluez.char_path(device, "2a19")

    async def read(client):
        return await client.call(battery, "org.bluez.GattCharacteristic1", "ReadValue", "a{sv}", [{}])

    async def scenario(client):
        await client.call(device, "org.bluez.Device1", "Connect")
        started = asyncio.get_running_loop().time()
        answered = await read(client)
        took = asyncio.get_running_loop().time() - started
        pending = asyncio.ensure_future(read(client))
        await asyncio.to_thread(fake_bluez.wait_for_calls, "ReadValue", 2)
        fake_bluez.drop_connection(device)
        return answered, took, await pending

    answered, took, failed = run(scenario)
    assert answered.body == [b"\x50"] and took >= delay
    assert (failed.error_name, failed.body) == ("org.bluez.Error.Failed", ["Not connected"])


@pytest.mark.parametrize("error, text, expected_name, expected_text", [
    ("InProgress", "", "org.bluez.Error.InProgress", "In Progress"),
    ("org.bluez.Error.Failed", "le-connection-abort-by-local", "org.bluez.Error.Failed",
     "le-connection-abort-by-local"),
    ("NotReady", "", "org.bluez.Error.NotReady", "Resource Not Ready"),
])
def test_a_forced_error_answers_the_next_call_only(fake_bluez, error, text, expected_name, expected_text):
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS)
    fake_bluez.fail_next("org.bluez.Device1.Connect", error, text, path=device)

    async def scenario(client):
        first = await client.call(device, "org.bluez.Device1", "Connect")
        second = await client.call(device, "org.bluez.Device1", "Connect")
        return first, second

    first, second = run(scenario)
    assert (first.message_type, first.error_name, first.body) == (MessageType.ERROR, expected_name,
                                                                   [expected_text])
    assert second.message_type is MessageType.METHOD_RETURN


def test_bluez_own_refusals(fake_bluez):
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS, gatt=headset_layout())
    write = fake_bluez.char_path(device, DATA_WRITE)

    async def scenario(client):
        adapter1 = (adapter, "org.bluez.Adapter1")
        answers = [await client.call(*adapter1, "StartDiscovery"), await client.call(*adapter1, "StartDiscovery")]
        await client.call(device, "org.bluez.Device1", "Connect")
        command = {"type": Variant("s", "command")}
        answers.append(await client.call(write, "org.bluez.GattCharacteristic1", "WriteValue", "aya{sv}",
                                         [bytes(21), command]))
        fake_bluez.set_powered(adapter, False)
        answers.append(await client.call(*adapter1, "StartDiscovery"))
        answers.append(await client.call(device, "org.bluez.Device1", "Disconnect"))
        return [(a.error_name, a.body[0]) if a.message_type is MessageType.ERROR else None for a in answers]

    assert run(scenario) == [
        None,
        ("org.bluez.Error.InProgress", "Operation already in progress"),
        ("org.bluez.Error.Failed", "Failed to initiate write"),  # 21 bytes do not fit an MTU of 23
        ("org.bluez.Error.NotReady", "Resource Not Ready"),
        ("org.bluez.Error.NotConnected", "Not Connected"),  # power off dropped the link
    ]


def test_the_call_list_holds_every_bluez_call_with_its_arguments(fake_bluez):
    adapter = fake_bluez.add_adapter()
    device = fake_bluez.add_device(adapter, ADDRESS, gatt=headset_layout())
    write = fake_bluez.char_path(device, DATA_WRITE)
    fake_bluez.fail_next("Disconnect", "Failed", "forced")

    async def scenario(client):
        uuids = ["4de50001-a20c-ae01-bf63-0242ac130002"]
        await client.call(adapter, "org.bluez.Adapter1", "SetDiscoveryFilter", "a{sv}", [
            {"UUIDs": Variant("as", uuids), "Transport": Variant("s", "le"), "DuplicateData": Variant("b", True)}])
        await client.call(device, "org.bluez.Device1", "Connect")
        for chunk in (bytes(range(20)), b"\x14\x15"):
            await client.call(write, "org.bluez.GattCharacteristic1", "WriteValue", "aya{sv}",
                              [chunk, {"type": Variant("s", "command")}])
        await client.call(device, "org.bluez.Device1", "Disconnect")
        return client.bus.unique_name

    sender = run(scenario)
    calls = fake_bluez.calls()
    assert [(c.sender, c.path, c.interface, c.member, c.args) for c in calls] == [
        (sender, adapter, "org.bluez.Adapter1", "SetDiscoveryFilter",
         ({"UUIDs": ["4de50001-a20c-ae01-bf63-0242ac130002"], "Transport": "le", "DuplicateData": True},)),
        (sender, device, "org.bluez.Device1", "Connect", ()),
        (sender, write, "org.bluez.GattCharacteristic1", "WriteValue", (bytes(range(20)), {"type": "command"})),
        (sender, write, "org.bluez.GattCharacteristic1", "WriteValue", (b"\x14\x15", {"type": "command"})),
        (sender, device, "org.bluez.Device1", "Disconnect", ()),  # recorded although it was made to fail
    ]
    assert [c.time for c in calls] == sorted(c.time for c in calls)
    assert fake_bluez.calls("WriteValue", clear=True)[1].args[0] == b"\x14\x15"
    assert fake_bluez.calls() == []


def test_restart_gives_bluez_a_new_owner_and_keeps_the_control_connection(fake_bluez, fake_bluez_service):
    before = fake_bluez_service.unique_name
    fake_bluez_service.restart()
    assert fake_bluez_service.unique_name != before
    assert fake_bluez.add_adapter("hci1") == "/org/bluez/hci1"


def test_the_fake_runs_on_a_thread_of_this_process_for_a_bench():
    with PrivateBus() as bus, FakeBluezThread(bus.address) as fake:
        adapter = fake.control.add_adapter("hci0")
        device = fake.control.add_device(adapter, ADDRESS, gatt=headset_layout())
        assert set(fake.fake.objects) == {"/org/bluez", adapter, device}
        assert fake.control.calls() == []
