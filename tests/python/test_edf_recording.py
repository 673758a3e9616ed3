"""EDF+ recording from Python: synthetic EEG frames fed through MessageParser.receive_data are
recorded and read back with pyedflib (an independent reader that rejects EDF+ violations);
the expected samples are the decoded values run through the recorder's high-pass, computed
here with scipy from the filter's definition."""

import asyncio
import logging
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pyedflib
import pytest
from scipy import signal as sps

import quelt_sdk as q
from tools.headset_simulator import HeadsetSimulator, frame_helper as fh

from conftest import HOOKS_DIR, ROOT
from tcp_support import Records, parser as tcp_parser, run as tcp_run, wait_for

RATE = 250
GAIN_CODE = 4
BITVALUE = 10000.0 / 65535.0
HEADER_BYTES = 256 * 34
RECORD_BYTES = 32 * 2 * RATE + 120
LABELS = [
    "EEG P8", "EEG P7", "EEG T8", "EEG T7", "EEG F8", "EEG F7", "EEG O2", "EEG O1",
    "EEG P4", "EEG P3", "EEG C4", "EEG C3", "EEG F4", "EEG F3", "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO", "EEG Pz", "EEG Cz", "EEG Fz",
]
NAME = re.compile(r"streaming_EEG_(\d{8}_\d{6})\.edf")


def highpass_coefficients(fs: float):
    """The recorder's section: second-order Butterworth high-pass at 0.16 Hz, as designed."""
    w = math.tan(0.5026548245743669 / fs)
    k = w * w
    t = (w + w) * 0.7071067811865475
    u = (k + t) + 1
    b0 = 1 / u
    a1 = ((1 - k) + (1 - k)) / u
    a2 = -((k - t) + 1) / u
    return [b0, -2 * b0, b0], [1.0, -a1, -a2]


def expected_physical(counts: np.ndarray) -> np.ndarray:
    """(samples, 32) counts -> (32, samples) values the file should hold."""
    microvolts = fh.counts_to_microvolts(counts, GAIN_CODE).astype(np.float64).T
    b, a = highpass_coefficients(RATE)
    return np.clip(sps.lfilter(b, a, microvolts, axis=1), -5000.0, 5000.0)


def synthetic_counts(samples: int, seed: int) -> np.ndarray:
    """EEG-like counts; channel 0 starts with a step far beyond the physical range."""
    rng = np.random.default_rng(seed)
    n = np.arange(samples)[:, None]
    c = np.arange(32)[None, :]
    microvolts = 40.0 * np.sin(2 * np.pi * (1.0 + 0.7 * c) * n / RATE) + rng.normal(0, 15, (samples, 32))
    microvolts[:, 0] += 7000.0
    microvolts[:, 31] += 200.0 * np.sign(np.sin(2 * np.pi * 0.5 * n[:, 0] / RATE))
    return fh.microvolts_to_counts(microvolts, GAIN_CODE)


def feed(parser, first_seq: int, counts: np.ndarray, stats, freq_code: int = 1) -> None:
    """Frames of ten samples stating the rate of freq_code (250 Hz by default) and GAIN_CODE."""
    for i in range(0, len(counts), 10):
        seqs = list(range(first_seq + i, first_seq + min(i + 10, len(counts))))
        parser.receive_data(fh.eeg_frame(seqs, counts=counts[i:i + 10], stats=list(stats[i:i + 10]),
                                          freq_code=freq_code, gain_code=GAIN_CODE))


def stop_if_running():
    if q.is_edf_recording():
        q.stop_edf_recording()


@pytest.fixture
def idle(tmp_path, monkeypatch):
    """A clean recording state, the current directory in tmp_path, default buffer lengths."""
    monkeypatch.chdir(tmp_path)
    stop_if_running()
    q.set_cfg(250, 100, 250)
    q.clear_eeg_buffer()
    parser = q.MessageParser("edf-test", q.MsgType.Quelt)
    parser.receive_data(fh.eeg_config_frame(freq_code=1, gain_code=GAIN_CODE))
    yield parser
    stop_if_running()
    q.set_cfg(250, 100, 250)
    q.clear_eeg_buffer()


