"""The five device requests over the fake BlueZ: the payload bytes each writes, 20-byte chunks, two requests
in flight arriving whole and in the order of their message ids, failures logged without raising, and a Wi-Fi
password that no record shows. Then what a process without an adapter does."""

import asyncio
import logging

import pytest

from ble_support import (DATA_WRITE, ble, call, headset_layout, init_adapter, messages,  # noqa: F401
                         peripheral_id, run)
from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import codec

CHUNK = 20
FRAME_OVERHEAD = codec.HEADER_LENGTH + codec.CRC_LENGTH


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def connected(ble):
    adapter = ble.add_adapter("hci0")
    device = ble.add_device(adapter, "AA:BB:CC:DD:EE:01", name="Headset", rssi=-50, gatt=headset_layout())
    run(init_adapter())
    pid = peripheral_id(device)
    call(sdk.ble_connect, pid)
    return device, pid


def written_chunks(ble, device):
    path = ble.char_path(device, DATA_WRITE)
    return [bytes(c.args[0]) for c in ble.calls("WriteValue") if c.path == path]


def frames_of(chunks):
    data = b"".join(chunks)
    frames = codec.parse_frames(data)
    assert sum(len(f.raw) for f in frames) == len(data), "bytes outside whole frames"
    return frames


# (request, arguments after the id, payload after the message id field; the bytes of the examples)
REQUESTS = [
    (sdk.get_wifi_config, (), "3a 02 08 01"),
    (sdk.get_wifi_status, (), "42 02 08 01"),
    (sdk.get_ble_device_info, (), "32 02 08 01"),
    (sdk.set_wifi_config, (False, sdk.WiFiSecurity.SECURITY_NONE, "", ""), "22 04 0a 00 12 00"),
    (sdk.set_wifi_config, (True, sdk.WiFiSecurity.SECURITY_OPEN, "ab", ""),
     "22 0c 0a 02 08 01 12 06 08 01 12 02 61 62"),
    (sdk.set_ble_device_info, ("M1", "S2"), "1a 08 0a 02 4d 31 12 02 53 32"),
]


def test_each_request_writes_its_payload_to_the_ble_module(ble):
    device, pid = connected(ble)
    ids = []
    for request, args, rest in REQUESTS:
        msg_id = call(request, pid, *args)
        ids.append(msg_id)
        frame = frames_of(written_chunks(ble, device))[-1]
        assert (frame.source, frame.destination) == (codec.APP, codec.BLE)
        assert frame.payload == b"\x08" + varint(msg_id) + bytes.fromhex(rest), request.__name__
    assert ids == list(range(ids[0], ids[0] + len(ids)))  # consecutive, each in its own frame


def test_frames_go_out_in_20_byte_chunks(ble):
    device, pid = connected(ble)
    base = call(sdk.get_wifi_status, pid)
    # Sizes reachable whatever the message id counter reached in earlier tests: an empty model would be left
    # out of the frame, so the model is never shorter than one byte, even behind a three-byte id.
    for frame_size in (45, 40, 41, 60):
        before = len(written_chunks(ble, device))
        # set_ble_device_info(model, ""): a frame of overhead + 5 + varint(id) + len(model) bytes.
        model_length = frame_size - FRAME_OVERHEAD - 5 - len(varint(base + 1))
        base = call(sdk.set_ble_device_info, pid, "m" * model_length, "")
        chunks = written_chunks(ble, device)[before:]
        assert [len(c) for c in chunks] == [CHUNK] * (frame_size // CHUNK) + (
            [frame_size % CHUNK] if frame_size % CHUNK else [])
        [frame] = frames_of(chunks)
        assert len(frame.raw) == frame_size


def test_overlapping_requests_arrive_whole_and_in_order(ble):
    device, pid = connected(ble)

    async def both():
        return await asyncio.gather(*[sdk.set_ble_device_info(pid, f"model-{n}" * 6, f"serial-{n}" * 4)
                                      for n in range(4)])
    ids = run(both())
    frames = frames_of(written_chunks(ble, device))
    got = [codec.decode_envelope(f.source, f.destination, f.payload)[1] for f in frames]
    assert [m.msg_id for m in got] == sorted(ids)
    assert sorted(m.device_info.model for m in got) == [f"model-{n}" * 6 for n in range(4)]


