"""A fake BlueZ: owns org.bluez on a private bus and serves adapters, devices and GATT objects the way the
Bluetooth daemon does, so that the SDK's BLE road can be tested with no radio and no system bus.

What it serves, as BlueZ does:
- ObjectManager.GetManagedObjects on "/", InterfacesAdded and InterfacesRemoved as objects come and go;
- Properties Get, GetAll and Set, and PropertiesChanged for every change;
- org.bluez.Adapter1 (SetDiscoveryFilter, StartDiscovery, StopDiscovery, RemoveDevice, GetDiscoveryFilters),
  with discovery kept per client, forgotten when the client leaves the bus;
- org.bluez.Device1 (Connect, Disconnect): Connected, then the GATT objects, then ServicesResolved;
- org.bluez.GattService1 and org.bluez.GattCharacteristic1 (ReadValue, WriteValue, StartNotify,
  StopNotify) under paths like /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service000c/char000d, with
  notifications sent as PropertiesChanged on Value;
- BlueZ's error names and texts (bluez_errors).

A control interface (control_api) lets a test build the world and drive it: adapters, devices and their
GATT layouts, advertisements, power, notifications at a rate, dropped connections, forced errors, a
firmware update in BLE mode (ble_ota), and the list of calls received. Everything runs on one asyncio
loop, so no state needs a lock.

Run it as a process (`python fake_bluez.py --address unix:path=...`, see fake_bluez_runner) or, in a
process that wants it, as `FakeBluez(address)` on a loop of its own.
"""

import argparse
import asyncio
import contextlib
import inspect
import os
import signal
import sys
import time
import traceback
from collections import deque

from dbus_fast import DBusError, Message, MessageFlag, MessageType, NameFlag, RequestNameReply, Variant
from dbus_fast.aio import MessageBus
from dbus_fast.signature import SignatureTree

import bluez_errors as errors
import control_api
from bluez_methods import BlueZMethods
from bluez_model import (ADAPTER1, OBJECT_MANAGER, PROPERTIES, ROOT, Adapter, BusObject, Characteristic, Device,
                         root_object)
from control_service import ControlMethods, Failure, NotifyQueue
from private_bus import require_private_address

BLUEZ_NAME = "org.bluez"
BUS_DAEMON = "org.freedesktop.DBus"
CONNECT_TIMEOUT_S = 10.0
# The call list is for tests; a long bench must not grow it without end.
CALL_LOG_LIMIT = 100_000


def _arguments(msg: Message) -> list:
    """The body of a call as Variants, one per argument, so that a list of calls can travel as `av`."""
    types = SignatureTree(msg.signature).types if msg.signature else []
    return [Variant(t.signature, value) for t, value in zip(types, msg.body)]


