"""The control interface of the fake BlueZ (control_api): building the world, driving events, forcing
errors, arming a firmware update in BLE mode (ble_ota) and reporting the calls received.

A mixin of fake_bluez.FakeBluez: each control_<Member> implements the member of control_api.METHODS of that
name, takes the call's arguments and returns the reply's value (or an awaitable of it); a refusal raises
control_api.ControlError.
"""

import asyncio
import time
from collections import deque
from dataclasses import dataclass, field

from dbus_fast import Message, Variant
from dbus_fast.validators import assert_interface_name_valid

import bluez_errors as errors
import control_api
from bluez_methods import ATT_HEADER
from bluez_model import (CHARACTERISTIC1, DEVICE1, Adapter, Characteristic, Device, build_gatt, new_adapter,
                         new_device, valid_adapter_name, valid_address)

# A batch of notifications sent back to back yields to the loop this often, so that method calls are
# still answered while a long batch runs.
NOTIFY_YIELD_EVERY = 64


@dataclass
class Failure:
    interface: str  # "" matches any interface
    member: str
    path: str  # "" matches any path
    error: str
    text: str

    def matches(self, msg: Message) -> bool:
        return (self.member == msg.member and (not self.interface or self.interface == msg.interface)
                and (not self.path or self.path == msg.path))


@dataclass
class NotifyQueue:
    """Notifications queued for one characteristic path, sent in order by one task."""
    jobs: deque = field(default_factory=deque)
    task: asyncio.Task | None = None
    queued: int = 0
    sent: int = 0
    dropped: int = 0
    send_times: list = field(default_factory=list)

    @property
    def pending(self) -> int:
        return self.queued - self.sent - self.dropped