def test_a_recording_reads_back_with_its_header_samples_and_annotations(idle):
    parser = idle
    before = time.strftime("%Y%m%d_%H%M%S")
    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "TestPatient")
    after = time.strftime("%Y%m%d_%H%M%S")
    assert Path(path).parent == Path("edf_recording")
    stamp = NAME.fullmatch(Path(path).name).group(1)
    assert before <= stamp <= after
    assert q.is_edf_recording()
    assert os.path.getsize(path) == 0

    samples = 3 * RATE + 125  # the last half second stays in the pipeline
    counts = synthetic_counts(samples, seed=7)
    stats = np.zeros(samples, dtype=np.int64)
    stats[300:350] = 5     # on at 1.2 s, off at 1.4 s
    stats[500:510] = 3     # 2.0 s: 3, then straight to 4
    stats[510:600] = 4     # off at 2.4 s
    assert q.add_edf_annotation(0.5, None, "stimulus_onset") is None
    feed(parser, 100_000, counts[:RATE], stats)
    q.add_edf_annotation(1, 2.5, "task_block")
    feed(parser, 100_000 + RATE, counts[RATE:2 * RATE], stats[RATE:])
    # An annotation reaches the file with the next record written after it.
    q.add_edf_annotation(2.75, 0.0, "last")
    feed(parser, 100_000 + 2 * RATE, counts[2 * RATE:], stats[2 * RATE:])
    assert q.stop_edf_recording() is None
    assert not q.is_edf_recording()

    raw = Path(path).read_bytes()
    assert len(raw) == HEADER_BYTES + 3 * RECORD_BYTES
    assert raw[8:88] == b"P001 M 01-JAN-1990 TestPatient X".ljust(80)
    assert raw[168:184] == b"01.01.8500.00.00"
    f = pyedflib.EdfReader(path)
    try:
        assert f.filetype == pyedflib.FILETYPE_EDFPLUS
        assert (f.getPatientCode(), f.getSex(), f.getPatientName()) == ("P001", "Male", "TestPatient")
        assert f.getStartdatetime().isoformat() == "1985-01-01T00:00:00"
        assert f.datarecords_in_file == 3
        assert f.getSignalLabels() == LABELS
        for c in range(32):
            h = f.getSignalHeader(c)
            assert (h["dimension"], h["prefilter"], h["transducer"]) == ("uV", "HP:0.16Hz", "Active dry electrode")
            assert (h["physical_max"], h["physical_min"], h["digital_max"], h["digital_min"]) == \
                (5000.0, -5000.0, 32767, -32768)
            assert f.getSampleFrequency(c) == RATE
        expected = expected_physical(counts[:3 * RATE])
        assert expected[0].min() == -5000.0 or expected[0].max() == 5000.0  # the limit is exercised
        for c in range(32):
            got = f.readSignal(c)
            assert np.max(np.abs(got - expected[c])) <= BITVALUE / 2 + 1e-6, c
        onsets, durations, texts = f.readAnnotations()
    finally:
        f.close()
    found = sorted(zip(np.round(onsets, 7), durations, texts))
    assert found == sorted([
        (0.5, -1.0, "stimulus_onset"), (1.0, 2.5, "task_block"), (2.75, 0.0, "last"),
        (1.2, -1.0, "trigger_on:0x5"), (1.4, -1.0, "trigger_off"),
        (2.0, -1.0, "trigger_on:0x3"), (2.04, -1.0, "trigger_on:0x4"), (2.4, -1.0, "trigger_off"),
    ])


def test_keyword_arguments_a_new_directory_and_a_clashing_second(idle):
    first = q.start_edf_recording(output_dir="out/a/b", code="c", sex="x", birthdate="1990-01-01",
                                  name="Zoë Ünal")
    assert Path(first).parent == Path("out/a/b")
    q.stop_edf_recording()
    second = q.start_edf_recording("out/a/b", "c", "F", "01-feb-1990", "")
    q.stop_edf_recording()
    # Two starts in the same second never share a file.
    assert second != first and Path(second).exists() and Path(first).exists()


def read_back(path):
    """(records in the header, the 32 signals, sorted (onset, duration, text) annotations) as pyedflib reads
    the file."""
    f = pyedflib.EdfReader(str(path))
    try:
        signals = np.array([f.readSignal(c) for c in range(32)])
        onsets, durations, texts = f.readAnnotations()
        return f.datarecords_in_file, signals, sorted(zip(np.round(onsets, 7), durations, texts))
    finally:
        f.close()


def annotations_in_file_order(path):
    """(onset, duration, text) of each annotation as pyedflib reads the file: in file order."""
    f = pyedflib.EdfReader(str(path))
    try:
        onsets, durations, texts = f.readAnnotations()
        return list(zip(np.round(onsets, 7), durations, texts))
    finally:
        f.close()


def assert_signals(signals, expected):
    assert signals.shape == expected.shape
    assert np.max(np.abs(signals - expected)) <= BITVALUE / 2 + 1e-6


def test_annotations_onsets_accept_ints_and_durations_accept_none(idle):
    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "TestPatient")
    assert q.add_edf_annotation(5, None, "x") is None
    assert q.add_edf_annotation(onset_seconds=1.5, duration_seconds=2, description="y") is None
    feed(idle, 200_000, synthetic_counts(RATE, seed=3), np.zeros(RATE, dtype=np.int64))  # the record carrying them
    q.stop_edf_recording()
    records, _, annotations = read_back(path)
    assert records == 1
    assert annotations == [(1.5, 2.0, "y"), (5.0, -1.0, "x")]


