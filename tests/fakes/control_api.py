"""The fake BlueZ's control interface, as one table that the service and the client both read.

The control object lives on the fake's own bus connection (the one that owns org.bluez), at a path and
under an interface that BlueZ never uses, so a client of BlueZ cannot reach it by accident and its calls
never appear in the list of calls BlueZ received.
"""

PATH = "/test/fake"
INTERFACE = "test.fake.Control"
# Errors of the control interface itself (a bad argument from the test), never BlueZ's errors.
ERROR = "test.fake.Error.Failed"

# A GATT layout, as AddDevice takes it: services (UUID, primary, characteristics), each characteristic
# (UUID, flags as BlueZ spells them, the value the device answers a read with).
LAYOUT_SIGNATURE = "a(sba(sasay))"

# Member -> (argument signature, result signature). Each member is described where the service
# implements it (fake_bluez.FakeBluez, methods named control_<member>).
METHODS = {
    "Reset": ("", ""),
    "AddAdapter": ("sa{sv}", "o"),
    "RemoveAdapter": ("o", ""),
    "SetPowered": ("ob", ""),
    "AddDevice": ("osa{sv}" + LAYOUT_SIGNATURE + "a{sv}", "o"),
    "RemoveDevice": ("o", ""),
    "GattPaths": ("o", "a(ssoo)"),
    "SetProperties": ("osa{sv}as", ""),
    "SetReadValue": ("oay", ""),
    "Notify": ("oaayda{sv}", "u"),
    "WaitNotified": ("od", "a{sv}"),
    "NotifySendTimes": ("o", "ad"),
    "DropConnection": ("o", ""),
    "FailNext": ("ssss", ""),
    "Calls": ("b", "a(dssssav)"),
    "ExpectOtaImage": ("ooaya{sv}", ""),
    "OtaReport": ("o", "a{sv}"),
}


class ControlError(RuntimeError):
    """A control call the fake refused (unknown object, malformed argument); the text says why."""