class FakeBluez(BlueZMethods, ControlMethods):
    """The service. `start` connects to the private bus at `address` and takes org.bluez; `stop` leaves.
    All methods run on the loop that called `start`."""

    def __init__(self, address: str):
        self.address = require_private_address(address)
        self.bus: MessageBus | None = None
        self.objects: dict[str, BusObject] = {}
        self.adapters: dict[str, Adapter] = {}
        self.devices: dict[str, Device] = {}
        self._calls: deque = deque(maxlen=CALL_LOG_LIMIT)
        self._failures: list[Failure] = []
        self._notify: dict[str, NotifyQueue] = {}
        self._ota: dict = {}  # write characteristic path -> ble_ota.BleOtaTarget
        self._subscribed: dict[str, asyncio.Event] = {}
        self._tasks: set[asyncio.Task] = set()
        self._after_reply: list = []
        self._adapters_added = 0

    @property
    def unique_name(self) -> str:
        return self.bus.unique_name

    # ---- life cycle ----------------------------------------------------------------------------------

    async def start(self):
        # The address is always explicit: the environment's default would be the machine's system bus.
        self.bus = MessageBus(bus_address=require_private_address(self.address))
        await asyncio.wait_for(self.bus.connect(), CONNECT_TIMEOUT_S)
        self.bus.add_message_handler(self._on_message)
        reply = await asyncio.wait_for(self.bus.request_name(BLUEZ_NAME, NameFlag.DO_NOT_QUEUE),
                                       CONNECT_TIMEOUT_S)
        if reply is not RequestNameReply.PRIMARY_OWNER:
            self.bus.disconnect()
            raise RuntimeError(f"{BLUEZ_NAME} already has an owner on {self.address}")
        # BlueZ forgets a client's discovery and notification sessions when it leaves the bus.
        await self._call_daemon("AddMatch", "s", [
            f"type='signal',sender='{BUS_DAEMON}',interface='{BUS_DAEMON}',member='NameOwnerChanged'"])
        self._reset()
        return self

    async def stop(self):
        for task in list(self._tasks):
            task.cancel()
        if self.bus is not None and self.bus.connected:
            self.bus.disconnect()
            with contextlib.suppress(Exception):  # a bus that went away first ends with its error
                await asyncio.wait_for(self.bus.wait_for_disconnect(), CONNECT_TIMEOUT_S)

    async def _call_daemon(self, member, signature, body):
        reply = await asyncio.wait_for(self.bus.call(Message(
            destination=BUS_DAEMON, path="/org/freedesktop/DBus", interface=BUS_DAEMON, member=member,
            signature=signature, body=body)), CONNECT_TIMEOUT_S)
        if reply.message_type is MessageType.ERROR:
            raise DBusError(reply.error_name, str(reply.body))
        return reply.body

    def _spawn(self, coroutine):
        task = asyncio.get_running_loop().create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    # ---- signals -------------------------------------------------------------------------------------

    def _signal(self, path, interface, member, signature, body):
        self.bus.send(Message.new_signal(path, interface, member, signature, body))

    def _properties_changed(self, obj: BusObject, interface: str, changed: dict, invalidated=()):
        properties = obj.interfaces.setdefault(interface, {})
        properties.update(changed)
        for name in invalidated:
            properties.pop(name, None)
        self._signal(obj.path, PROPERTIES, "PropertiesChanged", "sa{sv}as",
                     [interface, changed, list(invalidated)])

    def _change_if_needed(self, obj: BusObject, interface: str, changed: dict):
        """Emits only what differs from the stored value, as BlueZ does for its own state."""
        current = obj.interfaces.get(interface, {})
        changed = {name: value for name, value in changed.items() if current.get(name) != value}
        if changed:
            self._properties_changed(obj, interface, changed)

    def _add_object(self, obj: BusObject):
        self.objects[obj.path] = obj
        self._signal("/", OBJECT_MANAGER, "InterfacesAdded", "oa{sa{sv}}", [obj.path, obj.managed()])

    def _remove_object(self, obj: BusObject):
        del self.objects[obj.path]
        self._signal("/", OBJECT_MANAGER, "InterfacesRemoved", "oas", [obj.path, list(obj.managed())])

    # ---- incoming messages ---------------------------------------------------------------------------

    def _on_message(self, msg: Message):
        if msg.message_type is MessageType.SIGNAL:
            if msg.member == "NameOwnerChanged" and msg.sender == BUS_DAEMON and msg.body[2] == "":
                self._client_left(msg.body[0])
            return None
        if msg.message_type is not MessageType.METHOD_CALL:
            return None  # replies to our own calls
        if msg.path == control_api.PATH:
            self._spawn(self._control_call(msg))
            return True
        if msg.interface == "org.freedesktop.DBus.Peer":
            return None  # the bus library answers Ping and GetMachineId
        self._record(msg)
        self._after_reply = []
        try:
            failure = self._take_failure(msg)
            if failure is not None:
                raise errors.bluez_error(failure.error, failure.text)
            result = self._dispatch(msg)
            if inspect.isawaitable(result):
                self._spawn(self._reply_later(msg, result))
                return True
            self._reply(msg, *result)
        except DBusError as error:
            self._reply_error(msg, error)
        except Exception as error:  # a fault of the fake: answer, and say it loudly
            traceback.print_exc()
            self._reply_error(msg, DBusError("org.freedesktop.DBus.Error.Failed",
                                             f"fake BlueZ fault: {type(error).__name__}: {error}"))
        for action in self._after_reply:
            action()
        self._after_reply = []
        return True

    def _reply(self, msg: Message, signature="", body=()):
        if not msg.flags & MessageFlag.NO_REPLY_EXPECTED:
            self.bus.send(Message.new_method_return(msg, signature, list(body)))

    def _reply_error(self, msg: Message, error: DBusError):
        if not msg.flags & MessageFlag.NO_REPLY_EXPECTED:
            self.bus.send(Message.new_error(msg, error.type, error.text))

    async def _reply_later(self, msg: Message, result):
        try:
            self._reply(msg, *(await result))
        except DBusError as error:
            self._reply_error(msg, error)

    def _record(self, msg: Message):
        self._calls.append((time.monotonic(), msg.sender or "", msg.path or "", msg.interface or "",
                            msg.member or "", _arguments(msg)))

    def _take_failure(self, msg: Message) -> Failure | None:
        for index, failure in enumerate(self._failures):
            if failure.matches(msg):
                return self._failures.pop(index)
        return None

    def _client_left(self, name: str):
        for adapter in self.adapters.values():
            adapter.filters.pop(name, None)
            if name in adapter.discovering:
                adapter.discovering.discard(name)
                if not adapter.discovering:
                    self._change_if_needed(adapter, ADAPTER1, {"Discovering": Variant("b", False)})
        for obj in list(self.objects.values()):
            if isinstance(obj, Characteristic) and name in obj.notify_senders:
                self._stop_notify_session(obj, name)

    def _reset(self):
        for queue in self._notify.values():
            if queue.task is not None:
                queue.task.cancel()
        for target in self._ota.values():
            target.stop()
        self._ota.clear()
        for adapter in list(self.adapters.values()):
            self._remove_adapter(adapter)
        if ROOT not in self.objects:
            self._add_object(root_object())
        self._calls.clear()
        self._failures.clear()
        self._notify.clear()
        self._subscribed.clear()
        self._adapters_added = 0

    def _remove_adapter(self, adapter: Adapter):
        for device in [d for d in self.devices.values() if d.adapter == adapter.path]:
            self._remove_device(device)
        del self.adapters[adapter.path]
        self._remove_object(adapter)

    # ---- the control interface -----------------------------------------------------------------------

    async def _control_call(self, msg: Message):
        try:
            signatures = control_api.METHODS.get(msg.member)
            if signatures is None or msg.interface not in (control_api.INTERFACE, None):
                raise control_api.ControlError(f"no control method {msg.member}")
            if msg.signature != signatures[0]:
                raise control_api.ControlError(
                    f"{msg.member} takes ({signatures[0]}), not ({msg.signature})")
            result = getattr(self, "control_" + msg.member)(*msg.body)
            if inspect.isawaitable(result):
                result = await result
            self._reply(msg, signatures[1], [] if signatures[1] == "" else [result])
        except control_api.ControlError as error:
            self._reply_error(msg, DBusError(control_api.ERROR, str(error)))
        except Exception as error:  # a fault of the fake: tell the test instead of leaving it waiting
            self._reply_error(msg, DBusError(control_api.ERROR, f"{type(error).__name__}: {error}"))