REFUSALS = [
    # (when, call, exception, message or pattern)
    ("idle", lambda: q.stop_edf_recording(), RuntimeError, "EDF recording is not running"),
    ("idle", lambda: q.add_edf_annotation(1.0, None, "x"), RuntimeError, "EDF recording is not active"),
    ("idle", lambda: q.add_edf_annotation(-1.0, None, "x"), RuntimeError, "EDF recording is not active"),
    ("idle", lambda: q.start_edf_recording("a\0b", "P", "M", "X", "N"), RuntimeError,
     "file name contained an unexpected NUL byte"),
    ("idle", lambda: q.start_edf_recording("a_file", "P", "M", "X", "N"), RuntimeError, os.strerror(20)),
    ("idle", lambda: q.start_edf_recording("/proc", "P", "M", "X", "N"), RuntimeError,
     re.compile(r"File not found: /proc/streaming_EEG_\d{8}_\d{6}\.edf: No such file or directory")),
    ("batch100", lambda: q.start_edf_recording(None, "P", "M", "X", "N"), RuntimeError,
     "Sample rate (250) must be a multiple of batch_size (100). Either change sample rate or call "
     "subscribe_eeg_data() with a compatible batch_size."),
    ("running", lambda: q.start_edf_recording(None, "P", "M", "X", "N"), RuntimeError,
     "EDF recording is already running"),
    ("running", lambda: q.add_edf_annotation(-1.0, None, "x"), RuntimeError,
     "Invalid file format: Annotation onset cannot be negative"),
    ("running", lambda: q.add_edf_annotation(1.0, -1.0, "x"), RuntimeError,
     "Invalid file format: Annotation duration cannot be negative"),
    ("running", lambda: q.add_edf_annotation(math.nan, None, "x"), RuntimeError,
     "Invalid file format: Annotation onset must be a finite number"),
    ("running", lambda: q.add_edf_annotation(-math.inf, None, "x"), RuntimeError,
     "Invalid file format: Annotation onset must be a finite number"),
    ("running", lambda: q.add_edf_annotation(1.0, math.inf, "x"), RuntimeError,
     "Invalid file format: Annotation duration must be a finite number"),
    ("running", lambda: q.add_edf_annotation(1.0, math.nan, "x"), RuntimeError,
     "Invalid file format: Annotation duration must be a finite number"),
    ("running", lambda: q.add_edf_annotation(1.0, None, ""), RuntimeError,
     "Invalid file format: Annotation description cannot be empty"),
    ("running", lambda: q.add_edf_annotation(1.0, None, "a" * 513), RuntimeError,
     "Invalid file format: Annotation description too long (max 512 characters)"),
    ("idle", lambda: q.start_edf_recording("P001", "M", "01-JAN-1990", "TestPatient"), TypeError,
     "start_edf_recording() missing 1 required positional argument: 'name'"),
    ("idle", lambda: q.start_edf_recording(1, "P", "M", "X", "N"), TypeError,
     "argument 'output_dir': 'int' object is not an instance of 'str'"),
    ("idle", lambda: q.start_edf_recording(None, "P", "M", "X", b"N"), TypeError,
     "argument 'name': 'bytes' object is not an instance of 'str'"),
    ("running", lambda: q.add_edf_annotation("1.0", None, "x"), TypeError,
     "argument 'onset_seconds': must be real number, not str"),
    ("idle", lambda: q.add_edf_annotation("1.0", None, "x"), TypeError,
     "argument 'onset_seconds': must be real number, not str"),
    ("idle", lambda: q.add_edf_annotation(1.0, "2", "x"), TypeError,
     "argument 'duration_seconds': must be real number, not str"),
    ("idle", lambda: q.add_edf_annotation(1.0, None), TypeError,
     "add_edf_annotation() missing 1 required positional argument: 'description'"),
]


@pytest.mark.parametrize("when, call, error, message", REFUSALS)
def test_refusals(idle, when, call, error, message):
    Path("a_file").write_text("")
    if when == "running":
        q.start_edf_recording(None, "P", "M", "X", "N")
    if when == "batch100":
        q.set_cfg(100, 100, 250)
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(caught.value)), str(caught.value)
    else:
        assert str(caught.value) == message
    assert q.is_edf_recording() == (when == "running")
    if when != "running":
        assert not Path("edf_recording").exists() or not any(Path("edf_recording").iterdir())


def test_a_batch_length_of_zero_counts_as_one(idle):
    q.set_cfg(0, 100, 250)
    path = q.start_edf_recording(None, "P", "M", "X", "N")
    counts = synthetic_counts(2 * RATE, seed=11)
    feed(idle, 300_000, counts, np.zeros(2 * RATE, dtype=np.int64))
    q.stop_edf_recording()
    # Batches of one sample: every sample fed reaches the file, none waits in the pipeline.
    records, signals, _ = read_back(path)
    assert records == 2
    assert_signals(signals, expected_physical(counts))


