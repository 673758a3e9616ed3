"""BlueZ's side of the fake: the methods of org.bluez.Adapter1, Device1 and GattCharacteristic1, the
Properties interface and the object manager, with BlueZ's checks, orders of signals and error replies.

A mixin of fake_bluez.FakeBluez, which owns the state, the signals and the routing of messages. Each
handler gets the object, the message and the arguments, returns (signature, body) of its reply or an
awaitable of it, raises a DBusError for an error reply, and appends to `self._after_reply` what BlueZ
does only after answering.
"""

import asyncio

from dbus_fast import DBusError, Message, Variant

import bluez_errors as errors
from bluez_model import (ADAPTER1, CHARACTERISTIC1, DEVICE1, INTROSPECTABLE, OBJECT_MANAGER, PROPERTIES,
                         SERVICE1, Adapter, BusObject, Characteristic, Device)

# ATT: a value is at most 512 bytes; a write without response fits in one packet (MTU - 3).
MAX_ATTRIBUTE_VALUE = 512
ATT_HEADER = 3

_DISCOVERY_FILTER_TYPES = {"UUIDs": "as", "RSSI": "n", "Pathloss": "q", "Transport": "s",
                           "DuplicateData": "b", "Discoverable": "b", "Pattern": "s"}
_TRANSPORTS = ("auto", "bredr", "le")
_WRITABLE = {
    ADAPTER1: {"Powered": "b", "Alias": "s", "Discoverable": "b", "Pairable": "b",
               "DiscoverableTimeout": "u", "PairableTimeout": "u"},
    DEVICE1: {"Alias": "s", "Trusted": "b", "Blocked": "b"},
}
_VALUE_OPTION_TYPES = {"offset": "q", "type": "s", "mtu": "q", "device": "o", "link": "s",
                       "prepare-authorize": "b"}
_READ_FLAGS = ("read", "encrypt-read", "encrypt-authenticated-read", "secure-read")


def _uuid_text_valid(text: str) -> bool:
    parts = text.split("-")
    if len(parts) == 1:
        return len(text) in (4, 8) and all(c in "0123456789abcdefABCDEF" for c in text)
    return [len(p) for p in parts] == [8, 4, 4, 4, 12] and all(
        c in "0123456789abcdefABCDEF" for p in parts for c in p)