def test_failures_are_logged_and_the_id_still_returned(ble, caplog):
    caplog.set_level(logging.DEBUG)
    device, pid = connected(ble)
    other = "hci0/dev_00_11_22_33_44_55"
    msg_id = call(sdk.get_wifi_config, other)
    assert msg_id == call(sdk.get_wifi_status, "not a path//") - 1
    assert len(messages(caplog, "Write value process failed: ")) == 2
    ble.fail_next("WriteValue", "Failed", "Failed to initiate write")
    call(sdk.get_ble_device_info, pid)
    assert len(messages(caplog, "Write value process failed: ")) == 3


# Whatever message id a request takes, its payload must fit the frame's 16-bit length field. The limit is
# counted with the longest id (five bytes): a model of 65,521 characters makes 65,535 bytes.
@pytest.mark.parametrize("request_, args, refused", [
    (sdk.set_wifi_config, (True, sdk.WiFiSecurity.SECURITY_OPEN, "s" * 70_000, "pw"), True),
    (sdk.set_ble_device_info, ("m" * 65_522, ""), True),
    (sdk.set_ble_device_info, ("m" * 65_521, ""), False),
])
def test_a_request_too_long_for_a_frame_is_refused_at_the_call(ble, caplog, request_, args, refused):
    caplog.set_level(logging.DEBUG)
    ble.add_adapter("hci0")
    run(init_adapter())
    unknown = "hci0/dev_00_11_22_33_44_55"  # the write of an accepted request fails at once

    async def main():
        before = await sdk.get_wifi_status(unknown)
        if refused:
            with pytest.raises(ValueError, match="exceeds the frame limit of 65535 bytes"):
                request_(unknown, *args)
        else:
            assert await request_(unknown, *args) == before + 1
        return before, await sdk.get_wifi_status(unknown)
    before, after = run(main())
    assert after == before + (1 if refused else 2)  # a refused request takes no message id
    assert len(messages(caplog, "Write value process failed: ")) == (2 if refused else 3)


def test_no_record_shows_the_wifi_password(ble, caplog):
    caplog.set_level(1)
    device, pid = connected(ble)
    password = "Sesame-Pw-4711"
    call(sdk.set_wifi_config, pid, True, sdk.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "home", password)
    frame = frames_of(written_chunks(ble, device))[-1]
    assert password.encode() in frame.payload  # it was sent
    forms = [password, password.encode().hex(), ", ".join(str(b) for b in password.encode()),
             ", ".join(f"{b:02x}" for b in password.encode()), str(list(password.encode()))[1:-1]]
    texts = [r.getMessage() for r in caplog.records]
    assert any(t.startswith("encode_app_to_ble: ") and "home" in t for t in texts)
    assert [t for t in texts for form in forms if form in t] == []


NO_ADAPTER = """
    import asyncio, logging
    records = []
    class Keep(logging.Handler):
        def emit(self, record): records.append(record.getMessage())
    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(1)
    import sys
    sys.path.insert(0, {fakes!r})
    from fake_bluez_control import FakeBluezControl
    from quelt_sdk import _quelt_sdk as sdk
    fake = FakeBluezControl({address!r})
    states = []
    sdk.set_connection_state_callback(lambda i, s: states.append(s))

    async def main():
        assert await sdk.get_wifi_status("hci0/dev_00_00_00_00_00_01") >= 0
        assert await sdk.ble_connect("hci0/dev_00_00_00_00_00_01") == ()
        assert await sdk.init_adapter() == ()  # BlueZ has no adapter: nothing stored
    asyncio.run(main())
    assert sdk.ble_start_scan() is None
    assert sdk.ble_start_scan() is None  # the first left no flag set behind
    fake.add_adapter("hci0")
    async def init():
        return await sdk.init_adapter()
    asyncio.run(init())
    sdk.ble_start_scan()
    fake.wait_for_calls("StartDiscovery")
    sdk.ble_stop_scan()
    print(states)
    print(records.count("No central adapter available."),
          records.count("BLE adapter not initialized. Call ble_init_adapter() first."),
          "Central adapter initialized." in records)
"""


def test_a_process_without_an_adapter(fake_bluez, private_system_bus, fresh):
    from bluez_fixture import FAKES_DIR
    out = fresh(NO_ADAPTER.format(fakes=str(FAKES_DIR), address=private_system_bus)).stdout.splitlines()
    assert out == ["[]", "2 2 True"]