def test_a_sample_that_does_not_decode_is_written_as_0_before_the_high_pass(idle):
    samples = 2 * RATE
    counts = synthetic_counts(samples, seed=9)
    gap = range(300, 320)  # two frames whose payloads are too short to decode
    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
    for i in range(0, samples, 10):
        seqs = list(range(500_000 + i, 500_000 + i + 10))
        if i in gap:
            idle.receive_data(fh.eeg_frame(seqs, payloads=[b"\x01\x02\x03"] * 10, gain_code=GAIN_CODE))
        else:
            idle.receive_data(fh.eeg_frame(seqs, counts=counts[i:i + 10], gain_code=GAIN_CODE))
    q.stop_edf_recording()
    records, signals, _ = read_back(path)
    assert records == 2
    microvolts = fh.counts_to_microvolts(counts, GAIN_CODE).astype(np.float64).T
    microvolts[:, gap.start:gap.stop] = 0.0
    b, a = highpass_coefficients(RATE)
    assert_signals(signals, np.clip(sps.lfilter(b, a, microvolts, axis=1), -5000.0, 5000.0))
    # After the high-pass the gap is no flat 0 but a dip to about minus the signal's level:
    # channel 0 stands at about +7,000 uV, so its gap reads the physical minimum.
    assert np.all(signals[0, gap] <= -5000.0 + BITVALUE)
    assert np.all(signals[0, gap.start - 5:gap.start] > -1000.0)


def wait_for_records(path, count):
    deadline = time.monotonic() + 20
    while os.path.getsize(path) < HEADER_BYTES + count * RECORD_BYTES:
        assert time.monotonic() < deadline, f"fewer than {count} records written"
        time.sleep(0.005)


@pytest.mark.parametrize("annotations", [
    # The README's example: onsets beyond the time recorded, then the stop.
    [(5.5, None, "stimulus_onset"), (10.0, 2.5, "task_block")],
    # At the stop, 0.5 s and 0.9 s before it: in the last second, which never becomes a record.
    [(2.9, None, "at the stop"), (2.4, None, "0.5 s before"), (2.0, 0.25, "0.9 s before")],
    # Both: the first record's block cannot take the last mark whole after the others, the second record's can.
    [(5.5, None, "stimulus_onset"), (10.0, 2.5, "task_block"), (2.0, None, "mark 0.9 s before the stop"),
     (2.4, None, "mark 0.5 s before the stop"), (2.9, None, "mark at stop")],
    # Marks of 40 bytes, the longest text a TAL carries: two fill the first record's block, the third goes
    # whole into the second record's.
    [(2.0, None, "A" * 40), (2.4, None, "B" * 40), (2.9, None, "C" * 40)],
], ids=["readme", "last-second", "readme-and-marks", "three-long-marks"])
def test_annotations_pending_at_the_stop_reach_the_file_at_their_onsets(idle, caplog, annotations):
    """Readers take a file's annotations in file order: the file holds them whole, in the order added."""
    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
    samples = 2 * RATE + 225  # two whole seconds reach the file; 0.9 s stays in the pipeline
    counts = synthetic_counts(samples, seed=5)
    feed(idle, 400_000, counts, np.zeros(samples, dtype=np.int64))
    wait_for_records(path, 2)  # no record is written after the annotations
    for onset, duration, text in annotations:
        q.add_edf_annotation(onset, duration, text)
    q.stop_edf_recording()
    records, signals, _ = read_back(path)
    assert records == 2
    assert_signals(signals, expected_physical(counts[:2 * RATE]))
    assert annotations_in_file_order(path) == [(onset, -1.0 if duration is None else duration, text)
                                               for onset, duration, text in annotations]
    assert not [r for r in caplog.records if r.name.startswith("quelt_sdk") and r.levelno >= logging.WARNING]


def test_a_sample_rate_change_ends_the_recording_at_its_last_whole_second_at_the_old_rate(idle):
    async def scenario(sim, client):
        await client.start_stream(tcp_parser(), fs=q.EegSampleRate.SR_250Hz)
        path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
        try:
            started = time.monotonic()
            await asyncio.sleep(3.0)
            with Records() as records:
                elapsed = time.monotonic() - started
                await client.update_eeg_config(q.EegSampleRate.SR_1000Hz, q.EegSignalGain.GAIN_6,
                                               q.EegSignalSource.NORMAL)
                assert not q.is_edf_recording()
                await asyncio.sleep(2.0)  # streaming at 1000 Hz meanwhile
                with pytest.raises(RuntimeError, match="^EDF recording is not active$"):
                    q.add_edf_annotation(1.0, None, "after the change")
                size = os.path.getsize(path)
        finally:
            assert q.stop_edf_recording() is None
        assert os.path.getsize(path) == size
        return path, elapsed, records
    path, elapsed, records = tcp_run(scenario)
    assert records.matching("EDF recording ended: the EEG sample rate changed from 250 Hz to 1000 Hz; the file "
                            "ends at its last whole second at 250 Hz", logging.ERROR)
    count, signals, _ = read_back(path)
    assert signals.shape == (32, count * RATE)
    assert abs(count - elapsed) <= 1, (count, elapsed)


