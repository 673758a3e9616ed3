"""Firmware updates over a QueltClient's TCP link against the headset simulator (MCU mode): the whole pull
exchange with the state texts and progress, the refusals before anything is sent, and every way an update can
end badly (ABORT, silence, a closed link, REBOOTED too early, a headset that never moves on) ending in "Error",
and a headset that starts the transfer again completing. Loopback only; every wait bounded; the update's time-outs shortened through the test
hooks."""

import asyncio
import hashlib
import logging
import re

import pytest

from quelt_sdk import _quelt_sdk as sdk
from dfu_support import Reports, image_file, unusable_image
from tcp_support import READ_JITTER_S, Records, parser, run, wait_for
from tools.headset_simulator.ota import DOWNLOADING

CHUNK = 512
SIZE = 5 * CHUNK + 123      # not a multiple of the chunk size
SHORT_S = 0.5               # the update's time-outs in tests of a silent headset


def make_image(size=SIZE):
    return bytes((i * 29 + i // 256) & 0xFF for i in range(size))


def test_whole_update_reports_states_in_order_and_delivers_the_image(tmp_path):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.finish_by_offset = True     # the headset reports the end by asking at the image size: progress 100 %
        await client.start_data_stream(parser())
        with Reports() as reports:
            assert await sdk.tcp_start_dfu(client, path) == ()
            assert await reports.ended() == "Completed"
        assert reports.states == ["Starting", "Transferring", "Rebooting", "Completed"]
        assert reports.progress[0] == (0.0, 0, SIZE)
        assert reports.progress[-1] == (100.0, SIZE, SIZE)
        assert [p[1] for p in reports.progress] == [0] + [k * CHUNK for k in range(6)] + [SIZE]
        assert [(k.offset, k.length, k.finished) for k in ota.wanted_chunks()] == \
            [(k * CHUNK, CHUNK, False) for k in range(5)] + [(5 * CHUNK, 123, True)]
        assert ota.problems == [] and ota.holds_image and bytes(ota.assembled) == image
        assert (ota.descriptor, ota.reboot_requests, ota.phase) == (image[:40], 1, "rebooted")

    run(scenario)


def test_download_finished_reboots_and_completes(tmp_path):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        await client.start_data_stream(parser())
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            assert await reports.ended() == "Completed"
        assert reports.states == ["Starting", "Transferring", "TransferFinished", "Rebooting", "Completed"]
        assert ota.holds_image and ota.reboot_requests == 1

    run(scenario)


@pytest.mark.parametrize("kind, error", [
    ("missing", "^DFU failed: OTA file does not exist: {path}$"),
    (1024, "^DFU failed: File size is too small$"),
    ("directory", "^DFU failed: Failed to open file: Is a directory$"),
    ("fifo", "^DFU failed: Failed to open file: Not a regular file$"),
    ("short", r"^DFU failed: Read only \d+ of 4096 bytes$"),
])
def test_an_unusable_image_is_refused_before_anything_is_sent(tmp_path, kind, error):
    image = make_image()
    good = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        await client.start_data_stream(parser())
        with unusable_image(tmp_path, kind, make_image) as path, Reports() as reports:
            with pytest.raises(RuntimeError, match=error.format(path=re.escape(path))):
                # At once: nothing about the file may wait (a FIFO's open would wait for a writer).
                await asyncio.wait_for(sdk.tcp_start_dfu(client, path), 5.0)
            await client.get_battery_level()    # written after anything the refused start could have sent
        assert reports.states == [] and ota.start_requests == 0
        # The refused start let the one-update guard go.
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, good)
            assert await reports.ended() == "Completed"
        assert ota.holds_image

    run(scenario)


def test_a_client_without_connection_is_refused(tmp_path):
    path = image_file(tmp_path, make_image())

    async def scenario(sim, client):
        with pytest.raises(RuntimeError, match="^DFU failed: No active connection$"):
            await sdk.tcp_start_dfu(client, path)

    run(scenario)


def test_arguments_are_checked_at_the_call():
    with pytest.raises(TypeError, match="QueltClient"):
        sdk.tcp_start_dfu(object(), "x.ota")


def test_one_update_at_a_time_and_the_guard_is_released_at_the_end(tmp_path, hooks):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.answer_delay_s = 0.05
        hooks.dfu_set_timeouts(client, 5.0, 5.0)
        await client.start_data_stream(parser())
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            with pytest.raises(RuntimeError, match="^DFU failed: DFU already in progress$"):
                await sdk.tcp_start_dfu(client, path)
            assert await reports.ended() == "Completed"
        assert ota.start_requests == 1
        # The first update has ended: a new one may start.
        ota2 = sim.expect_ota_image(image)
        with Reports() as again:
            await sdk.tcp_start_dfu(client, path)
            assert await again.ended() == "Completed"
        assert ota2.holds_image

    run(scenario)


@pytest.mark.parametrize("at, action, last_live_state", [
    (2 * CHUNK, "abort", "Transferring"),
    (2 * CHUNK, "silence", "Transferring"),
    ("rebooting", "silence", "TransferFinished"),
    (2 * CHUNK, "close", "Transferring"),
    (2 * CHUNK, "rebooted", "Transferring"),
    (2 * CHUNK, "babble", "Transferring"),      # answers that never move on are no sign of life
])
def test_every_bad_ending_ends_in_error(tmp_path, hooks, at, action, last_live_state):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.retry_s = 0.0
        ota.fault(at, action)
        hooks.dfu_set_timeouts(client, SHORT_S, SHORT_S)
        await client.start_data_stream(parser())
        with Records() as records, Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            assert await reports.ended(timeout=10.0) == "Error"
            await wait_for(lambda: records.matching("Failed to start TCP DFU: DFU 流程错误，状态: Error"), 5.0,
                           "the run's error record")
        assert reports.states[-2:] == [last_live_state, "Error"]
        assert "Completed" not in reports.states

    run(scenario)


def test_a_headset_that_starts_the_transfer_again_is_updated(tmp_path, hooks):
    """The headset asks for every chunk up to the last, then for offset 0 again and for the whole image once
    more, each request well within the silence time-out while the second pass takes longer than it."""
    image = make_image()
    path = image_file(tmp_path, image)
    answer_delay_s = 0.4 * SHORT_S

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.answer_delay_s = answer_delay_s
        ota.fault(5 * CHUNK, "restart")
        hooks.dfu_set_timeouts(client, SHORT_S, SHORT_S)
        await client.start_data_stream(parser())
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            assert await reports.ended() == "Completed"
        requests = [r for r in ota.requests if r.state == DOWNLOADING]
        assert [r.offset for r in requests] == [k * CHUNK for k in range(5)] + [k * CHUNK for k in range(6)]
        assert requests[-1].time - requests[5].time > SHORT_S
        assert ota.problems == [] and ota.holds_image
        assert hashlib.sha256(ota.assembled).digest() == hashlib.sha256(image).digest()

    run(scenario)


@pytest.mark.parametrize("at, one_pass", [
    (2 * CHUNK, [0, CHUNK]),                        # asks for 0 and 512 in turn
    ("finished", [k * CHUNK for k in range(6)]),    # starts again after every whole pass
], ids=["0-and-512-in-turn", "again-after-every-pass"])
def test_a_headset_that_never_moves_on_ends_in_error_after_three_starts_again(tmp_path, hooks, at, one_pass):
    """Each request comes well within the silence time-out; starting again counts as progress three times in an
    update, and no later request reaches further than the update already did."""
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.retry_s = 0.0
        ota.answer_delay_s = 0.4 * SHORT_S
        ota.fault(at, "restart-always")
        hooks.dfu_set_timeouts(client, SHORT_S, SHORT_S)
        await client.start_data_stream(parser())
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            assert await reports.ended(timeout=15.0) == "Error"
        assert reports.states[-2:] == ["Transferring", "Error"]
        requests = [r for r in ota.requests if r.state == DOWNLOADING]
        # The first pass and three started again were answered in full, and the headset went on asking.
        assert [r.offset for r in requests[:4 * len(one_pass)]] == 4 * one_pass
        assert len(requests) > 4 * len(one_pass)
        assert max(b.time - a.time for a, b in zip(requests, requests[1:])) < SHORT_S

    run(scenario)


@pytest.mark.parametrize("at, last_live_state", [(2 * CHUNK, "Transferring"), ("rebooting", "TransferFinished")])
def test_a_closed_link_ends_the_update_without_waiting_for_the_silence_time_out(tmp_path, at, last_live_state):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.retry_s = 0.0
        ota.fault(at, "close")
        await client.start_data_stream(parser())
        with Records() as records, Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            # The default time-outs (60 s, 120 s) stay: only the lost link can end the update this soon.
            assert await reports.ended(timeout=10.0) == "Error"
            assert records.matching(f"DFU 消息流已结束，状态: {last_live_state}")
        assert reports.states[-2:] == [last_live_state, "Error"]

    run(scenario)


def test_a_raising_callback_is_logged_and_the_update_completes(tmp_path):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        seen = []

        def raising(state):
            seen.append(state)
            raise ValueError("boom")

        await client.start_data_stream(parser())
        with Records() as records:
            sdk.set_dfu_state_py_callback(raising)
            try:
                await sdk.tcp_start_dfu(client, path)
                await wait_for(lambda: seen and seen[-1] == "Completed", 20.0, "Completed")
            finally:
                sdk.set_dfu_state_py_callback(None)
            assert records.matching("DFU state callback error: ", logging.ERROR)
        assert ota.holds_image

    run(scenario)


def test_callbacks_cleared_with_none_are_not_called(tmp_path):
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        called = []
        sdk.set_dfu_state_py_callback(called.append)
        sdk.set_dfu_progress_py_callback(lambda *a: called.append(a))
        sdk.set_dfu_state_py_callback(None)
        sdk.set_dfu_progress_py_callback(None)
        await client.start_data_stream(parser())
        await sdk.tcp_start_dfu(client, path)
        await wait_for(lambda: ota.phase == "rebooted", 20.0, "the headset's restart")
        assert called == [] and ota.holds_image

    run(scenario)


def test_an_eeg_stream_running_during_the_update_is_not_handled_twice(tmp_path):
    image = make_image(40 * CHUNK + 7)
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.answer_delay_s = 0.01     # the update spans many EEG frames
        seqs = []
        sdk.clear_eeg_buffer()
        sdk.set_eeg_data_callback(lambda batch: seqs.extend(batch["sequence_numbers"]))
        await client.start_stream(parser(), fs=sdk.EegSampleRate.SR_1000Hz, gain=sdk.EegSignalGain.GAIN_24)
        await wait_for(lambda: seqs, 10.0, "a first EEG batch")
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            assert await reports.ended() == "Completed"
        during = len(seqs)
        await wait_for(lambda: len(seqs) > during, 10.0, "a batch after the update")
        assert ota.holds_image
        # Every sample reached the callback once: a second handling of the same frames would repeat them.
        assert len(seqs) == len(set(seqs))
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))

    run(scenario, eeg_rate_hz=500)


@pytest.mark.parametrize("delay_s", [0.0, 0.7])
def test_a_repeated_request_is_answered_again_only_500_ms_after_the_last_send(tmp_path, delay_s):
    """The headset asks for an offset again right after its chunk (or later): a repeat within 500 ms of the
    send is not answered, so the headset's own retry (1 s) is what gets the chunk sent again."""
    image = make_image()
    path = image_file(tmp_path, image)

    async def scenario(sim, client):
        ota = sim.expect_ota_image(image)
        ota.repeat(CHUNK, times=1, delay_s=delay_s)
        await client.start_data_stream(parser())
        with Reports() as reports:
            await sdk.tcp_start_dfu(client, path)
            assert await reports.ended() == "Completed"
        times = [k.time for k in ota.chunks if k.offset == CHUNK]
        assert len(times) == 2
        assert times[1] - times[0] >= 0.5 - READ_JITTER_S
        assert ota.problems == [] and ota.holds_image

    run(scenario)