class ControlMethods:
    """The control_<Member> methods (mixin of FakeBluez)."""

    def _control_object(self, path, kind, what):
        obj = {Adapter: self.adapters, Device: self.devices}[kind].get(path)
        if obj is None:
            raise control_api.ControlError(f"no {what} {path}")
        return obj

    def _layout_characteristic(self, path) -> Characteristic:
        """A characteristic of any device's GATT database, exported (connected) or not."""
        device = self.devices.get(path.rsplit("/", 2)[0])
        for obj in device.gatt_objects() if device else ():
            if obj.path == path and isinstance(obj, Characteristic):
                return obj
        raise control_api.ControlError(f"no characteristic {path}")

    def control_Reset(self):
        """Removes every adapter (and so every device), forgets calls, forced errors, queued
        notifications and armed firmware updates."""
        self._reset()

    def control_AddAdapter(self, name, properties):
        """Adds /org/bluez/<name>, powered unless Powered is given; properties override the defaults."""
        if not valid_adapter_name(name):
            raise control_api.ControlError(f"invalid adapter name {name!r}")
        if f"/org/bluez/{name}" in self.objects:
            raise control_api.ControlError(f"adapter {name} exists")
        adapter = new_adapter(name, self._adapters_added, properties)
        self._adapters_added += 1
        self.adapters[adapter.path] = adapter
        self._add_object(adapter)
        return adapter.path

    def control_RemoveAdapter(self, path):
        self._remove_adapter(self._control_object(path, Adapter, "adapter"))

    def control_SetPowered(self, path, on):
        """Powers an adapter off (its connections drop, its discovery ends) or on."""
        self._set_powered(self._control_object(path, Adapter, "adapter"), on)

    def control_AddDevice(self, adapter_path, address, properties, layout, options):
        """Adds a device under an adapter. Options: ResolveDelay (d, seconds between Connected and
        ServicesResolved; the Connect reply comes after ServicesResolved unless ReplyBeforeResolved (b)),
        MTU (q, the ATT MTU; 23 unless given), ReadDelay (d, seconds before a ReadValue is answered; a read
        whose link ends meanwhile fails)."""
        self._control_object(adapter_path, Adapter, "adapter")
        if not valid_address(address):
            raise control_api.ControlError(f"invalid address {address!r}")
        device = new_device(adapter_path, address, properties)
        if device.path in self.objects:
            raise control_api.ControlError(f"device {device.path} exists")
        known = {"ResolveDelay": "d", "ReplyBeforeResolved": "b", "MTU": "q", "ReadDelay": "d"}
        for key, value in options.items():
            if known.get(key) != value.signature:
                raise control_api.ControlError(f"unknown option {key} ({value.signature})")
        device.resolve_delay = options.get("ResolveDelay", Variant("d", 0.0)).value
        device.reply_before_resolved = options.get("ReplyBeforeResolved", Variant("b", False)).value
        device.mtu = options.get("MTU", Variant("q", device.mtu)).value
        device.read_delay = options.get("ReadDelay", Variant("d", 0.0)).value
        if device.read_delay < 0:
            raise control_api.ControlError("negative delay")
        build_gatt(device, layout)
        self.devices[device.path] = device
        self._add_object(device)
        return device.path

    def control_RemoveDevice(self, path):
        """The device is gone from BlueZ (as after Adapter1.RemoveDevice), disconnected first."""
        self._remove_device(self._control_object(path, Device, "device"))

    def control_GattPaths(self, path):
        """(service UUID, characteristic UUID, service path, characteristic path) of every characteristic
        of a device's GATT database, in path order, whether exported or not."""
        device = self._control_object(path, Device, "device")
        return [[service.uuid, char.uuid, service.path, char.path]
                for service in device.services for char in service.characteristics]

    def control_SetProperties(self, path, interface, changed, invalidated):
        """Stores the properties as given (any type) and sends one PropertiesChanged with them, whether they
        changed or not: an advertisement seen again is news to a scanner."""
        obj = self.objects.get(path)
        if obj is None or interface not in obj.interfaces:
            raise control_api.ControlError(f"no {interface} at {path} on the bus")
        self._properties_changed(obj, interface, changed, invalidated)

    def control_SetReadValue(self, path, value):
        """What the device answers the next reads of a characteristic with."""
        self._layout_characteristic(path).device_value = bytes(value)

    def control_Notify(self, path, values, interval, options):
        """Queues notifications of a characteristic: one every `interval` seconds (0: back to back), after
        whatever is queued already. A value is sent while some client is subscribed and dropped (counted)
        otherwise; option WhenSubscribed (b) holds the batch until a client subscribes."""
        self._layout_characteristic(path)
        if interval < 0:
            raise control_api.ControlError("negative interval")
        hold = options.get("WhenSubscribed", Variant("b", False))
        if hold.signature != "b":
            raise control_api.ControlError("WhenSubscribed takes a boolean")
        queue = self._notify.setdefault(path, NotifyQueue())
        queue.jobs.append(([bytes(v) for v in values], interval, hold.value))
        queue.queued += len(values)
        if queue.task is None or queue.task.done():
            queue.task = self._spawn(self._send_notifications(path, queue))
        return len(values)

    async def _send_notifications(self, path, queue: NotifyQueue):
        while queue.jobs:
            values, interval, hold = queue.jobs[0]
            if hold:
                await self._subscription(path).wait()
            start = time.monotonic()
            for index, value in enumerate(values):
                delay = start + index * interval - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
                elif index % NOTIFY_YIELD_EVERY == NOTIFY_YIELD_EVERY - 1:
                    await asyncio.sleep(0)
                char = self.objects.get(path)
                if isinstance(char, Characteristic) and char.notify_senders:
                    self._properties_changed(char, CHARACTERISTIC1, {"Value": Variant("ay", value)})
                    queue.send_times.append(time.monotonic())
                    queue.sent += 1
                else:
                    queue.dropped += 1
            queue.jobs.popleft()

    async def control_WaitNotified(self, path, timeout):
        """Waits (at most `timeout` seconds) until every queued notification of a characteristic has been
        sent or dropped; returns Queued, Sent, Dropped, Pending (u) and FirstSend, LastSend (d, monotonic
        clock, present once one was sent)."""
        self._layout_characteristic(path)
        queue = self._notify.get(path, NotifyQueue())
        if queue.task is not None:
            # asyncio.wait neither raises for a task cancelled by Reset nor cancels the task on time-out.
            await asyncio.wait({queue.task}, timeout=timeout)
        status = {"Queued": Variant("u", queue.queued), "Sent": Variant("u", queue.sent),
                  "Dropped": Variant("u", queue.dropped), "Pending": Variant("u", queue.pending)}
        if queue.send_times:
            status["FirstSend"] = Variant("d", queue.send_times[0])
            status["LastSend"] = Variant("d", queue.send_times[-1])
        return status

    def control_NotifySendTimes(self, path):
        """When each notification of a characteristic was sent (monotonic clock, the clock that
        time.monotonic reads in every process of this machine)."""
        self._layout_characteristic(path)
        return list(self._notify.get(path, NotifyQueue()).send_times)

    def control_DropConnection(self, path):
        """The device ends the link (out of range, switched off): BlueZ reports it as disconnected."""
        device = self._control_object(path, Device, "device")
        if not device.flag(DEVICE1, "Connected"):
            raise control_api.ControlError(f"{path} is not connected")
        self._disconnect(device)

    def control_FailNext(self, method, path, error, text):
        """The next call of `method` ("Connect" or "org.bluez.Device1.Connect"), on `path` or on any path
        when it is empty, fails with `error` ("InProgress" or a full error name) and `text` (BlueZ's own
        text for that error when empty). Each call adds one failure; they are used in order."""
        interface, _, member = method.rpartition(".")
        error = errors.full_name(error)
        try:
            assert_interface_name_valid(error)
        except Exception:
            raise control_api.ControlError(f"invalid error name {error!r}") from None
        self._failures.append(Failure(interface, member, path, error, text))

    def control_Calls(self, clear):
        """Every call of BlueZ's methods received so far, oldest first: (monotonic time, sender, path,
        interface, member, arguments). `clear` empties the list after reading it."""
        calls = [list(call) for call in self._calls]
        if clear:
            self._calls.clear()
        return calls

    def control_ExpectOtaImage(self, write_path, notify_path, image, options):
        """Arms a firmware update in BLE mode (ble_ota): values written to `write_path` are the host's frames,
        answers go out as notifications of `notify_path` (same device), cut to the device's MTU - 3. Options:
        AnswerDelay (d, seconds before each answer), RebootDelay (d, REBOOTING to REBOOTED), FinishByOffset
        (b, report the end as DOWNLOADING at the image size instead of DOWNLOAD_FINISHED). Arming again
        replaces the update (and drops its pending answers)."""
        write = self._layout_characteristic(write_path)
        notify = self._layout_characteristic(notify_path)
        device_path = write.path.rsplit("/", 2)[0]
        if notify.path.rsplit("/", 2)[0] != device_path or not notify.can_notify():
            raise control_api.ControlError(f"{notify_path} is no notifying characteristic of {device_path}")
        known = {"AnswerDelay": "d", "RebootDelay": "d", "FinishByOffset": "b"}
        for key, value in options.items():
            if known.get(key) != value.signature:
                raise control_api.ControlError(f"unknown option {key} ({value.signature})")
        # Imported on first use: the simulator's codec and schema cost a moment that other tests need not pay.
        import ble_ota
        settings = {"answer_delay_s": ("AnswerDelay", 0.0), "reboot_s": ("RebootDelay", ble_ota.DEFAULT_REBOOT_S),
                    "finish_by_offset": ("FinishByOffset", False)}
        keywords = {name: options[key].value if key in options else default
                    for name, (key, default) in settings.items()}
        if keywords["answer_delay_s"] < 0 or keywords["reboot_s"] < 0:
            raise control_api.ControlError("negative delay")
        previous = self._ota.pop(write.path, None)
        if previous is not None:
            previous.stop()
        self._ota[write.path] = ble_ota.BleOtaTarget(
            bytes(image), lambda pieces: self.control_Notify(notify.path, pieces, 0.0, {}), self._spawn,
            piece_size=self.devices[device_path].mtu - ATT_HEADER, **keywords)

    def control_OtaReport(self, write_path):
        """What the armed update saw and did: Phase (s), StartRequests (a(dussas): time, file_size, file_md5,
        file_sha256, problems), Chunks (a(duubbas): time, offset, length, finished, wanted, problems), Writes
        (a(dus): time, size, "command" or "request"), Answers (a(duu): time queued, state, offset),
        AnswerBytes (ay, every answer frame queued, in order), RebootRequests (u), OtherFrames (u, frames
        without ota_cfg), Problems (as, every failed check), Assembled (ay, the image as received)."""
        target = self._ota.get(write_path)
        if target is None:
            raise control_api.ControlError(f"no firmware update armed on {write_path}")
        return {
            "Phase": Variant("s", target.phase),
            "StartRequests": Variant("a(dussas)", [[r.time, r.file_size, r.file_md5, r.file_sha256,
                                                    list(r.problems)] for r in target.start_requests]),
            "Chunks": Variant("a(duubbas)", [[c.time, c.offset, c.length, c.finished, c.wanted, list(c.problems)]
                                             for c in target.chunks]),
            "Writes": Variant("a(dus)", [[w.time, w.size, w.kind] for w in target.writes]),
            "Answers": Variant("a(duu)", [[a.time, a.state, a.offset] for a in target.answers]),
            "AnswerBytes": Variant("ay", bytes(target.answer_bytes)),
            "RebootRequests": Variant("u", target.reboot_requests),
            "OtherFrames": Variant("u", target.other_frames),
            "Problems": Variant("as", target.all_problems()),
            "Assembled": Variant("ay", bytes(target.assembled)),
        }

    def _written(self, char: Characteristic, value: bytes, kind: str):
        """A value the host wrote to a characteristic reaches the device: an armed update takes it."""
        target = self._ota.get(char.path)
        if target is not None:
            target.on_write(value, kind)
