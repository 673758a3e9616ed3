"""The fake BlueZ's firmware update in BLE mode, driven by a plain D-Bus client playing the host: the whole
pull exchange as the device records it, and the device's checks catching a wrong start request or chunk
(the oracle of the SDK's BLE update tests must be able to say no)."""

import asyncio
import hashlib

import pytest
from dbus_fast import Message, MessageType, Variant
from dbus_fast.aio import MessageBus

from bluez_fixture import require_private_system_bus
from test_fake_bluez import DATA_NOTIFY, DATA_WRITE, headset_layout
from tools.headset_simulator import codec
from tools.headset_simulator.schema import pb

CHAR1 = "org.bluez.GattCharacteristic1"
CHUNK = 180
SIZE = 7 * CHUNK + 77       # not a multiple of the chunk size
WAIT_S = 10.0


def make_image(size=SIZE):
    return bytes((i * 31 + i // 256) & 0xFF for i in range(size))


class Host:
    """The host's side over the bus: frames written in 20-byte writes without response, answers read from
    the notifications of the data-notify characteristic."""

    def __init__(self, bus, write, notify):
        self.bus, self.write, self.notify = bus, write, notify
        self.parser = codec.FrameParser()
        self.notified: list[bytes] = []
        self.answers: asyncio.Queue = asyncio.Queue()
        bus.add_message_handler(self._on_message)

    def _on_message(self, msg):
        if (msg.message_type is MessageType.SIGNAL and msg.path == self.notify
                and msg.member == "PropertiesChanged" and "Value" in msg.body[1]):
            value = bytes(msg.body[1]["Value"].value)
            self.notified.append(value)
            for frame in self.parser.feed(value):
                self.answers.put_nowait(codec.decode_envelope(frame.source, frame.destination, frame.payload))

    async def call(self, path, interface, member, signature="", body=()):
        reply = await asyncio.wait_for(self.bus.call(Message(
            destination="org.bluez", path=path, interface=interface, member=member, signature=signature,
            body=list(body))), WAIT_S)
        assert reply.message_type is MessageType.METHOD_RETURN, reply.body
        return reply

    async def send(self, cfg):
        frame = codec.encode_envelope(pb.AppBle(msg_id=7, ota_cfg=cfg))
        for at in range(0, len(frame), 20):
            await self.call(self.write, CHAR1, "WriteValue", "aya{sv}",
                            [frame[at:at + 20], {"type": Variant("s", "command")}])

    async def next_answer(self):
        kind, message = await asyncio.wait_for(self.answers.get(), WAIT_S)
        assert kind == "BleApp" and message.HasField("ota_resp")
        return message.ota_resp


def start_request(image):
    return pb.OtaConfig(cmd=pb.OTA_START, file_size=len(image), file_md5=hashlib.md5(image).hexdigest(),
                        file_sha256=hashlib.sha256(image).hexdigest())


def chunk_at(image, offset):
    data = image[offset:offset + CHUNK]
    return pb.OtaConfig(ota_data=pb.OtaData(offset=offset, data=data, finished=offset + len(data) >= len(image)))


def run_host(fake, scenario, **arming):
    adapter = fake.add_adapter()
    device = fake.add_device(adapter, "AA:BB:CC:DD:EE:FF", gatt=headset_layout())
    write, notify = fake.char_path(device, DATA_WRITE), fake.char_path(device, DATA_NOTIFY)
    fake.expect_ota_image(write, notify, make_image(), **arming)

    async def main():
        bus = await MessageBus(bus_address=require_private_system_bus()).connect()
        try:
            await bus.call(Message(destination="org.freedesktop.DBus", path="/org/freedesktop/DBus",
                                   interface="org.freedesktop.DBus", member="AddMatch", signature="s",
                                   body=["type='signal',sender='org.bluez'"]))
            host = Host(bus, write, notify)
            await host.call(device, "org.bluez.Device1", "Connect")
            await host.call(notify, CHAR1, "StartNotify")
            await scenario(host)
            return host
        finally:
            bus.disconnect()
    host = asyncio.run(main())
    return host, fake.ota_report(write)


def test_a_whole_update_as_the_device_records_it(fake_bluez):
    image = make_image()

    async def scenario(host):
        await host.send(start_request(image))
        while True:
            answer = await host.next_answer()
            if answer.state == pb.DOWNLOADING:
                await host.send(chunk_at(image, answer.offset))
            elif answer.state == pb.DOWNLOAD_FINISHED:
                await host.send(pb.OtaConfig(cmd=pb.OTA_REBOOT))
            elif answer.state == pb.REBOOTED:
                return

    host, report = run_host(fake_bluez, scenario)
    assert report.problems == [] and report.phase == "rebooted" and report.assembled == image
    [start] = report.start_requests
    assert (start.file_size, start.file_md5, start.file_sha256) == (
        SIZE, hashlib.md5(image).hexdigest(), hashlib.sha256(image).hexdigest())
    assert [(c.offset, c.length, c.finished, c.wanted) for c in report.chunks] == \
        [(k * CHUNK, CHUNK, False, True) for k in range(7)] + [(7 * CHUNK, 77, True, True)]
    assert [(a.state, a.offset) for a in report.answers] == \
        [(pb.DOWNLOADING, k * CHUNK) for k in range(8)] + [(pb.DOWNLOAD_FINISHED, 0), (pb.REBOOTING, 0),
                                                           (pb.REBOOTED, 0)]
    assert {w.size <= 20 and w.kind == "command" for w in report.writes} == {True}
    # Answers arrive cut to the MTU, and every byte the device queued reached the host, in order.
    assert max(len(v) for v in host.notified) == 20 and b"".join(host.notified) == report.answer_bytes
    assert report.reboot_requests == 1 and report.other_frames == 0


@pytest.mark.parametrize("what, spoil, problem", [
    ("start", lambda cfg: setattr(cfg, "file_md5", cfg.file_md5.upper()), "start: file_md5 "),
    ("start", lambda cfg: setattr(cfg, "file_sha256", "0" * 64), "start: file_sha256 "),
    ("start", lambda cfg: setattr(cfg, "file_size", SIZE + 1), f"start: file_size {SIZE + 1}"),
    ("chunk", lambda cfg: setattr(cfg.ota_data, "finished", True), "chunk at 0: finished True"),
    ("chunk", lambda cfg: setattr(cfg.ota_data, "data", make_image()[:CHUNK + 1]),
     "chunk at 0: 181 bytes, expected 180"),
    ("chunk", lambda cfg: setattr(cfg.ota_data, "data", bytes(CHUNK)), "chunk at 0: bytes differ"),
])
def test_the_device_refuses_a_wrong_start_request_or_chunk(fake_bluez, what, spoil, problem):
    image = make_image()

    async def scenario(host):
        start = start_request(image)
        if what == "start":
            spoil(start)
        await host.send(start)
        if what == "chunk":
            assert (await host.next_answer()).offset == 0
            chunk = chunk_at(image, 0)
            spoil(chunk)
            await host.send(chunk)

    _, report = run_host(fake_bluez, scenario)
    assert [p for p in report.problems if p.startswith(problem)], report.problems
    # The device stops asking: nothing beyond the first request (none after a wrong start).
    assert report.phase == ("idle" if what == "start" else "downloading")
    assert report.assembled == bytes(SIZE)
