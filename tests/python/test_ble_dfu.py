"""Firmware updates over BLE against the fake BlueZ (BLE mode): the whole update as the device sees it
(digests, 180-byte chunks in 20-byte writes without response, the image assembled) with the state texts and
progress, the received-data callback still served; cancelling the awaitable stops the writes and frees the
one-update guard; a second start while a BLE or a TCP update runs and an unusable image are refused before
anything is written; another headset's notifications are not taken for answers. Every wait bounded."""

import asyncio
import hashlib
import math

import pytest

from ble_support import (DATA_NOTIFY, DATA_WRITE, Recorder, ble, call, headset_layout, init_adapter,  # noqa: F401
                         peripheral_id, run, wait_until)
from dfu_support import TERMINAL, Reports, image_file, unusable_image
from quelt_sdk import _quelt_sdk as sdk
from tcp_support import parser, wait_for
from tcp_support import run as run_with_simulator
from tools.headset_simulator import codec
from tools.headset_simulator.schema import pb

CHUNK = 180
SIZE = 7 * CHUNK + 77       # not a multiple of the chunk size
WRITE_LIMIT = 20            # MTU 23 - 3: the most a write without response carries
# A chunk's frame: the chunk plus header, CRC, envelope and fields (well under 40 bytes).
CHUNK_FRAME_BOUND = CHUNK + 40
UPDATE_S = 30.0             # bound of a whole update on a loaded machine