class BlueZMethods:
    """BlueZ's methods and the state changes they share with the control interface (mixin of FakeBluez)."""

    def _dispatch(self, msg: Message):
        if msg.path == "/" and msg.interface in (OBJECT_MANAGER, None) and msg.member == "GetManagedObjects":
            return self._get_managed_objects(msg)
        if msg.interface == INTROSPECTABLE and msg.member == "Introspect":
            return self._introspect(msg.path)
        obj = self.objects.get(msg.path)
        if obj is None:
            raise DBusError(errors.UNKNOWN_OBJECT, f"No such object path '{msg.path}'")
        if msg.interface == PROPERTIES:
            return self._properties_call(obj, msg)
        for (interface, member), (signature, handler) in self.METHODS.items():
            if member == msg.member and interface in obj.interfaces and msg.interface in (interface, None):
                if msg.signature != signature:
                    raise errors.bluez_error("InvalidArguments")
                return handler(self, obj, msg, *msg.body)
        raise DBusError(errors.UNKNOWN_METHOD, f'Method "{msg.member}" with signature "{msg.signature}" '
                                               f'on interface "{msg.interface}" doesn\'t exist')

    def _get_managed_objects(self, msg):
        # BlueZ's order is that of a hash table, not path order; a reversed order keeps clients honest.
        managed = {path: self.objects[path].managed() for path in sorted(self.objects, reverse=True)}
        return "a{oa{sa{sv}}}", [managed]

    def _introspect(self, path):
        prefix = "/" if path == "/" else path + "/"
        children = sorted({p[len(prefix):].split("/")[0] for p in self.objects if p.startswith(prefix)})
        obj = self.objects.get(path)
        interfaces = list(obj.managed()) if obj else [INTROSPECTABLE]
        if path == "/":
            interfaces.append(OBJECT_MANAGER)
        if obj is None and not children and path != "/":
            raise DBusError(errors.UNKNOWN_OBJECT, f"No such object path '{path}'")
        xml = "".join(f'<interface name="{name}"/>' for name in interfaces)
        xml += "".join(f'<node name="{child}"/>' for child in children)
        return "s", ['<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n'
                     '"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n'
                     f"<node>{xml}</node>"]

    def _properties_call(self, obj: BusObject, msg: Message):
        expected = {"Get": "ss", "GetAll": "s", "Set": "ssv"}.get(msg.member)
        if expected is None:
            raise DBusError(errors.UNKNOWN_METHOD, f'Method "{msg.member}" doesn\'t exist')
        if msg.signature != expected:
            raise DBusError(errors.INVALID_ARGS, "Invalid arguments in method call")
        interface = msg.body[0]
        properties = obj.managed().get(interface)
        if properties is None:
            raise DBusError(errors.INVALID_ARGS, f"No such interface '{interface}'")
        if msg.member == "GetAll":
            return "a{sv}", [properties]
        name = msg.body[1]
        if name not in properties:
            raise DBusError(errors.INVALID_ARGS, f"No such property '{name}'")
        if msg.member == "Get":
            return "v", [properties[name]]
        signature = _WRITABLE.get(interface, {}).get(name)
        if signature is None:
            raise DBusError(errors.PROPERTY_READ_ONLY, f"Property '{name}' is not writable")
        value: Variant = msg.body[2]
        if value.signature != signature:
            raise DBusError(errors.INVALID_ARGS, f"Invalid argument type: '{value.signature}'")
        if interface == ADAPTER1 and name == "Powered":
            self._set_powered(obj, value.value)
        else:
            self._change_if_needed(obj, interface, {name: value})
        return "", []

    # Adapter1

    def _adapter_set_discovery_filter(self, adapter: Adapter, msg, filter_):
        if not adapter.flag(ADAPTER1, "Powered"):
            raise errors.bluez_error("NotReady")
        for key, value in filter_.items():
            if _DISCOVERY_FILTER_TYPES.get(key) != value.signature:
                raise errors.bluez_error("InvalidArguments")
        if "Transport" in filter_ and filter_["Transport"].value not in _TRANSPORTS:
            raise errors.bluez_error("InvalidArguments")
        if "RSSI" in filter_ and "Pathloss" in filter_:
            raise errors.bluez_error("InvalidArguments")
        if not all(_uuid_text_valid(uuid) for uuid in filter_.get("UUIDs", Variant("as", [])).value):
            raise errors.bluez_error("InvalidArguments")
        if filter_:
            adapter.filters[msg.sender] = filter_
        else:
            adapter.filters.pop(msg.sender, None)
        return "", []

    def _adapter_start_discovery(self, adapter: Adapter, msg):
        if not adapter.flag(ADAPTER1, "Powered"):
            raise errors.bluez_error("NotReady")
        if msg.sender in adapter.discovering:
            raise errors.bluez_error("InProgress", "Operation already in progress")
        adapter.discovering.add(msg.sender)
        # BlueZ answers first and announces Discovering once the controller has started.
        self._after_reply.append(
            lambda: self._change_if_needed(adapter, ADAPTER1, {"Discovering": Variant("b", True)}))
        return "", []

    def _adapter_stop_discovery(self, adapter: Adapter, msg):
        if not adapter.flag(ADAPTER1, "Powered"):
            raise errors.bluez_error("NotReady")
        if msg.sender not in adapter.discovering:
            raise errors.bluez_error("Failed", "No discovery started")
        adapter.discovering.discard(msg.sender)
        if not adapter.discovering:
            self._after_reply.append(
                lambda: self._change_if_needed(adapter, ADAPTER1, {"Discovering": Variant("b", False)}))
        return "", []

    def _adapter_remove_device(self, adapter: Adapter, msg, path):
        device = self.devices.get(path)
        if device is None or device.adapter != adapter.path:
            raise errors.bluez_error("DoesNotExist")
        self._remove_device(device)
        return "", []

    def _adapter_get_discovery_filters(self, adapter: Adapter, msg):
        return "as", [list(_DISCOVERY_FILTER_TYPES)]

    # Device1

    def _device_connect(self, device: Device, msg):
        adapter = self.adapters[device.adapter]
        if not adapter.flag(ADAPTER1, "Powered"):
            raise errors.bluez_error("NotReady")
        if device.connecting is not None:
            raise errors.bluez_error("InProgress")
        if device.flag(DEVICE1, "Connected") and device.exported:
            return "", []
        self._change_if_needed(device, DEVICE1, {"Connected": Variant("b", True)})
        if device.resolve_delay <= 0:
            self._resolve(device)
            return "", []
        # Set before the task first runs, so that a Connect in the same batch of messages sees it.
        resolution = device.connecting = self._spawn(self._resolve_after(device))
        if device.reply_before_resolved:
            return "", []
        return self._await_resolution(resolution)

    async def _resolve_after(self, device: Device):
        try:
            await asyncio.sleep(device.resolve_delay)
            self._resolve(device)
        finally:
            # A Disconnect may already have let a newer Connect take the device's place.
            if device.connecting is asyncio.current_task():
                device.connecting = None

    async def _await_resolution(self, resolution: asyncio.Task):
        try:
            await asyncio.shield(resolution)
        except asyncio.CancelledError:
            if resolution.cancelled():  # a Disconnect or a dropped link ended the connection first
                raise errors.bluez_error("Failed", "Operation aborted") from None
            raise
        return "", []

    def _resolve(self, device: Device):
        """Exports the device's GATT database, adds its primary services to UUIDs and sets
        ServicesResolved, in BlueZ's order."""
        for obj in device.gatt_objects():
            if isinstance(obj, Characteristic):
                obj.notify_senders.clear()
                obj.interfaces[CHARACTERISTIC1]["Value"] = Variant("ay", b"")
                if obj.can_notify():
                    obj.interfaces[CHARACTERISTIC1]["Notifying"] = Variant("b", False)
            self._add_object(obj)
        device.exported = True
        current = device.interfaces[DEVICE1].get("UUIDs")
        uuids = set(current.value) if isinstance(current, Variant) and current.signature == "as" else set()
        uuids |= {service.uuid for service in device.services
                  if service.flag(SERVICE1, "Primary")}
        self._change_if_needed(device, DEVICE1, {"UUIDs": Variant("as", sorted(uuids))})
        self._change_if_needed(device, DEVICE1, {"ServicesResolved": Variant("b", True)})

    def _device_disconnect(self, device: Device, msg):
        if not device.flag(DEVICE1, "Connected"):
            raise errors.bluez_error("NotConnected")
        self._disconnect(device)
        return "", []

    def _disconnect(self, device: Device):
        """The link is gone (asked for, dropped by the device or by power off): one PropertiesChanged for
        ServicesResolved and Connected, then the GATT objects leave, characteristics first."""
        if device.connecting is not None:
            device.connecting.cancel()
            device.connecting = None
        self._change_if_needed(device, DEVICE1, {"ServicesResolved": Variant("b", False),
                                                 "Connected": Variant("b", False)})
        if device.exported:
            for obj in reversed(list(device.gatt_objects())):
                if isinstance(obj, Characteristic):
                    obj.notify_senders.clear()
                    self._subscription(obj.path).clear()
                self._remove_object(obj)
            device.exported = False

    # GattCharacteristic1

    def _value_options(self, options: dict) -> dict:
        for key, value in options.items():
            expected = _VALUE_OPTION_TYPES.get(key)
            if expected is not None and expected != value.signature:
                raise errors.bluez_error("InvalidArguments")
        return {key: value.value for key, value in options.items()}

    def _char_read_value(self, char: Characteristic, msg, options):
        offset = self._value_options(options).get("offset", 0)
        if not any(flag in char.flags for flag in _READ_FLAGS):
            raise errors.bluez_error("NotPermitted", "Read not permitted")
        if offset > len(char.device_value):
            raise errors.bluez_error("InvalidOffset")
        device = self.devices[char.path.rsplit("/", 2)[0]]
        if device.read_delay > 0:
            return self._read_after(char, device.read_delay, offset)
        return self._read_now(char, offset)

    def _read_now(self, char: Characteristic, offset: int):
        value = char.device_value[offset:]
        # BlueZ stores what it read in its cache and announces Value, read or notified alike.
        self._properties_changed(char, CHARACTERISTIC1, {"Value": Variant("ay", value)})
        return "ay", [value]

    async def _read_after(self, char: Characteristic, delay: float, offset: int):
        await asyncio.sleep(delay)
        if self.objects.get(char.path) is not char:  # the link ended while the device was answering
            raise errors.bluez_error("Failed", "Not connected")
        return self._read_now(char, offset)

    def _char_write_value(self, char: Characteristic, msg, value, options):
        kind = self._value_options(options).get("type")
        if kind not in (None, "request", "command", "reliable"):
            raise errors.bluez_error("InvalidArguments")
        if len(value) > MAX_ATTRIBUTE_VALUE:
            raise errors.bluez_error("InvalidValueLength")
        with_response = "write" in char.flags or "reliable-write" in char.flags
        without_response = "write-without-response" in char.flags
        if kind == "command" or (kind is None and without_response and not with_response):
            if not without_response:
                raise errors.bluez_error("NotSupported")
            device = self.devices[char.path.rsplit("/", 2)[0]]
            if len(value) > device.mtu - ATT_HEADER:
                raise errors.bluez_error("Failed", "Failed to initiate write")
            kind = "command"
        elif not with_response:
            raise errors.bluez_error("NotPermitted", "Write not permitted")
        else:
            kind = "request"
        # What the device does with a value it received (a firmware update, when one is armed).
        self._written(char, bytes(value), kind)
        return "", []

    def _char_start_notify(self, char: Characteristic, msg):
        if not char.can_notify():
            raise errors.bluez_error("NotSupported")
        if msg.sender not in char.notify_senders:
            char.notify_senders.add(msg.sender)
            self._change_if_needed(char, CHARACTERISTIC1, {"Notifying": Variant("b", True)})
        # Notifications queued for "when subscribed" leave after the reply, as a device starts sending
        # once its configuration descriptor is written.
        self._after_reply.append(self._subscription(char.path).set)
        return "", []

    def _char_stop_notify(self, char: Characteristic, msg):
        if msg.sender not in char.notify_senders:
            raise errors.bluez_error("Failed", "No notify session started")
        self._stop_notify_session(char, msg.sender)
        return "", []

    def _subscription(self, path: str) -> asyncio.Event:
        """Set while some client is subscribed to the characteristic at `path`; the same event for the
        path's whole life, so that a batch waiting for a subscriber survives an unsubscription."""
        return self._subscribed.setdefault(path, asyncio.Event())

    def _stop_notify_session(self, char: Characteristic, sender: str):
        char.notify_senders.discard(sender)
        if not char.notify_senders:
            self._subscription(char.path).clear()
            self._change_if_needed(char, CHARACTERISTIC1, {"Notifying": Variant("b", False)})

    METHODS = {
        (ADAPTER1, "SetDiscoveryFilter"): ("a{sv}", _adapter_set_discovery_filter),
        (ADAPTER1, "StartDiscovery"): ("", _adapter_start_discovery),
        (ADAPTER1, "StopDiscovery"): ("", _adapter_stop_discovery),
        (ADAPTER1, "RemoveDevice"): ("o", _adapter_remove_device),
        (ADAPTER1, "GetDiscoveryFilters"): ("", _adapter_get_discovery_filters),
        (DEVICE1, "Connect"): ("", _device_connect),
        (DEVICE1, "Disconnect"): ("", _device_disconnect),
        (CHARACTERISTIC1, "ReadValue"): ("a{sv}", _char_read_value),
        (CHARACTERISTIC1, "WriteValue"): ("aya{sv}", _char_write_value),
        (CHARACTERISTIC1, "StartNotify"): ("", _char_start_notify),
        (CHARACTERISTIC1, "StopNotify"): ("", _char_stop_notify),
    }

    # State changes that the control interface makes too.

    def _set_powered(self, adapter: Adapter, on: bool):
        if not on:
            for device in self.devices.values():
                if device.adapter == adapter.path and device.flag(DEVICE1, "Connected"):
                    self._disconnect(device)
            adapter.discovering.clear()
            self._change_if_needed(adapter, ADAPTER1, {"Discovering": Variant("b", False)})
        self._change_if_needed(adapter, ADAPTER1, {"Powered": Variant("b", on),
                                                   "PowerState": Variant("s", "on" if on else "off")})

    def _remove_device(self, device: Device):
        if device.flag(DEVICE1, "Connected"):
            self._disconnect(device)
        del self.devices[device.path]
        self._remove_object(device)
