"""The test's side of the fake BlueZ's control interface: blocking calls with Python values, over a
connection of its own to the private bus.

The connection runs on a thread of its own, so the calls can be made from any thread, from a plain test
and from inside an asyncio test alike (a call holds the caller for a round trip of a few milliseconds).
Every call is bounded; a refused call raises control_api.ControlError with the fake's reason.
"""

import asyncio
import threading
import time
from dataclasses import dataclass

from dbus_fast import Message, MessageType, Variant
from dbus_fast.aio import MessageBus

import control_api
from bluez_model import ADAPTER1, DEVICE1, full_uuid
from private_bus import require_private_address

BLUEZ_NAME = "org.bluez"
CONNECT_TIMEOUT_S = 10.0
CALL_TIMEOUT_S = 10.0
# Polling step of the waits for calls: short against the deadlines the tests give, long against a
# round trip.
POLL_INTERVAL_S = 0.010


@dataclass(frozen=True)
class Call:
    """One call BlueZ received, with its arguments as plain Python values (bytes for ay, dicts for a{sv})."""
    time: float
    sender: str
    path: str
    interface: str
    member: str
    args: tuple


@dataclass(frozen=True)
class GattPath:
    service_uuid: str
    uuid: str
    service_path: str
    path: str


@dataclass(frozen=True)
class NotifyStatus:
    queued: int
    sent: int
    dropped: int
    pending: int
    first_send: float | None
    last_send: float | None


@dataclass(frozen=True)
class OtaStartRequest:
    time: float
    file_size: int
    file_md5: str
    file_sha256: str
    problems: tuple


@dataclass(frozen=True)
class OtaChunk:
    time: float
    offset: int
    length: int
    finished: bool
    wanted: bool
    problems: tuple


@dataclass(frozen=True)
class OtaWrite:
    time: float
    size: int
    kind: str


@dataclass(frozen=True)
class OtaAnswer:
    time: float
    state: int
    offset: int


@dataclass(frozen=True)
class OtaReport:
    """What an armed firmware update saw and did (see ble_ota); times on the monotonic clock."""
    phase: str
    start_requests: list
    chunks: list
    writes: list
    answers: list
    answer_bytes: bytes
    reboot_requests: int
    other_frames: int
    problems: list
    assembled: bytes


def plain(value):
    """A D-Bus value with every Variant replaced by its content."""
    if isinstance(value, Variant):
        return plain(value.value)
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value


def manufacturer_data_variant(entries: dict) -> Variant:
    """{company id: bytes} as BlueZ's ManufacturerData."""
    return Variant("a{qv}", {company: Variant("ay", bytes(data)) for company, data in entries.items()})


def service_data_variant(entries: dict) -> Variant:
    """{service UUID: bytes} as BlueZ's ServiceData (UUIDs in BlueZ's 128-bit form)."""
    return Variant("a{sv}", {full_uuid(uuid): Variant("ay", bytes(data)) for uuid, data in entries.items()})


def advertisement(*, name=None, rssi=None, uuids=None, manufacturer_data=None, service_data=None,
                  tx_power=None):
    """Device1 properties of an advertisement; only the fields given are present."""
    properties = {}
    if name is not None:
        properties["Name"] = Variant("s", name)
    if rssi is not None:
        properties["RSSI"] = Variant("n", rssi)
    if uuids is not None:
        properties["UUIDs"] = Variant("as", [full_uuid(uuid) for uuid in uuids])
    if manufacturer_data is not None:
        properties["ManufacturerData"] = manufacturer_data_variant(manufacturer_data)
    if service_data is not None:
        properties["ServiceData"] = service_data_variant(service_data)
    if tx_power is not None:
        properties["TxPower"] = Variant("n", tx_power)
    return properties


class _BusThread:
    """One connection to the private bus, served by an asyncio loop on a daemon thread."""

    def __init__(self, address: str, name: str):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name=name, daemon=True)
        self._thread.start()
        self.bus = self.run(self._connect(require_private_address(address)), CONNECT_TIMEOUT_S)

    @staticmethod
    async def _connect(address):
        return await MessageBus(bus_address=address).connect()

    def run(self, coroutine, timeout: float):
        future = asyncio.run_coroutine_threadsafe(asyncio.wait_for(coroutine, timeout), self._loop)
        return future.result(timeout + 1.0)

    def close(self):
        if self._loop.is_closed():
            return
        if self.bus.connected:
            self._loop.call_soon_threadsafe(self.bus.disconnect)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(CONNECT_TIMEOUT_S)
        if not self._thread.is_alive():
            self._loop.close()