def make_image(size=SIZE):
    return bytes((i * 37 + i // 256) & 0xFF for i in range(size))


class Headset:
    """A headset on the fake BlueZ, connected through the SDK, armed for an update of `image`."""

    def __init__(self, ble, image, address="AA:BB:CC:DD:EE:01", adapter=None, **arming):
        self.ble = ble
        self.adapter = adapter or ble.add_adapter("hci0")
        self.device = ble.add_device(self.adapter, address, name="Headset", gatt=headset_layout())
        self.pid = peripheral_id(self.device)
        self.write = ble.char_path(self.device, DATA_WRITE)
        self.notify = ble.char_path(self.device, DATA_NOTIFY)
        run(init_adapter())
        call(sdk.ble_connect, self.pid)
        self.arm(image, **arming)

    def arm(self, image, **arming):
        self.ble.expect_ota_image(self.write, self.notify, image, **arming)

    def report(self):
        return self.ble.ota_report(self.write)


async def sdk_update(pid, path):
    return await sdk.ble_start_dfu(pid, path)


@pytest.mark.parametrize("finish_by_offset, states, last_progress", [
    # The device reports the end with DOWNLOAD_FINISHED: no progress report follows the last chunk's.
    (False, ["Starting", "Transferring", "TransferFinished", "Rebooting", "Completed"],
     (7 * CHUNK / SIZE * 100, 7 * CHUNK, SIZE)),
    # The device asks for the offset at the image's end: progress reaches 100 %.
    (True, ["Starting", "Transferring", "Rebooting", "Completed"], (100.0, SIZE, SIZE)),
])
def test_whole_update_delivers_the_image_in_20_byte_writes(ble, tmp_path, finish_by_offset, states,
                                                           last_progress):
    image = make_image()
    path = image_file(tmp_path, image)
    headset = Headset(ble, image, finish_by_offset=finish_by_offset)
    received = Recorder()
    sdk.set_received_data_callback(received)
    with Reports() as reports:
        assert run(sdk_update(headset.pid, path), UPDATE_S) == ()
    report = headset.report()
    assert report.problems == [] and report.phase == "rebooted" and report.assembled == image
    [start] = report.start_requests
    assert (start.file_size, start.file_md5, start.file_sha256) == (
        SIZE, hashlib.md5(image).hexdigest(), hashlib.sha256(image).hexdigest())
    assert [(c.offset, c.length, c.finished, c.wanted) for c in report.chunks] == \
        [(k * CHUNK, CHUNK, False, True) for k in range(7)] + [(7 * CHUNK, 77, True, True)]
    # Every write is one without response that fits the MTU; the device joined them into whole frames in
    # order (a write out of place breaks a frame's CRC and shows in the problems).
    assert {(w.kind, w.size <= WRITE_LIMIT) for w in report.writes} == {("command", True)}
    assert sum(w.size == WRITE_LIMIT for w in report.writes) >= 7 * (CHUNK // WRITE_LIMIT)
    assert report.reboot_requests == 1
    assert reports.states == states
    assert reports.progress[0] == (0.0, 0, SIZE)
    assert [p[1] for p in reports.progress] == [0] + [k * CHUNK for k in range(8)] + ([SIZE] if finish_by_offset
                                                                                      else [])
    assert reports.progress[-1] == pytest.approx(last_progress, rel=1e-6)
    # The answers reached the received-data callback too, every byte, in order, from this peripheral.
    wait_until(lambda: b"".join(data for _, data in received.items) == report.answer_bytes, what=(
        "the answers at the received-data callback"))
    assert {pid for pid, _ in received.items} == {headset.pid}


def test_cancelling_the_update_stops_the_writes_and_frees_the_guard(ble, tmp_path):
    image = make_image(40 * CHUNK + 7)
    path = image_file(tmp_path, image)
    # Slow answers: the cancel lands while the device takes its time, long before the SDK could be asked
    # twice more even if the cancel took a while to reach the update.
    headset = Headset(ble, image, answer_delay=0.25)

    async def scenario():
        update = asyncio.ensure_future(sdk.ble_start_dfu(headset.pid, path))
        await wait_for(lambda: len(headset.report().chunks) >= 3, 10.0, "three chunks")
        update.cancel()
        with pytest.raises(asyncio.CancelledError):
            await update
        at_cancel = headset.report()
        # The device asks for the piece after the last chunk it got (a chunk in flight may still land);
        # the SDK must leave that request unanswered.
        await wait_for(lambda: asking_after_last_chunk(headset.report()), 10.0, "the device's next request")
        await asyncio.sleep(0.5)
        after = headset.report()
        assert asking_after_last_chunk(after)
        assert len(after.chunks) <= len(at_cancel.chunks) + 1
        assert len(after.writes) - len(at_cancel.writes) <= math.ceil(CHUNK_FRAME_BOUND / WRITE_LIMIT)
        assert after.problems == [] and after.reboot_requests == 0
        # The cancelled update let the guard go: a new one runs to its end.
        headset.arm(image)
        with Reports() as reports:
            assert await asyncio.wait_for(sdk.ble_start_dfu(headset.pid, path), UPDATE_S) == ()
        assert reports.states[-1] == "Completed"
        again = headset.report()
        assert again.problems == [] and again.phase == "rebooted" and again.assembled == image

    run(scenario(), UPDATE_S * 2)


def asking_after_last_chunk(report):
    return report.answers and report.chunks and report.answers[-1].time > report.chunks[-1].time


def test_a_second_start_while_one_runs_is_refused(ble, tmp_path):
    image = make_image()
    path = image_file(tmp_path, image)
    headset = Headset(ble, image, answer_delay=0.05)

    async def scenario():
        first = asyncio.ensure_future(sdk.ble_start_dfu(headset.pid, path))
        await wait_for(lambda: headset.report().start_requests, 10.0, "the first start request")
        with pytest.raises(RuntimeError, match="^BLE DFU failed: DFU already in progress$"):
            await sdk.ble_start_dfu(headset.pid, path)
        assert await asyncio.wait_for(first, UPDATE_S) == ()

    run(scenario(), UPDATE_S * 2)
    report = headset.report()
    assert len(report.start_requests) == 1 and report.problems == [] and report.assembled == image


@pytest.mark.parametrize("kind, error", [
    ("missing", "^Failed to load OTA file: Failed to open file: .+"),     # the system's reason follows
    (1024, "^Failed to load OTA file: File size is too small$"),
    ("directory", "^Failed to load OTA file: Failed to open file: Is a directory$"),
    ("fifo", "^Failed to load OTA file: Failed to open file: Not a regular file$"),
    ("short", r"^Failed to load OTA file: Read only \d+ of 4096 bytes$"),
])
def test_an_unusable_image_is_refused_before_anything_is_written(ble, tmp_path, kind, error):
    headset = Headset(ble, make_image())
    with unusable_image(tmp_path, kind, make_image) as path, Reports() as reports:
        with pytest.raises(RuntimeError, match=error):
            run(sdk_update(headset.pid, path), 5.0)
    assert reports.states == [] and ble.calls("WriteValue") == []
    # The refused start let the one-update guard go.
    assert run(sdk_update(headset.pid, image_file(tmp_path, make_image(), "good.ota")), UPDATE_S) == ()
    assert headset.report().phase == "rebooted"


def test_notifications_of_another_headset_do_not_reach_the_update(ble, tmp_path):
    """Only the updated peripheral's notifications are its answers: another headset that reports REBOOTED
    all along (it would end the update in Error) is not heard."""
    image = make_image()
    path = image_file(tmp_path, image)
    headset = Headset(ble, image, answer_delay=0.05)
    other = Headset(ble, image, address="AA:BB:CC:DD:EE:02", adapter=headset.adapter)
    rebooted = codec.encode_envelope(pb.BleApp(msg_id=1, ota_resp=pb.OtaConfigResp(state=pb.REBOOTED)))
    pieces = [rebooted[at:at + WRITE_LIMIT] for at in range(0, len(rebooted), WRITE_LIMIT)]

    async def scenario():
        update = asyncio.ensure_future(sdk.ble_start_dfu(headset.pid, path))
        await wait_for(lambda: headset.report().start_requests, 10.0, "the start request")
        ble.notify(other.notify, pieces * 50, interval=0.005)
        assert await asyncio.wait_for(update, UPDATE_S) == ()

    run(scenario(), UPDATE_S * 2)
    report = headset.report()
    assert report.problems == [] and report.assembled == image
    # The other headset's notifications did arrive while the update ran.
    sent = ble.notify_send_times(other.notify)
    assert sent and sent[0] < report.answers[-1].time


def test_a_ble_start_while_a_tcp_update_runs_is_refused(ble, tmp_path):
    """One update at a time in the process, whichever the links."""
    image = make_image()
    path = image_file(tmp_path, image)
    headset = Headset(ble, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.answer_delay_s = 0.05
        await client.start_data_stream(parser())
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            with pytest.raises(RuntimeError, match="^BLE DFU failed: DFU already in progress$"):
                await sdk.ble_start_dfu(headset.pid, path)
            await wait_for(lambda: reports.states and reports.states[-1] in TERMINAL, UPDATE_S, "the TCP update's end")
        assert reports.states[-1] == "Completed" and ota.holds_image

    run_with_simulator(scenario, timeout=UPDATE_S * 2)
    assert headset.report().writes == []


def test_a_dropped_link_ends_the_update_in_error_without_waiting_for_the_silence_time_out(ble, tmp_path):
    image = make_image(40 * CHUNK + 7)
    path = image_file(tmp_path, image)
    headset = Headset(ble, image, answer_delay=0.2)

    async def scenario():
        with Reports() as reports:
            update = asyncio.ensure_future(sdk.ble_start_dfu(headset.pid, path))
            await wait_for(lambda: len(headset.report().chunks) >= 2, 10.0, "two chunks")
            ble.drop_connection(headset.device)
            # The silence time-out (60 s) stays: only the lost link can end the update this soon.
            with pytest.raises(RuntimeError, match="^BLE DFU failed: DFU 流程错误，状态: Error$"):
                await asyncio.wait_for(update, 10.0)
        assert reports.states[-2:] == ["Transferring", "Error"]

    run(scenario(), UPDATE_S)
