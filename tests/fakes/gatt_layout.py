"""Builders of GATT layouts for the fake BlueZ's AddDevice: services of characteristics, and the two
standard services a headset carries (Device Information, Battery).

A layout is a list of services (UUID, primary, characteristics); a characteristic is (UUID, flags, value),
with flags spelled as BlueZ spells them ("read", "write", "write-without-response", "notify", ...) and the
value the device answers a read with. UUIDs may be given in their 16-bit form ("2a29").
"""

DEVICE_INFORMATION_SERVICE = "180a"
BATTERY_SERVICE = "180f"
BATTERY_LEVEL = "2a19"

# Device Information Service characteristics by the name of the field they fill.
DEVICE_INFORMATION = {
    "manufacturer": "2a29",
    "model": "2a24",
    "serial": "2a25",
    "firmware": "2a26",
    "hardware": "2a27",
    "software": "2a28",
}


def _bytes(value) -> bytes:
    return value.encode() if isinstance(value, str) else bytes(value)


def characteristic(uuid: str, flags, value=b"") -> tuple:
    """A characteristic; `value` may be text (sent as UTF-8) or bytes (sent as they are)."""
    return (uuid, list(flags), _bytes(value))


def service(uuid: str, characteristics, primary: bool = True) -> tuple:
    return (uuid, primary, list(characteristics))


def device_information_service(**fields) -> tuple:
    """The Device Information Service with one readable characteristic per field given (manufacturer,
    model, serial, firmware, hardware, software). A field left out has no characteristic; bytes that are
    not UTF-8 are served as they are."""
    unknown = set(fields) - set(DEVICE_INFORMATION)
    if unknown:
        raise ValueError(f"no device information field {sorted(unknown)}")
    return service(DEVICE_INFORMATION_SERVICE, [
        characteristic(uuid, ["read"], fields[name]) for name, uuid in DEVICE_INFORMATION.items()
        if name in fields])


def battery_service(level: int = 100, notify: bool = True) -> tuple:
    """The Battery Service with its Battery Level characteristic (one byte, percent)."""
    flags = ["read", "notify"] if notify else ["read"]
    return service(BATTERY_SERVICE, [characteristic(BATTERY_LEVEL, flags, bytes([level]))])