class FakeBluezControl:
    """Drives the fake BlueZ that owns org.bluez on the private bus at `address`. Survives a restart of the
    fake: calls go to whoever owns org.bluez at the time."""

    def __init__(self, address: str):
        self.address = require_private_address(address)
        self._connection = _BusThread(address, "fake-bluez-control")

    def close(self):
        self._connection.close()

    def _invoke(self, member: str, *args, timeout: float = CALL_TIMEOUT_S):
        signature, result_signature = control_api.METHODS[member]
        message = Message(destination=BLUEZ_NAME, path=control_api.PATH, interface=control_api.INTERFACE,
                          member=member, signature=signature, body=list(args))
        reply = self._connection.run(self._connection.bus.call(message), timeout)
        if reply.message_type is MessageType.ERROR:
            text = reply.body[0] if reply.body else ""
            raise control_api.ControlError(f"{member}: {reply.error_name}: {text}")
        return reply.body[0] if result_signature else None

    # ---- the world ----

    def reset(self):
        """Back to no adapters, no calls, no forced errors, no queued notifications."""
        self._invoke("Reset")

    def add_adapter(self, name: str = "hci0", *, address: str | None = None, alias: str | None = None,
                    powered: bool = True, properties: dict | None = None) -> str:
        """Adds /org/bluez/<name>; returns its path."""
        adapter = dict(properties or {})
        if address is not None:
            adapter["Address"] = Variant("s", address)
        if alias is not None:
            adapter["Alias"] = Variant("s", alias)
            adapter["Name"] = Variant("s", alias)
        adapter["Powered"] = Variant("b", powered)
        adapter["PowerState"] = Variant("s", "on" if powered else "off")
        return self._invoke("AddAdapter", name, adapter)

    def remove_adapter(self, adapter: str):
        self._invoke("RemoveAdapter", adapter)

    def set_powered(self, adapter: str, on: bool):
        """Powers the adapter off (connections drop, discovery ends) or on."""
        self._invoke("SetPowered", adapter, on)

    def add_device(self, adapter: str, address: str, *, gatt=(), properties: dict | None = None,
                   resolve_delay: float = 0.0, reply_before_resolved: bool = False, mtu: int | None = None,
                   read_delay: float = 0.0, **advertised) -> str:
        """Adds a device with a GATT layout (`gatt`, see gatt_layout) and advertised properties (the
        keywords of `advertisement`; `properties` adds any Device1 property as a Variant). Returns its
        path. `read_delay`: seconds the device takes to answer each ReadValue."""
        device = advertisement(**advertised)
        device.update(properties or {})
        options = {"ResolveDelay": Variant("d", float(resolve_delay)),
                   "ReplyBeforeResolved": Variant("b", reply_before_resolved)}
        if read_delay:
            options["ReadDelay"] = Variant("d", float(read_delay))
        if mtu is not None:
            options["MTU"] = Variant("q", mtu)
        return self._invoke("AddDevice", adapter, address, device, list(gatt), options)

    def remove_device(self, device: str):
        self._invoke("RemoveDevice", device)

    def gatt_paths(self, device: str) -> list[GattPath]:
        return [GattPath(*row) for row in self._invoke("GattPaths", device)]

    def char_path(self, device: str, uuid: str, service_uuid: str | None = None) -> str:
        """The path of the first characteristic with this UUID (in that service, when given)."""
        uuid = full_uuid(uuid)
        service_uuid = full_uuid(service_uuid) if service_uuid else None
        for row in self.gatt_paths(device):
            if row.uuid == uuid and service_uuid in (None, row.service_uuid):
                return row.path
        raise control_api.ControlError(f"{device} has no characteristic {uuid}")

    # ---- events ----

    def advertise(self, device: str, **advertised):
        """One PropertiesChanged on Device1 with the advertisement fields given (keywords of
        `advertisement`), as when BlueZ receives an advertising report."""
        self.set_properties(device, DEVICE1, advertisement(**advertised))

    def set_properties(self, path: str, interface: str, changed: dict, invalidated=()):
        """Stores properties (Variants of any type) and sends one PropertiesChanged with them and the
        invalidated names."""
        self._invoke("SetProperties", path, interface, changed, list(invalidated))

    def set_adapter_properties(self, adapter: str, **properties):
        self.set_properties(adapter, ADAPTER1, properties)

    def set_read_value(self, char: str, value: bytes):
        """What the device answers the next reads of the characteristic with."""
        self._invoke("SetReadValue", char, bytes(value))

    def notify(self, char: str, values, interval: float = 0.0, when_subscribed: bool = False) -> int:
        """Queues notifications, one every `interval` seconds (0: back to back). Values are sent while a
        client is subscribed (others are dropped and counted), or held until one subscribes when
        `when_subscribed`. Returns at once; wait_notified waits for the queue to drain."""
        return self._invoke("Notify", char, [bytes(value) for value in values], float(interval),
                            {"WhenSubscribed": Variant("b", when_subscribed)})

    def wait_notified(self, char: str, timeout: float = CALL_TIMEOUT_S) -> NotifyStatus:
        status = self._invoke("WaitNotified", char, float(timeout), timeout=timeout + CALL_TIMEOUT_S)
        status = plain(status)
        return NotifyStatus(status["Queued"], status["Sent"], status["Dropped"], status["Pending"],
                            status.get("FirstSend"), status.get("LastSend"))

    def notify_send_times(self, char: str) -> list[float]:
        """time.monotonic() of each notification sent on the characteristic, in order."""
        return self._invoke("NotifySendTimes", char)

    def drop_connection(self, device: str):
        """The device ends the link; BlueZ reports ServicesResolved and Connected false."""
        self._invoke("DropConnection", device)

    def fail_next(self, method: str, error: str, text: str = "", path: str = ""):
        """The next call of `method` ("Connect" or "org.bluez.Device1.Connect"; on `path` only when given)
        fails with BlueZ error `error` ("InProgress" or a full name), with BlueZ's text unless given."""
        self._invoke("FailNext", method, path, error, text)

    def send_signal(self, path: str, interface: str, member: str, signature: str, body):
        """Sends a signal from this connection, which does not own org.bluez: a client that trusts any
        sender would take it for BlueZ's."""
        message = Message.new_signal(path, interface, member, signature, list(body))

        async def send():  # the bus may only be used on its own loop
            await self._connection.bus.send(message)
        self._connection.run(send(), CALL_TIMEOUT_S)

    # ---- a firmware update in BLE mode ----

    def expect_ota_image(self, write_char: str, notify_char: str, image: bytes, *, answer_delay: float = 0.0,
                         reboot_delay: float | None = None, finish_by_offset: bool = False):
        """Arms the device of `write_char` for a firmware update of `image`: it takes the frames written to
        `write_char` and answers with notifications of `notify_char`, each answer `answer_delay` seconds
        after what it answers. Replaces an update armed before on the same characteristic."""
        options = {"AnswerDelay": Variant("d", float(answer_delay)),
                   "FinishByOffset": Variant("b", finish_by_offset)}
        if reboot_delay is not None:
            options["RebootDelay"] = Variant("d", float(reboot_delay))
        self._invoke("ExpectOtaImage", write_char, notify_char, bytes(image), options)

    def ota_report(self, write_char: str) -> OtaReport:
        report = plain(self._invoke("OtaReport", write_char))
        return OtaReport(
            phase=report["Phase"],
            start_requests=[OtaStartRequest(*row[:4], tuple(row[4])) for row in report["StartRequests"]],
            chunks=[OtaChunk(*row[:5], tuple(row[5])) for row in report["Chunks"]],
            writes=[OtaWrite(*row) for row in report["Writes"]],
            answers=[OtaAnswer(*row) for row in report["Answers"]],
            answer_bytes=bytes(report["AnswerBytes"]),
            reboot_requests=report["RebootRequests"],
            other_frames=report["OtherFrames"],
            problems=list(report["Problems"]),
            assembled=bytes(report["Assembled"]))

    # ---- what BlueZ received ----

    def calls(self, member: str | None = None, path: str | None = None, clear: bool = False) -> list[Call]:
        """Calls BlueZ received, oldest first, optionally only those of one member and path."""
        calls = [Call(time_, sender, path_, interface, member_, tuple(plain(args)))
                 for time_, sender, path_, interface, member_, args in self._invoke("Calls", clear)]
        return [call for call in calls
                if (member is None or call.member == member) and (path is None or call.path == path)]

    def wait_for_calls(self, member: str, count: int = 1, path: str | None = None,
                       timeout: float = CALL_TIMEOUT_S) -> list[Call]:
        """Waits until BlueZ has received at least `count` calls of `member` (on `path`); returns them.
        Raises TimeoutError with what arrived when the deadline passes."""
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls(member, path)
            if len(calls) >= count:
                return calls
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{len(calls)} of {count} {member} calls within {timeout} s: {calls}")
            time.sleep(POLL_INTERVAL_S)
