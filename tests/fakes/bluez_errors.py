"""The error replies BlueZ sends, by name, with the text BlueZ puts in each.

The fake answers with these exactly, so that the SDK's handling of a refused call is exercised with what a
real stack would say (for instance "org.bluez.Error.InProgress" for a discovery this client already runs).
"""

from dbus_fast import DBusError

PREFIX = "org.bluez.Error."

# Name (after the prefix) -> BlueZ's default text. Failed and NotPermitted always carry a text of their own.
TEXTS = {
    "Failed": "Operation failed",
    "InProgress": "In Progress",
    "NotReady": "Resource Not Ready",
    "DoesNotExist": "Does Not Exist",
    "InvalidArguments": "Invalid arguments in method call",
    "NotSupported": "Operation is not supported",
    "NotPermitted": "Operation not permitted",
    "NotConnected": "Not Connected",
    "AlreadyConnected": "Already Connected",
    "AlreadyExists": "Already Exists",
    "NotAvailable": "Operation currently not available",
    "NotAuthorized": "Operation Not Authorized",
    "NoSuchAdapter": "No such adapter",
    "InvalidValueLength": "Invalid Length",
    "InvalidOffset": "Invalid offset",
    "AuthenticationFailed": "Authentication Failed",
    "ConnectionAttemptFailed": "Connection attempt failed",
}

# The standard D-Bus errors that BlueZ's object layer uses for unknown objects,
# interfaces and properties.
UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject"
UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod"
INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
PROPERTY_READ_ONLY = "org.freedesktop.DBus.Error.PropertyReadOnly"


def full_name(name: str) -> str:
    """"InProgress" or "org.bluez.Error.InProgress" -> "org.bluez.Error.InProgress"; any other
    well-formed error name (e.g. org.freedesktop.DBus.Error.NoReply) is kept as it is."""
    return name if "." in name else PREFIX + name


def default_text(name: str) -> str:
    short = name[len(PREFIX):] if name.startswith(PREFIX) else name
    return TEXTS.get(short, "Operation failed")


def bluez_error(name: str, text: str | None = None) -> DBusError:
    """The exception that the service turns into an error reply: BlueZ's name with its default text
    unless a text is given."""
    name = full_name(name)
    return DBusError(name, text if text else default_text(name))