def highpassed(microvolts: np.ndarray, fs: float) -> np.ndarray:
    """(samples, 32) microvolts -> (32, samples) values the file should hold at rate fs."""
    b, a = highpass_coefficients(fs)
    return np.clip(sps.lfilter(b, a, microvolts.astype(np.float64).T, axis=1), -5000.0, 5000.0)


async def configure_then_restart(client):
    await client.set_eeg_config(q.EegSampleRate.SR_500Hz, q.EegSignalGain.GAIN_24, q.EegSignalSource.NORMAL)
    return client.enable_eeg_stream_mode  # after the start of the recording


async def update_configuration(client):
    await client.update_eeg_config(q.EegSampleRate.SR_500Hz, q.EegSignalGain.GAIN_24, q.EegSignalSource.NORMAL)
    return None


@pytest.mark.parametrize("configure", [configure_then_restart, update_configuration])
def test_a_recording_started_right_after_a_configuration_holds_only_samples_of_the_new_rate(idle, configure):
    # The headset's output lags 0.3 s: 250 Hz frames sampled before it took the configuration come in after
    # the recording has started, some after its answer.
    async def scenario(sim, client):
        await client.start_stream(tcp_parser(), fs=q.EegSampleRate.SR_250Hz)
        await wait_for(lambda: sim.stats["eeg_samples_sent"] >= 250, what="a second at 250 Hz")
        with Records() as records:
            restart = await configure(client)
            path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
            if restart is not None:
                await restart()
            await asyncio.sleep(3.6)
            assert q.is_edf_recording()
            assert q.stop_edf_recording() is None
        starts = sim.commands_named("eeg_start")
        halted = min(c.time for c in sim.commands_named("eeg_config", "eeg_stop") if c.time > starts[0].time)
        # Still on their way when the headset stopped, so they reach the SDK after the configuration.
        in_flight = [frame for frame in sim.sent if frame.kind == "eeg" and halted - 0.15 < frame.time <= halted]
        fresh = [seq for frame in sim.sent if frame.kind == "eeg" and frame.time > starts[-1].time
                 for seq in frame.seqs]
        return path, records, sim.signal.expected_eeg(fresh, 500, 7), in_flight
    path, records, fresh, in_flight = tcp_run(scenario, lag_s=0.3)
    assert in_flight
    assert not records.matching("EDF recording ended")
    f = pyedflib.EdfReader(path)
    try:
        assert [f.getSampleFrequency(c) for c in range(32)] == [500.0] * 32
        count = f.datarecords_in_file
        signals = np.array([f.readSignal(c) for c in range(32)])
    finally:
        f.close()
    assert count >= 3
    # The new rate's samples from the first on, in order: no sample of the old rate among them.
    assert_signals(signals, highpassed(fresh[:count * 500], 500))


def test_a_rate_written_on_a_link_the_headset_closed_holds_nothing_against_the_next_headset(idle):
    # The configuration never took effect: its link ended before any frame came back.
    async def scenario(sim, client):
        await client.start_stream(tcp_parser())
        with Records() as records:
            await client.set_eeg_config(q.EegSampleRate.SR_500Hz, q.EegSignalGain.GAIN_6, q.EegSignalSource.NORMAL)
            sim.close_connections()
            await wait_for(lambda: records.matching("Connection closed by peer."), what="the link's end")
        async with HeadsetSimulator(eeg_rate_hz=1000, first_sequence=3_000_000) as other:
            next_client = q.QueltClient(other.host, other.port)
            try:
                await next_client.start_stream(tcp_parser())  # no configuration: the headset states 1000 Hz
                await other.wait_for_eeg_samples(500)
                await asyncio.sleep(0.2)
                with Records() as records:
                    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
                    await asyncio.sleep(2.5)
                    assert q.is_edf_recording()
                    assert q.stop_edf_recording() is None
            finally:
                await next_client.disconnect_tcp()
        return path, records
    path, records = tcp_run(scenario)
    assert not records.matching("EDF recording ended")
    f = pyedflib.EdfReader(path)
    try:
        assert [f.getSampleFrequency(c) for c in range(32)] == [1000.0] * 32
        assert f.datarecords_in_file >= 2
    finally:
        f.close()