async def serve(address: str, ready=None):
    """Runs the service until SIGTERM, SIGINT, the end of standard input (the parent is gone) or the end
    of the bus. `ready` is called with the service once it owns org.bluez."""
    fake = await FakeBluez(address).start()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    stdin = sys.stdin.fileno()

    def on_stdin():
        if not os.read(stdin, 4096):
            loop.remove_reader(stdin)
            stop.set()
    loop.add_reader(stdin, on_stdin)
    if ready is not None:
        ready(fake)
    stopped = loop.create_task(stop.wait())
    # Shielded: cancelling a plain wait would cancel the bus library's own disconnect future.
    bus_gone = asyncio.ensure_future(asyncio.shield(fake.bus.wait_for_disconnect()))
    await asyncio.wait([stopped, bus_gone], return_when=asyncio.FIRST_COMPLETED)
    stopped.cancel()
    bus_gone.cancel()
    await fake.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description="A fake BlueZ on a private D-Bus daemon.")
    parser.add_argument("--address", required=True, help="unix:path=... of the private bus")
    args = parser.parse_args(argv)
    require_private_address(args.address)
    # One line on standard output tells the parent that org.bluez is ours.
    asyncio.run(serve(args.address, ready=lambda fake: print(f"ready {fake.unique_name}", flush=True)))


if __name__ == "__main__":
    main()

