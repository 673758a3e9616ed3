"""The objects of the fake BlueZ: adapters, devices, GATT services and characteristics, as BlueZ lays them
out on the bus, with no bus code.

Each object keeps its D-Bus properties as Variants, exactly as they will be sent: a test may give any
property any type (to see that the SDK ignores a wrongly typed one), and the fake's own logic reads the
properties it depends on through `flag`, which falls back to a default when the stored type is not the
expected one.
"""

import asyncio
import re
from dataclasses import dataclass, field

from dbus_fast import Variant

ROOT = "/org/bluez"
ADAPTER1 = "org.bluez.Adapter1"
DEVICE1 = "org.bluez.Device1"
SERVICE1 = "org.bluez.GattService1"
CHARACTERISTIC1 = "org.bluez.GattCharacteristic1"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"

# BlueZ lists these two on every object it manages, with no properties.
_STANDARD_INTERFACES = {INTROSPECTABLE: {}, PROPERTIES: {}}
# The Generic Access and Generic Attribute services occupy the first handles of a device; BlueZ keeps
# them to itself, so the first exported service starts after them (service000c/char000d).
FIRST_EXPORTED_HANDLE = 0x000C
DEFAULT_ATT_MTU = 23
_ADDRESS = re.compile(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$")
_ADAPTER_NAME = re.compile(r"^[A-Za-z0-9_]{1,32}$")
_BASE_UUID_SUFFIX = "-0000-1000-8000-00805f9b34fb"
_HEX = re.compile(r"^[0-9a-fA-F]+$")


def full_uuid(uuid: str) -> str:
    """BlueZ reports every UUID as 128-bit lower-case text; 16- and 32-bit forms ("2a29") are expanded on
    the Bluetooth base UUID. Anything else is kept as given, lower-cased."""
    if _HEX.match(uuid) and len(uuid) in (4, 8):
        return f"{int(uuid, 16):08x}{_BASE_UUID_SUFFIX}"
    return uuid.lower()


def valid_adapter_name(name: str) -> bool:
    return bool(_ADAPTER_NAME.match(name))


def valid_address(address: str) -> bool:
    return bool(_ADDRESS.match(address))


@dataclass
class BusObject:
    """One object path with its interfaces and their properties (name -> Variant)."""
    path: str
    interfaces: dict = field(default_factory=dict)

    def managed(self) -> dict:
        """The object's entry in GetManagedObjects and InterfacesAdded."""
        return {**self.interfaces, **_STANDARD_INTERFACES}

    def flag(self, interface: str, name: str, default=False):
        """A property the fake's logic depends on, or `default` when it is absent or not a boolean."""
        value = self.interfaces.get(interface, {}).get(name)
        return value.value if isinstance(value, Variant) and value.signature == "b" else default

    def text(self, interface: str, name: str, default=""):
        value = self.interfaces.get(interface, {}).get(name)
        return value.value if isinstance(value, Variant) and value.signature in ("s", "o") else default


@dataclass
class Adapter(BusObject):
    # Sender -> the discovery filter it set (a{sv} with Variants); a sender is discovering when it is in
    # `discovering`. BlueZ keeps both per client and forgets them when the client leaves the bus.
    filters: dict = field(default_factory=dict)
    discovering: set = field(default_factory=set)


@dataclass
class Characteristic(BusObject):
    uuid: str = ""
    flags: tuple = ()
    # What the device answers a read with; Value (the property) is BlueZ's cache of the last value read or
    # notified.
    device_value: bytes = b""
    notify_senders: set = field(default_factory=set)

    def can_notify(self) -> bool:
        return "notify" in self.flags or "indicate" in self.flags


@dataclass
class Service(BusObject):
    uuid: str = ""
    characteristics: list = field(default_factory=list)


@dataclass
class Device(BusObject):
    adapter: str = ""
    # The GATT database of the device, exported while the device is connected and resolved.
    services: list = field(default_factory=list)
    exported: bool = False
    resolve_delay: float = 0.0
    reply_before_resolved: bool = False
    # Seconds the device takes to answer a read (a slow link); 0 answers at once.
    read_delay: float = 0.0
    mtu: int = DEFAULT_ATT_MTU
    # The pending Connect (its resolution task), so that a second Connect gets InProgress.
    connecting: asyncio.Task | None = None

    def gatt_objects(self):
        """Services and characteristics in export order: each service, then its characteristics."""
        for service in self.services:
            yield service
            yield from service.characteristics


def root_object() -> BusObject:
    """/org/bluez, which BlueZ lists with its manager interfaces; no adapter lives there."""
    return BusObject(ROOT, {"org.bluez.AgentManager1": {}, "org.bluez.ProfileManager1": {}})


def new_adapter(name: str, index: int, properties: dict) -> Adapter:
    path = f"{ROOT}/{name}"
    adapter1 = {
        "Address": Variant("s", f"00:1A:7D:DA:71:{index:02X}"),
        "AddressType": Variant("s", "public"),
        "Name": Variant("s", "test-host"),
        "Alias": Variant("s", "test-host"),
        "Class": Variant("u", 0x6C010C),
        "Powered": Variant("b", True),
        "PowerState": Variant("s", "on"),
        "Discoverable": Variant("b", False),
        "DiscoverableTimeout": Variant("u", 180),
        "Pairable": Variant("b", True),
        "PairableTimeout": Variant("u", 0),
        "Discovering": Variant("b", False),
        "UUIDs": Variant("as", []),
        "Roles": Variant("as", ["central", "peripheral"]),
    }
    adapter1.update(properties)
    return Adapter(path, {
        ADAPTER1: adapter1,
        "org.bluez.GattManager1": {},
        "org.bluez.LEAdvertisingManager1": {
            "ActiveInstances": Variant("y", 0),
            "SupportedInstances": Variant("y", 5),
            "SupportedIncludes": Variant("as", ["tx-power", "appearance", "local-name"]),
        },
    })


def device_path(adapter_path: str, address: str) -> str:
    return f"{adapter_path}/dev_{address.upper().replace(':', '_')}"


def new_device(adapter_path: str, address: str, properties: dict) -> Device:
    address = address.upper()
    device1 = {
        "Address": Variant("s", address),
        "AddressType": Variant("s", "public"),
        "Paired": Variant("b", False),
        "Bonded": Variant("b", False),
        "Trusted": Variant("b", False),
        "Blocked": Variant("b", False),
        "LegacyPairing": Variant("b", False),
        "Connected": Variant("b", False),
        "ServicesResolved": Variant("b", False),
        "UUIDs": Variant("as", []),
        "Adapter": Variant("o", adapter_path),
    }
    device1.update(properties)
    if "Alias" not in device1:
        # BlueZ's alias: the name when there is one, else the address with dashes.
        name = device1.get("Name")
        alias = name.value if isinstance(name, Variant) and name.signature == "s" else address.replace(":", "-")
        device1["Alias"] = Variant("s", alias)
    return Device(device_path(adapter_path, address), {DEVICE1: device1}, adapter=adapter_path)


def build_gatt(device: Device, layout) -> None:
    """Fills `device.services` from a layout (see control_api.LAYOUT_SIGNATURE), numbering the attribute
    handles as a GATT server does: a service declaration, then per characteristic its declaration and
    value, plus a configuration descriptor when it can notify."""
    handle = FIRST_EXPORTED_HANDLE
    device.services = []
    for service_uuid, primary, characteristics in layout:
        service_path = f"{device.path}/service{handle:04x}"
        service = Service(service_path, {SERVICE1: {
            "UUID": Variant("s", full_uuid(service_uuid)),
            "Device": Variant("o", device.path),
            "Primary": Variant("b", bool(primary)),
            "Includes": Variant("ao", []),
        }}, uuid=full_uuid(service_uuid))
        handle += 1
        for char_uuid, flags, value in characteristics:
            characteristic = Characteristic(f"{service_path}/char{handle:04x}", uuid=full_uuid(char_uuid),
                                            flags=tuple(flags), device_value=bytes(value))
            properties = {
                "UUID": Variant("s", characteristic.uuid),
                "Service": Variant("o", service_path),
                "Value": Variant("ay", b""),
                "Flags": Variant("as", list(flags)),
                "MTU": Variant("q", device.mtu),
            }
            if characteristic.can_notify():
                properties["Notifying"] = Variant("b", False)
            characteristic.interfaces = {CHARACTERISTIC1: properties}
            service.characteristics.append(characteristic)
            handle += 3 if characteristic.can_notify() else 2
        device.services.append(service)