def test_a_recording_takes_the_rate_its_frames_state_when_none_was_configured(idle):
    parser = idle
    counts = synthetic_counts(5 * 500, seed=3)
    stats = np.zeros(len(counts), dtype=np.int64)
    feed(parser, 0, counts[:500], stats, freq_code=2)  # a headset at 500 Hz that nobody configured
    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
    feed(parser, 500, counts[500:], stats, freq_code=2)
    assert q.stop_edf_recording() is None
    f = pyedflib.EdfReader(path)
    try:
        assert [f.getSampleFrequency(c) for c in range(32)] == [500.0] * 32
        assert f.datarecords_in_file == 4
        assert list(f.getNSamples()[:32]) == [4 * 500] * 32
    finally:
        f.close()


def test_frames_that_switch_rate_end_the_recording_at_its_last_whole_second(idle):
    parser = idle
    counts = synthetic_counts(3 * RATE + 1000, seed=4)
    stats = np.zeros(len(counts), dtype=np.int64)
    path = q.start_edf_recording(None, "P001", "M", "01-JAN-1990", "Subject")
    feed(parser, 0, counts[:3 * RATE], stats)
    with Records() as records:
        # The headset goes on at 500 Hz, configured by another program.
        feed(parser, 3 * RATE, counts[3 * RATE:], stats, freq_code=2)
    assert not q.is_edf_recording()
    with pytest.raises(RuntimeError, match="^EDF recording is not active$"):
        q.add_edf_annotation(1.0, None, "after the change")
    assert q.stop_edf_recording() is None
    assert records.matching("EDF recording ended: the EEG sample rate changed from 250 Hz to 500 Hz; the file "
                            "ends at its last whole second at 250 Hz", logging.ERROR)
    count, signals, _ = read_back(path)
    assert count == 3
    assert_signals(signals, expected_physical(counts[:3 * RATE]))


def run_child(code: str, timeout: float = 60.0, args=(), **kwargs) -> subprocess.Popen:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(HOOKS_DIR), env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


CHILD_PRELUDE = """
    import faulthandler, sys, time
    import numpy as np
    import quelt_sdk as q
    from tools.headset_simulator import frame_helper as fh
    faulthandler.dump_traceback_later(50, exit=True)   # watchdog: a hang ends the child with its stacks
    parser = q.MessageParser("child", q.MsgType.Quelt)

    def feed_second(second, stat=0):
        for i in range(0, 250, 10):
            seqs = list(range(second * 250 + i, second * 250 + i + 10))
            parser.receive_data(fh.eeg_frame(seqs, counts=np.full((10, 32), 1000 + second), stats=[stat] * 10))
"""


def recording_output(tmp_path, seconds):
    """(path, every log line) of a child that records `seconds` whole seconds of a patient named Jane Doe,
    with every logger at info level from the start."""
    child = run_child(CHILD_PRELUDE + """
    import logging
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s", stream=sys.stdout)
    path = q.start_edf_recording("rec", "P001", "M", "01-JAN-1990", "Jane Doe")
    for second in range(int(sys.argv[1])):
        feed_second(second)
    q.stop_edf_recording()
    print(path)
    """, args=[seconds], cwd=tmp_path)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    *lines, path = out.splitlines()
    return path, lines + err.splitlines()


def test_the_start_record_withholds_the_patients_name_and_birthdate(tmp_path):
    path, lines = recording_output(tmp_path, 1)
    assert (f"INFO quelt_sdk.edf Starting EDF recording, code: P001, sex: M, birthdate: <withheld>, "
            f"name: <withheld>, file: {path}, samples_per_record: 250 (sample_rate)") in lines
    assert not [line for line in lines if "Jane" in line or "1990" in line]


@pytest.mark.parametrize("seconds, warned", [(0, True), (1, False)])
def test_a_stop_before_the_first_whole_second_warns_that_the_file_holds_no_record(tmp_path, seconds, warned):
    path, lines = recording_output(tmp_path, seconds)
    assert (tmp_path / path).stat().st_size == (0 if seconds == 0 else HEADER_BYTES + RECORD_BYTES)
    warning = f"WARNING quelt_sdk.edf EDF recording stopped before its first whole second: {path} holds no data record"
    assert (warning in lines) == warned
    assert not [line for line in lines if line.startswith(("WARNING", "ERROR")) and line != warning]


