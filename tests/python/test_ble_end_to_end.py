"""End to end over the fake BlueZ, in an interpreter of its own (the signal pipeline is process-wide): the
device streams EEG frames as notifications, the received-data callback feeds a MessageParser, and the EEG
callback receives the samples the device sent."""

from pathlib import Path

from bluez_fixture import FAKES_DIR

ROOT = Path(__file__).resolve().parents[2]

SCRIPT = """
    import asyncio, sys, threading, time
    sys.path[:0] = [{root!r}, {fakes!r}, {tests!r}]
    import numpy as np
    from ble_support import DATA_NOTIFY, headset_layout, peripheral_id
    from fake_bluez_control import FakeBluezControl
    from quelt_sdk import _quelt_sdk as sdk
    from tools.headset_simulator import frame_helper as fh

    fake = FakeBluezControl({address!r})
    adapter = fake.add_adapter("hci0")
    device = fake.add_device(adapter, "AA:BB:CC:DD:EE:01", name="Headset", gatt=headset_layout())
    pid = peripheral_id(device)
    parser = sdk.MessageParser("dev", sdk.MsgType.Quelt)
    senders, batches, done = [], [], threading.Event()

    def on_data(id_, data):
        senders.append(id_)
        parser.receive_data(data)

    def on_eeg(batch):
        batches.append(batch)
        if len(batches) == 2:
            done.set()

    sdk.set_cfg(20, 100, 250)
    sdk.set_received_data_callback(on_data)
    sdk.set_eeg_data_callback(on_eeg)

    async def connect():
        await sdk.init_adapter()
        await sdk.ble_connect(pid)
    asyncio.run(connect())

    rng = np.random.default_rng(15)
    counts = rng.integers(-(1 << 23), 1 << 23, size=(40, 32))
    stream = fh.eeg_config_frame(freq_code=1, gain_code=7) + b"".join(
        fh.eeg_frame(range(n, n + 10), counts=counts[n:n + 10], gain_code=7) for n in range(0, 40, 10))
    # Notifications as a link with a larger MTU would carry them: cut anywhere, frames spanning several.
    sizes = [244, 20, 100, 3, 180]
    pieces, at = [], 0
    while at < len(stream):
        size = sizes[len(pieces) % len(sizes)]
        pieces.append(stream[at:at + size])
        at += size
    fake.notify(fake.char_path(device, DATA_NOTIFY), pieces, interval=0.001)
    assert done.wait(20), len(batches)
    expected = fh.counts_to_microvolts(counts, 7).astype(float)
    for n, batch in enumerate(batches[:2]):
        assert batch["sequence_numbers"] == list(range(20 * n, 20 * n + 20))
        assert np.allclose(batch["channels"], expected[20 * n:20 * n + 20].ravel())
    assert set(senders) == {{pid}} and len(senders) == len(pieces)
    print("ok", len(pieces))
"""


def test_eeg_frames_notified_by_the_device_reach_the_eeg_callback(fake_bluez, private_system_bus, fresh):
    script = SCRIPT.format(root=str(ROOT), fakes=str(FAKES_DIR), tests=str(ROOT / "tests" / "python"),
                           address=private_system_bus)
    out = fresh(script).stdout.split()
    assert out[0] == "ok" and int(out[1]) > 10


EXIT_SCRIPT = """
    import asyncio, sys, time
    sys.path[:0] = [{fakes!r}, {tests!r}]
    from ble_support import DATA_NOTIFY, headset_layout, peripheral_id
    from fake_bluez_control import FakeBluezControl
    from quelt_sdk import _quelt_sdk as sdk

    fake = FakeBluezControl({address!r})
    adapter = fake.add_adapter("hci0")
    device = fake.add_device(adapter, "AA:BB:CC:DD:EE:01", name="Headset", gatt=headset_layout())
    got = []

    def busy(*args):
        got.append(args)
        sum(range(2000))  # long enough that the exit finds one running

    for setter in (sdk.set_received_data_callback, sdk.set_battery_level_callback,
                   sdk.set_connection_state_callback, sdk.set_adapter_state_callback):
        setter(busy)

    async def connect():
        await sdk.init_adapter()
        await sdk.ble_connect(peripheral_id(device))
    asyncio.run(connect())
    fake.notify(fake.char_path(device, DATA_NOTIFY), [bytes(100)] * 3000, interval=0.0005)
    deadline = time.monotonic() + 10
    while len(got) < 50 and time.monotonic() < deadline:
        time.sleep(0.001)
    sdk.ble_start_scan()
    print("exiting", len(got) >= 50)
"""


def test_the_interpreter_ends_cleanly_while_notifications_arrive(fake_bluez, private_system_bus, fresh):
    script = EXIT_SCRIPT.format(fakes=str(FAKES_DIR), tests=str(ROOT / "tests" / "python"),
                                address=private_system_bus)
    for _ in range(3):
        result = fresh(script)
        assert result.stdout.split() == ["exiting", "True"] and result.stderr == ""
        fake_bluez.reset()