def test_a_recording_killed_mid_stream_reads_back_up_to_its_last_record(tmp_path):
    child = run_child(CHILD_PRELUDE + """
    path = q.start_edf_recording(sys.argv[1] if len(sys.argv) > 1 else "rec", "P001", "M", "01-JAN-1990", "T")
    print(path, flush=True)
    for second in range(10_000):
        feed_second(second, stat=second % 3)
        time.sleep(0.005)
    """, cwd=tmp_path)
    try:
        path = tmp_path / child.stdout.readline().strip()
        deadline = time.monotonic() + 30
        while (not path.exists() or path.stat().st_size < HEADER_BYTES + 21 * RECORD_BYTES) and child.poll() is None:
            assert time.monotonic() < deadline, "the child wrote too little"
            time.sleep(0.005)
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(timeout=30)
        child.stdout.close()
        child.stderr.close()
    assert child.returncode == -signal.SIGKILL
    # What a reader sees, not the size: a kill between a record's write and the count's update leaves that
    # record (or part of it) behind the counted ones, and readers ignore it.
    records, signals, annotations = read_back(path)
    assert records >= 20
    seconds = np.repeat(np.arange(records), RATE)
    counts = np.repeat((1000 + seconds)[:, None], 32, axis=1)
    assert_signals(signals, expected_physical(counts))
    # The status word is second % 3: on 0x1, on 0x2, off, and so on, each at the start of its second.
    names = {1: "trigger_on:0x1", 2: "trigger_on:0x2", 0: "trigger_off"}
    assert annotations == [(float(s), -1.0, names[s % 3]) for s in range(1, records)]


def test_stop_with_every_logger_at_level_5_forwards_the_stop_and_recorder_records(tmp_path):
    child = run_child(CHILD_PRELUDE + """
    import logging
    seen = []
    class Keep(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.levelno, record.getMessage()))
    logging.getLogger().addHandler(Keep(level=5))
    logging.getLogger().setLevel(5)
    for name in ("quelt_sdk", "quelt_sdk.edf", "quelt_sdk.edf.writer", "quelt_sdk.quelt.data"):
        logging.getLogger(name).setLevel(5)
    q.start_edf_recording("rec", "P001", "M", "01-JAN-1990", "T")
    for second in range(20):
        feed_second(second, stat=second % 2)
    q.add_edf_annotation(1.0, None, "marker")
    q.stop_edf_recording()
    for name, level, message in seen:
        if name == "quelt_sdk.edf":
            print(level, message)
    """, cwd=tmp_path)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    lines = out.splitlines()
    for line in ("20 Stopping EDF recording", "10 Awaiting EDF subscription task to finish...",
                 "20 EDF data channel closed, stopping recorder", "20 Finalizing EDF recording",
                 "10 Added EDF annotation at 1s: marker",
                 "20 EDF stat transition at sample 250: 0x0 -> 0x1 (onset=1.0000s), annotation: trigger_on:0x1"):
        assert line in lines
    assert lines[-1] == "20 Finalizing EDF recording"


def test_stop_from_an_eeg_callback_on_a_blocking_pool_thread(tmp_path):
    child = run_child(CHILD_PRELUDE + """
    import threading
    done = threading.Event()
    results = []
    def on_eeg(*args):
        if done.is_set():
            return
        try:
            q.stop_edf_recording()
            results.append("stopped")
        except RuntimeError as e:
            results.append(str(e))
        results.append(q.is_edf_recording())
        done.set()
    q.start_edf_recording("rec", "P001", "M", "01-JAN-1990", "T")
    q.set_eeg_data_callback(on_eeg)
    feed_second(0)
    assert done.wait(20)
    q.set_eeg_data_callback(None)
    print(results)
    """, cwd=tmp_path)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.strip() == "['stopped', False]"


def test_a_file_error_is_raised_by_the_stop_after_the_good_part_is_kept(tmp_path):
    limit = HEADER_BYTES + 2 * RECORD_BYTES + RECORD_BYTES // 2
    child = run_child(CHILD_PRELUDE + f"""
    import resource, signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path = q.start_edf_recording("rec", "P001", "M", "01-JAN-1990", "T")
    resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, resource.RLIM_INFINITY))
    for second in range(5):
        feed_second(second)
    try:
        q.stop_edf_recording()
        print("no error")
    except RuntimeError as e:
        print(e)
    print(q.is_edf_recording())
    print(path)
    """, cwd=tmp_path)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    message, running, path = out.splitlines()
    assert (message, running) == ("IO error: File too large", "False")
    assert (tmp_path / path).stat().st_size == HEADER_BYTES + 2 * RECORD_BYTES
    f = pyedflib.EdfReader(str(tmp_path / path))
    try:
        assert f.datarecords_in_file == 2
    finally:
        f.close()


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB tmpfs mounted for one test: a disk that a filler file can fill."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "disk"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], check=True)
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


FULL_DISK_PRELUDE = CHILD_PRELUDE + """
    import errno, logging, os, threading
    seen, changed = [], threading.Condition()
    class Keep(logging.Handler):
        def emit(self, record):
            with changed:
                seen.append((record.name, record.levelname, record.getMessage()))
                changed.notify_all()
    logging.getLogger().addHandler(Keep(level=5))
    for name in ("quelt_sdk.edf", "quelt_sdk.edf.writer"):
        logging.getLogger(name).setLevel(logging.DEBUG)

    def wait_for(predicate):
        deadline = time.monotonic() + 20
        with changed:
            while not predicate():
                assert time.monotonic() < deadline, seen[-5:]
                changed.wait(0.01)

    def logged(text):
        return lambda: any(message.startswith(text) for _, _, message in seen)

    def fill(disk):
        with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(bytes(4096))
            except OSError as e:
                assert e.errno == errno.ENOSPC

    disk = sys.argv[1]
    path = q.start_edf_recording(disk, "P001", "M", "01-JAN-1990", "T")
    print(path)
    for second in range(2):
        feed_second(second, stat=second % 2)
    wait_for(lambda: os.path.getsize(path) == {header} + 2 * {record})
    fill(disk)
""".format(header=HEADER_BYTES, record=RECORD_BYTES)


def report_of(out):
    """The child's printed lines: the file's path, then its own results."""
    lines = out.splitlines()
    return Path(lines[0]), lines[1:]


def test_a_disk_full_for_three_seconds_loses_nothing(small_disk):
    child = run_child(FULL_DISK_PRELUDE + """
    for second in range(2, 5):
        feed_second(second, stat=second % 2)
    q.add_edf_annotation(3.5, None, "during the full disk")
    # The writer's record of the fourth second's annotation block follows that record's write attempt.
    wait_for(logged("TAL written: record=4,"))
    os.remove(os.path.join(disk, "filler"))
    for second in range(5, 8):
        feed_second(second, stat=second % 2)
    q.stop_edf_recording()
    print(q.is_edf_recording())
    for name, level, message in seen:
        if name == "quelt_sdk.edf" and level in ("WARNING", "ERROR") or "held records" in message:
            print(level, message)
    """, args=[small_disk])
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    path, lines = report_of(out)
    assert lines == [
        "False",
        "WARNING Cannot write EDF records: IO error: No space left on device; holding them in memory and retrying "
        "with each new record (room for 60 records)",
        "INFO EDF writing resumed: 3 held records written",
    ]
    # Every second at its own place: the file is continuous EDF+ of all eight seconds, each record's block
    # opening with its own time, each second's samples and status change where they belong.
    raw = path.read_bytes()
    assert len(raw) == HEADER_BYTES + 8 * RECORD_BYTES
    for r in range(8):
        block = raw[HEADER_BYTES + r * RECORD_BYTES + 32 * 2 * RATE:][:120]
        assert block.startswith(f"+{r}\x14\x14\0".encode()), r
    f = pyedflib.EdfReader(str(path))
    try:
        assert f.filetype == pyedflib.FILETYPE_EDFPLUS
    finally:
        f.close()
    records, signals, annotations = read_back(path)
    assert records == 8
    seconds = np.repeat(np.arange(8), RATE)
    assert_signals(signals, expected_physical(np.repeat((1000 + seconds)[:, None], 32, axis=1)))
    names = {1: "trigger_on:0x1", 0: "trigger_off"}
    assert annotations == sorted([(float(s), -1.0, names[s % 2]) for s in range(1, 8)]
                                 + [(3.5, -1.0, "during the full disk")])


def test_a_disk_full_for_good_ends_the_recording_visibly(small_disk):
    child = run_child(FULL_DISK_PRELUDE + """
    for second in range(2, 2 + 62):
        feed_second(second)
    wait_for(logged("EDF recording ended: "))
    print(q.is_edf_recording())
    for call in (lambda: q.add_edf_annotation(1.0, None, "late"), q.stop_edf_recording):
        try:
            call()
            print("accepted")
        except RuntimeError as e:
            print(e)
    for name, level, message in seen:
        if name == "quelt_sdk.edf" and level in ("WARNING", "ERROR"):
            print(level, message)
    """, args=[small_disk])
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    path, lines = report_of(out)
    assert lines == [
        "False",
        "EDF recording is not active",
        "IO error: No space left on device",
        "WARNING Cannot write EDF records: IO error: No space left on device; holding them in memory and retrying "
        "with each new record (room for 60 records)",
        "ERROR EDF recording ended: writes still fail after holding 60 records (IO error: No space left on "
        "device); the file ends at its last complete record",
    ]
    # The file is valid up to its last complete record.
    assert path.stat().st_size == HEADER_BYTES + 2 * RECORD_BYTES
    records, signals, annotations = read_back(path)
    assert records == 2
    assert_signals(signals, expected_physical(np.repeat((1000 + np.repeat(np.arange(2), RATE))[:, None], 32, axis=1)))
    assert annotations == [(1.0, -1.0, "trigger_on:0x1")]
