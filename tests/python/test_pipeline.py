"""The signal pipeline end to end: synthetic frames fed through MessageParser.receive_data reach the data
callbacks and the buffer functions. Frames come from the headset simulator's frame helper; expected values
from its own decoder."""

import asyncio
import json
import logging
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import frame_helper as fh

from tcp_support import reset_leadoff_check

DATA_LOGGER = "quelt_sdk.quelt.data"
# The bridge samples a logger's level at its first record: open it before any test emits one.
logging.getLogger(DATA_LOGGER).setLevel(logging.DEBUG)

SETTERS = (sdk.set_eeg_data_callback, sdk.set_imp_data_callback, sdk.set_imu_data_callback,
           sdk.set_msg_resp_callback)


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.002)
    return False


def eeg_frames(first_seq, counts, stats=None, lead_off_chip=0, gain_code=4):
    """Frames of ten samples each carrying rows of `counts`, counters from first_seq, stating gain_code."""
    frames = []
    for i in range(0, len(counts), 10):
        part = counts[i:i + 10]
        seqs = [(first_seq + i + k) & 0xFFFFFFFF for k in range(len(part))]
        frames.append(fh.eeg_frame(seqs, counts=part, stats=None if stats is None else stats[i:i + 10],
                                   lead_off_chip=lead_off_chip, gain_code=gain_code))
    return b"".join(frames)


def reset_pipeline(parser):
    """Drains what earlier tests left in flight and puts the pipeline back to its defaults."""
    parser.receive_data(fh.eeg_config_frame(0, 0, 0))  # its message is drained below
    seen = []
    sdk.set_msg_resp_callback(lambda device, text: seen.append("battery" if "hwInfo" in text else device))
    sdk.set_imu_data_callback(lambda rows: seen.append("imu"))
    sdk.set_cfg(1, 1, 250)
    for setter in (sdk.set_eeg_data_callback, sdk.set_imp_data_callback):
        setter(None)
    # A batch cut without consumer stops the EEG worker and forgets the seam.
    parser.receive_data(fh.eeg_frame([0]) + fh.hw_info_frame(1) + fh.imu_frame(0))
    # Messages reach the callback in order: once the battery answer fed last has, nothing fed before is still
    # on its way to the next test's callback.
    assert wait_until(lambda: "battery" in seen and "imu" in seen)
    for setter in SETTERS:
        setter(None)
    sdk.set_cfg(250, 100, 250)
    sdk.clear_eeg_buffer()
    sdk.clear_imu_buffer()
    # Lead-off windows count for the check's current chip and filter with the process-wide banks: chip 1, no
    # loop, banks at zero state, whatever a client's lead-off method left behind.
    asyncio.run(reset_leadoff_check())
    sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    sdk.clear_imp_eeg_buffers()


@pytest.fixture
def parser():
    p = sdk.MessageParser("dev", sdk.MsgType.Quelt)
    reset_pipeline(p)
    yield p
    reset_pipeline(p)


def test_eeg_batches_reach_the_callback_as_row_major_dicts(parser):
    got, threads = [], []

    def on_eeg(batch):
        got.append(batch)
        threads.append(threading.get_ident())

    rng = np.random.default_rng(7)
    counts = rng.integers(-(1 << 23), 1 << 23, size=(40, 32))
    stats = list(range(100, 140))
    sdk.set_cfg(20, 100, 250)
    sdk.set_eeg_data_callback(on_eeg)
    before = time.monotonic()
    # Gain 24, as the configuration answer and the frames state it.
    parser.receive_data(fh.eeg_config_frame(freq_code=1, gain_code=7) + eeg_frames(5000, counts, stats, gain_code=7))
    assert wait_until(lambda: len(got) == 2)
    for n, batch in enumerate(got):
        rows = slice(20 * n, 20 * (n + 1))
        assert list(batch) == ["sequence_numbers", "lsl_timestamps", "channels", "rows", "cols", "stats"]
        assert (batch["rows"], batch["cols"]) == (20, 32)
        assert batch["channels"] == fh.counts_to_microvolts(counts[rows], 7).astype(float).ravel().tolist()
        assert batch["sequence_numbers"] == list(range(5000 + 20 * n, 5020 + 20 * n))
        assert batch["stats"] == stats[rows]
        stamps = batch["lsl_timestamps"]
        assert len(stamps) == 20 and stamps == sorted(stamps) and stamps[0] >= before - 1.0
    assert threading.get_ident() not in threads


def test_eeg_values_stay_right_whatever_the_callback_keeps(parser):
    # The value floats of a batch that nothing kept serve the next batches; whatever a callback does keep (the
    # batch, its values list, one value) must go on holding the values it had.
    seen, kept_batches, kept_lists, kept_values = [], [], [], []

    def on_eeg(batch):
        values = batch["channels"]
        seen.append([v + 0.0 for v in values])  # new float objects: the values as this call saw them
        round_ = len(seen) % 4
        if round_ == 1:
            kept_batches.append(batch)
        elif round_ == 2:
            kept_lists.append(values)
        elif round_ == 3:
            kept_values.append(values[5])
        # round 0 keeps nothing

    rng = np.random.default_rng(11)
    counts = rng.integers(-(1 << 23), 1 << 23, size=(20 * 12, 32))
    sdk.set_cfg(20, 100, 250)
    sdk.set_eeg_data_callback(on_eeg)
    parser.receive_data(fh.eeg_config_frame(freq_code=1, gain_code=0) + eeg_frames(0, counts))
    assert wait_until(lambda: len(seen) == 12)
    expected = [fh.counts_to_microvolts(counts[20 * n:20 * (n + 1)], 0).astype(float).ravel().tolist()
                for n in range(12)]
    assert seen == expected
    assert [b["channels"] for b in kept_batches] == expected[0::4]
    assert kept_lists == expected[1::4]
    assert kept_values == [values[5] for values in expected[2::4]]


def test_frames_stating_a_gain_decode_with_it_before_any_configuration_answer(fresh):
    # A headset at gain 24 whose configuration nobody asked for: its frames say which gain they carry.
    from conftest import ROOT
    out = fresh(f"""
        import json, sys, time
        sys.path.insert(0, {str(ROOT)!r})
        import numpy as np
        from quelt_sdk import _quelt_sdk as sdk
        from tools.headset_simulator import frame_helper as fh
        got = []
        sdk.set_cfg(20, 100, 250)
        sdk.set_eeg_data_callback(got.append)
        counts = np.random.default_rng(5).integers(-(1 << 23), 1 << 23, size=(20, 32))
        frames = [fh.eeg_frame(list(range(s, s + 10)), counts=counts[s:s + 10], gain_code=7) for s in (0, 10)]
        sdk.MessageParser("dev", sdk.MsgType.Quelt).receive_data(b"".join(frames))
        deadline = time.monotonic() + 5
        while not got and time.monotonic() < deadline:
            time.sleep(0.01)
        sdk.set_eeg_data_callback(None)
        print(json.dumps([got[0]["channels"] == fh.counts_to_microvolts(counts, 7).astype(float).ravel().tolist(),
                          sdk.get_eeg_buffer(0, False) == []]))
    """)
    assert json.loads(out.stdout.splitlines()[-1]) == [True, True]


def test_two_sources_stating_different_settings_decode_each_sample_with_its_own_frames_gain(parser, caplog):
    # Two headsets' frames interleaved in one process, one at 250 Hz and gain 6, the other at 500 Hz and gain
    # 24, and no configuration answer: neither's settings are the other's configuration report.
    got = []
    sdk.set_eeg_data_callback(got.append)
    rng = np.random.default_rng(11)
    sources = [(sdk.MessageParser("a", sdk.MsgType.Quelt), 0, 1, 4),
               (sdk.MessageParser("b", sdk.MsgType.Quelt), 1_000_000, 2, 7)]
    counts = {first: rng.integers(-(1 << 23), 1 << 23, size=(1000, 32)) for _, first, _, _ in sources}
    with caplog.at_level(logging.INFO, logger=DATA_LOGGER):
        for i in range(0, 1000, 10):
            for source, first, freq_code, gain_code in sources:
                source.receive_data(fh.eeg_frame(list(range(first + i, first + i + 10)),
                                                 counts=counts[first][i:i + 10], freq_code=freq_code,
                                                 gain_code=gain_code))
        assert wait_until(lambda: sum(b["rows"] for b in got) >= 2000)
    reports = [r for r in caplog.records if r.getMessage().startswith("Updated eeg config")]
    assert len(reports) <= 2
    seqs = np.array([s for b in got for s in b["sequence_numbers"]])
    rows = np.concatenate([np.array(b["channels"], dtype=np.float32).reshape(b["rows"], 32) for b in got])
    assert sorted(seqs) == list(range(1000)) + list(range(1_000_000, 1_001_000))
    for _, first, _, gain_code in sources:
        own = (seqs >= first) & (seqs < first + 1000)
        np.testing.assert_array_equal(rows[own], fh.counts_to_microvolts(counts[first][seqs[own] - first], gain_code))


def test_eeg_batches_share_a_timestamp_per_frame_and_their_thread_keeps_its_python_state(parser):
    # threading.local data lives in the Python thread state: a callback finds what it stored in an earlier
    # batch exactly when its thread kept that state, as a thread that Python started does.
    local = threading.local()
    calls = []  # (thread ident, whether the thread state was kept from before, timestamps)
    sequences = []

    def on_eeg(batch):
        calls.append((threading.get_ident(), hasattr(local, "seen"), batch["lsl_timestamps"]))
        sequences.append(batch["sequence_numbers"])
        local.seen = True

    sdk.set_cfg(20, 100, 250)
    sdk.set_eeg_data_callback(on_eeg)
    for n in range(8):
        parser.receive_data(fh.eeg_frame(range(20 * n, 20 * n + 10)))
        time.sleep(0.002)  # the next frame reads the clock later
        parser.receive_data(fh.eeg_frame(range(20 * n + 10, 20 * n + 20)))
        assert wait_until(lambda: len(calls) == n + 1)
    assert sequences == [list(range(20 * n, 20 * n + 20)) for n in range(8)]  # every batch, in order
    threads = {ident for ident, _, _ in calls}
    fresh_states = [ident for ident, kept, _ in calls if not kept]
    assert sorted(fresh_states) == sorted(threads)  # one thread state per thread, made at its first batch
    for _, _, stamps in calls:
        # One clock reading per frame: ten equal values each, the second frame's later.
        assert all(isinstance(v, float) for v in stamps)
        assert stamps[:10] == [stamps[0]] * 10 and stamps[10:] == [stamps[10]] * 10
        assert stamps[10] > stamps[0]


def test_counter_gaps_at_the_batch_seam_are_filled(parser):
    got = []
    sdk.set_cfg(5, 100, 250)
    sdk.set_eeg_data_callback(got.append)
    counts = np.arange(10 * 32).reshape(10, 32) * 1000
    parser.receive_data(fh.eeg_frame(range(0, 5), counts=counts[:5], stats=[3] * 5))
    parser.receive_data(fh.eeg_frame(range(7, 12), counts=counts[5:], stats=[3] * 5))  # 5 and 6 lost
    assert wait_until(lambda: len(got) == 2)
    filled = got[1]
    assert filled["rows"] == 7 and filled["sequence_numbers"] == [5, 6, 7, 8, 9, 10, 11]
    last = got[0]["channels"][-32:]
    assert filled["channels"][:32] == last and filled["channels"][32:64] == last
    assert filled["stats"] == [0, 0, 3, 3, 3, 3, 3]
    assert filled["lsl_timestamps"][0] == filled["lsl_timestamps"][2]
    assert len(filled["channels"]) == 7 * 32


def test_lead_off_windows_give_impedances_for_chip_one_on_the_feeding_thread(parser):
    got = []
    sdk.set_cfg(250, 100, 50)
    sdk.set_imp_data_callback(lambda chip, values: got.append((chip, values, threading.get_ident())))
    messages = []
    sdk.set_msg_resp_callback(lambda device, text: messages.append(json.loads(text)))
    t = np.arange(100)[:, None]
    amplitude = 1000 * (1 + np.arange(32))[None, :]
    counts = (amplitude * np.sin(2 * np.pi * 31.25 * t / 250)).astype(np.int64)
    parser.receive_data(eeg_frames(0, counts[:40], lead_off_chip=2))  # another chip: ignored
    parser.receive_data(eeg_frames(0, counts[:49], lead_off_chip=1))
    assert got == []
    parser.receive_data(eeg_frames(49, counts[49:50], lead_off_chip=1))
    assert len(got) == 1
    chip, values, thread = got[0]
    assert chip == 1 and len(values) == 32 and all(isinstance(v, float) for v in values)
    assert thread == threading.get_ident()
    assert values[1] > values[0] and values[7] > values[6]  # the channel's own amplitude counts
    # The next window of chip 1 starts empty: 49 more packets give nothing new.
    parser.receive_data(eeg_frames(50, counts[50:99], lead_off_chip=1))
    assert len(got) == 1
    # Lead-off messages are passed on as JSON as well.
    assert wait_until(lambda: len(messages) == 4 + 5 + 1 + 5)
    assert messages[0]["Mcu2App"]["eeg"]["data"]["leadOffChip"] == "CHIP_2"


def test_receive_data_on_the_same_parser_inside_the_impedance_callback_is_already_borrowed(parser):
    # The impedance callback runs inside receive_data, which holds the parser exclusively: feeding the same
    # parser there would parse into the frame being parsed. Another parser takes data as usual.
    outcomes, messages = [], []
    other = sdk.MessageParser("other", sdk.MsgType.Quelt)

    def feed_again(chip, values):
        for target in (parser, other):
            try:
                target.receive_data(fh.hw_info_frame(7))
                outcomes.append("fed")
            except RuntimeError as error:
                outcomes.append(str(error))

    sdk.set_cfg(250, 100, 10)
    sdk.set_imp_data_callback(feed_again)
    sdk.set_msg_resp_callback(lambda device, text: messages.append(device))
    parser.receive_data(eeg_frames(0, np.zeros((10, 32), dtype=np.int64), lead_off_chip=1))
    assert outcomes == ["Already borrowed", "fed"]
    # The borrow ends with the outer call: the parser takes data again, and its frames were not disturbed.
    parser.receive_data(fh.hw_info_frame(8))
    assert wait_until(lambda: messages.count("dev") == 2 and messages.count("other") == 1)
    time.sleep(0.05)
    assert sorted(messages) == ["dev", "dev", "other"]  # the lead-off message, then the battery answer


def test_imu_rows_of_one_four_seven_or_ten_values(parser):
    deliveries = []
    sdk.set_cfg(250, 4, 250)
    sdk.set_imu_data_callback(deliveries.append)
    big = (1 << 24) + 1  # exact, not rounded through a float
    parser.receive_data(fh.imu_frame(big) + fh.imu_frame(big + 1, accel=(0.5, -1.5, 2.25))
                        + fh.imu_frame(big + 2, gyro=(1.0, 2.0, 3.0), mag=(-4.0, 5.5, 6.0))
                        + fh.imu_frame(big + 3, accel=(1, 2, 3), gyro=(4, 5, 6), mag=(7, 8, 9)))
    assert wait_until(lambda: deliveries)
    assert deliveries == [[
        [float(big)],
        [float(big + 1), 0.5, -1.5, 2.25],
        [float(big + 2), 1.0, 2.0, 3.0, -4.0, 5.5, 6.0],
        [float(big + 3), 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0],
    ]]
    assert sdk.get_imu_buffer(10, False) == []


def test_other_messages_reach_the_message_callback_as_json(parser):
    messages = []
    sdk.set_msg_resp_callback(lambda device, text: messages.append((device, json.loads(text))))
    ota = fh.main_app_frame(8, ota_resp={"state": "DOWNLOADING", "offset": 512})
    ble_ota = fh.ble_app_frame(9, ota_resp={"state": "REBOOTING"})
    wifi = fh.ble_app_frame(10, wifi_config={"wpaConfig": {"ssid": "lab", "password": "hunter2"}})
    parser.receive_data(fh.hw_info_frame(0x1FF, msg_id=3) + fh.eeg_frame([1, 2]) + fh.imu_frame(5) + ota
                        + ble_ota + fh.device_info_frame(4) + fh.eeg_config_frame(4, 7, 1, msg_id=6) + wifi)
    assert wait_until(lambda: len(messages) == 4)
    time.sleep(0.05)
    assert [m[0] for m in messages] == ["dev"] * 4
    assert messages[0][1] == {"Mcu2App": {"msgId": 3, "hwInfo": {"batLevel": 511}}}
    assert messages[1][1]["Mcu2App"]["deviceInfo"]["sn"] == "QSIM0001"
    assert messages[2][1] == {"Mcu2App": {"msgId": 6, "eeg": {"config": {
        "freq": "EEG_SR_2000Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"}}}}
    # The callback gets the full form, password included.
    assert messages[3][1]["Ble2App"]["wifiConfig"]["wpaConfig"]["password"] == "hunter2"


def test_eeg_buffer_reads_take_the_oldest_frames(parser):
    sdk.set_cfg(1000, 100, 250)
    counts = np.arange(5 * 32).reshape(5, 32) - 80
    big = (1 << 24) + 1
    cases = [  # (buffered, take, clean, returned, left)
        (5, 0, False, 5, 5), (3, 5, True, 3, 0), (5, 2, True, 2, 3), (5, 2, False, 2, 5), (0, 4, True, 0, 0)]
    for buffered, take, clean, returned, left in cases:
        sdk.clear_eeg_buffer()
        if buffered:
            parser.receive_data(fh.eeg_frame(range(big, big + buffered), counts=counts[:buffered]))
        rows = sdk.get_eeg_buffer(take, clean)
        assert len(rows) == returned
        assert len(sdk.get_eeg_buffer(0, False)) == left
        for i, row in enumerate(rows):
            assert row[0] == float(big + i) and len(row) == 33
            assert row[1:] == fh.counts_to_microvolts(counts[i], 0).astype(float).tolist()
    # Rows decode with the gain reported at the time of the call; a bad payload gives the counter alone.
    sdk.clear_eeg_buffer()
    parser.receive_data(fh.eeg_frame([1, 2], payloads=[fh.encode_payload(counts[0]), bytes(100)]))
    frames_before = sdk.get_eeg_buffer(0, False)
    assert frames_before[1] == [2.0]
    assert frames_before[0][1:] == fh.counts_to_microvolts(counts[0], 0).astype(float).tolist()


def test_imu_buffer_reads_take_the_newest_samples(parser):
    cases = [  # (take, clean, returned timestamps, left)
        (0, False, [], 5), (0, True, [], 0), (2, False, [4.0, 5.0], 3), (2, True, [4.0, 5.0], 0),
        (9, False, [1.0, 2.0, 3.0, 4.0, 5.0], 0)]
    for take, clean, returned, left in cases:
        sdk.clear_imu_buffer()
        parser.receive_data(b"".join(fh.imu_frame(ts, mag=(1.0, 2.0, 3.0)) for ts in range(1, 6)))
        rows = sdk.get_imu_buffer(take, clean)
        assert [r[0] for r in rows] == returned and all(len(r) == 4 for r in rows)
        assert len(sdk.get_imu_buffer(100, False)) == left


def test_buffer_settings_and_clears_check_their_arguments(parser, caplog):
    caplog.set_level(logging.INFO, logger=DATA_LOGGER)
    assert sdk.set_cfg(0, 0, 0) is None
    assert any(r.name == DATA_LOGGER and r.getMessage() == "Setting buffer config: EEG=0, IMU=0, IMP=0"
               for r in caplog.records)
    sdk.set_cfg(eeg_buffer_len=250, imu_buffer_len=100, imp_win_len=250)
    with pytest.raises(OverflowError):
        sdk.set_cfg(-1, 100, 250)
    with pytest.raises(TypeError, match=r"^argument 'imp_win_len': "):
        sdk.set_cfg(1, 2, "3")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'imp_win_len'"):
        sdk.set_cfg(1, 2)
    with pytest.raises(TypeError, match=r"^argument 'clean': "):
        sdk.get_eeg_buffer(1, 1)
    with pytest.raises(TypeError):
        sdk.clear_imu_buffer(1)
    assert sdk.get_imu_buffer(take=1, clean=np.bool_(True)) == []
    for name, signature in [("set_cfg", "(eeg_buffer_len, imu_buffer_len, imp_win_len)"),
                            ("clear_eeg_buffer", "()"), ("clear_imu_buffer", "()"), ("clear_imp_eeg_buffers", "()"),
                            ("get_eeg_buffer", "(take, clean)"), ("get_imu_buffer", "(take, clean)"),
                            ("parse_eeg_data", "(data, gain)")]:
        assert getattr(sdk, name).__text_signature__ == signature


@pytest.mark.parametrize("payload, gain, first", [
    (bytes(108), sdk.EegSignalGain.GAIN_8, 0.0),
    (bytes(3) + b"\x00\x00\x01" + bytes(102), sdk.EegSignalGain.GAIN_24, 0.022351741790771484),
    (bytes(3) + b"\x00\x00\x01" + bytes(102), sdk.EegSignalGain.GAIN_NONE, 0.08940696716308594),
    (bytes(3) + b"\x80\x00\x00" + bytes(102), sdk.EegSignalGain.GAIN_1, -4500000.0),
    (list(bytes(3) + b"\x7f\xff\xff" + bytes(102)), sdk.EegSignalGain.GAIN_1, 4499999.5),
    (bytearray(bytes(3) + b"\xff\xff\xff" + bytes(102)), sdk.EegSignalGain.GAIN_NONE, -0.08940696716308594),
])
def test_parse_eeg_data_decodes_one_payload(payload, gain, first):
    values = sdk.parse_eeg_data(payload, gain)
    assert len(values) == 32 and values[0] == first and values[1:] == [0.0] * 31


def test_parse_eeg_data_matches_an_independent_decode_and_refuses_bad_input(caplog):
    counts = np.random.default_rng(3).integers(-(1 << 23), 1 << 23, size=32)
    payload = fh.encode_payload(counts)
    for code in range(8):
        assert sdk.parse_eeg_data(data=payload, gain=sdk.EegSignalGain(code)) == fh.decode_microvolts(payload, code)
    caplog.set_level(logging.ERROR, logger="quelt_sdk.data_handler.afe_handler")
    for length in (107, 109):
        assert sdk.parse_eeg_data(bytes(length), sdk.EegSignalGain.GAIN_1) == []
        assert caplog.records[-1].getMessage() == f"Invalid EEG data length: {length}, expected 108"
    with pytest.raises(TypeError, match=r"^argument 'gain': "):
        sdk.parse_eeg_data(payload, 4)
    with pytest.raises(TypeError, match=r"^argument 'data': Can't extract `str` to `Vec`"):
        sdk.parse_eeg_data("x" * 108, sdk.EegSignalGain.GAIN_1)
    with pytest.raises(OverflowError):
        sdk.parse_eeg_data([256] * 108, sdk.EegSignalGain.GAIN_1)


def recorded_stream(frames):
    """A recorded headset stream: `frames` EEG frames of ten random samples, with an IMU sample after every
    tenth, a battery answer and a few bytes of noise after every hundredth."""
    rng = np.random.default_rng(12)
    parts = []
    for i in range(frames):
        counts = rng.integers(-(1 << 23), 1 << 23, size=(10, 32))
        parts.append(fh.eeg_frame(range(10 * i, 10 * i + 10), counts=counts, stats=[i % 3] * 10))
        if i % 10 == 9:
            parts.append(fh.imu_frame(i, accel=(i, 0.5, -1.0), gyro=(1.0, 2.0, float(i))))
        if i % 100 == 99:
            parts.append(fh.hw_info_frame(i // 100, msg_id=i) + b"noise")
    return b"".join(parts)


def feed_recording(hooks, chunks, samples, imu_samples, answers):
    """What one fresh parser fed `chunks` publishes, and what reaches the data callbacks and buffers."""
    parser = sdk.MessageParser("dev", sdk.MsgType.Quelt)
    reset_pipeline(parser)
    eeg, imu, messages = [], [], []
    sdk.set_cfg(1000, 50, 250)  # 35 EEG batches and 7 IMU deliveries of the stream below
    sdk.set_eeg_data_callback(lambda batch: eeg.append(
        (batch["sequence_numbers"], batch["stats"], np.asarray(batch["channels"]))))
    sdk.set_imu_data_callback(imu.extend)
    sdk.set_msg_resp_callback(lambda device, text: messages.append(text))
    try:
        published = hooks.parser_feed(parser, chunks)
        assert wait_until(lambda: sum(len(seqs) for seqs, _, _ in eeg) + len(sdk.get_eeg_buffer(0, False)) == samples
                          and len(imu) == imu_samples and len(messages) == answers, timeout=60)
        left = sdk.get_eeg_buffer(0, True)
    finally:
        reset_pipeline(parser)
    return published, eeg, left, imu, messages


def test_a_recorded_stream_gives_the_same_messages_and_rows_fed_whole_or_in_pieces(hooks):
    # About 4 MB: far more than the parser's buffer holds, fed in one call, in pieces of 1 MB and of 4 KiB.
    frames = 3500
    stream = recorded_stream(frames)
    assert len(stream) > 4_000_000
    whole = feed_recording(hooks, [stream], 10 * frames, frames // 10, frames // 100)
    published, eeg, left, imu, messages = whole
    assert len(published) == frames + frames // 10 + frames // 100
    assert [seq for seqs, _, _ in eeg for seq in seqs] + [row[0] for row in left] == list(range(10 * frames))
    for size in (1 << 20, 4096):
        pieces = [stream[at:at + size] for at in range(0, len(stream), size)]
        again = feed_recording(hooks, pieces, 10 * frames, frames // 10, frames // 100)
        assert again[0] == published, size
        assert len(again[1]) == len(eeg), size
        for (seqs, stats, channels), (seqs2, stats2, channels2) in zip(eeg, again[1]):
            assert (seqs2, stats2) == (seqs, stats) and np.array_equal(channels2, channels), size
        assert again[2:] == (left, imu, messages), size


def test_a_slow_eeg_callback_loses_batches_with_a_lag_warning(parser, caplog):
    caplog.set_level(logging.WARNING, logger=DATA_LOGGER)
    release = threading.Event()
    got = []

    def slow(batch):
        got.append(batch["sequence_numbers"][0])
        release.wait(10)

    sdk.set_cfg(1, 100, 250)
    sdk.set_eeg_data_callback(slow)
    parser.receive_data(fh.eeg_frame([0]))
    assert wait_until(lambda: got == [0])
    for first in range(1, 300, 10):
        parser.receive_data(fh.eeg_frame(range(first, first + 10)))  # batches 1..300 behind a held call
    release.set()
    assert wait_until(lambda: len(got) == 1 + 256)
    assert wait_until(lambda: any(r.getMessage() == "AFE/EEG user callback worker lagged by 44 batches"
                                  for r in caplog.records))
    assert got[1] == 45 and got[-1] == 300  # the oldest still held, then in order


def test_a_full_message_queue_drops_with_a_warning(parser, caplog):
    caplog.set_level(logging.WARNING, logger="quelt_sdk.utils.callback_dispatcher")
    release = threading.Event()
    got = []

    def slow(device, text):
        got.append(text)
        release.wait(10)

    sdk.set_msg_resp_callback(slow)
    parser.receive_data(fh.hw_info_frame(1))
    assert wait_until(lambda: len(got) == 1)
    parser.receive_data(b"".join(fh.hw_info_frame(2) for _ in range(1024 + 5)))
    release.set()
    full = "\u26a0\ufe0f  message callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!"
    assert wait_until(lambda: len(got) == 1 + 1024)
    assert sum(r.getMessage() == full for r in caplog.records) == 5


DEADLOCK_PROBE = r"""
import faulthandler, logging, sys, threading, time
faulthandler.dump_traceback_later(30, exit=True)  # a hang prints every thread's stack and fails

class YieldingHandler(logging.Handler):
    # Gives the interpreter lock away on every record, as a handler writing to a file does.
    def emit(self, record):
        self.format(record)
        time.sleep(0)

root = logging.getLogger("quelt_sdk")
root.setLevel(5)
root.addHandler(YieldingHandler(level=0))
for name in ("quelt.data", "data_handler.afe_handler", "utils.callback_dispatcher", "python.callback",
             "proto.msg_parser", "lsl"):
    logging.getLogger("quelt_sdk." + name).setLevel(5)
sys.path.insert(0, sys.argv[1])
from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import frame_helper as fh

calls = {"eeg": 0, "imp": 0, "imu": 0, "msg": 0}
def count(kind):
    def callback(*args):
        calls[kind] += 1
        logging.getLogger("quelt_sdk.test").debug("callback %s", kind)
    return callback
sdk.set_eeg_data_callback(count("eeg"))
sdk.set_imp_data_callback(count("imp"))
sdk.set_imu_data_callback(count("imu"))
sdk.set_msg_resp_callback(count("msg"))
sdk.set_cfg(10, 1, 20)

stop = threading.Event()
def poll():
    i = 0
    while not stop.is_set():
        i += 1
        sdk.get_eeg_buffer(0, False)
        sdk.get_eeg_buffer(3, True)
        sdk.get_imu_buffer(2, False)
        if i % 7 == 0:
            sdk.clear_imu_buffer()
        if i % 31 == 0:
            sdk.clear_imp_eeg_buffers()
            sdk.clear_eeg_buffer()
        sdk.set_cfg(10, 1, 20)
        time.sleep(0)
pollers = [threading.Thread(target=poll) for _ in range(2)]
for t in pollers:
    t.start()

parser = sdk.MessageParser("dev", sdk.MsgType.Quelt)
bad = [fh.encode_payload([k] * 32) if k % 4 else bytes(100) for k in range(10)]
for n in range(300):
    seqs = range(10 * n, 10 * n + 10)
    parser.receive_data(fh.eeg_frame(seqs, payloads=bad, stats=[n % 3] * 10))
    parser.receive_data(fh.eeg_config_frame(freq_code=1, gain_code=1 + n % 2))
    parser.receive_data(fh.eeg_frame(seqs, payloads=bad, lead_off_chip=1))
    parser.receive_data(fh.imu_frame(n, accel=(1, 2, 3), gyro=(4, 5, 6), mag=(7, 8, 9)))
    parser.receive_data(fh.hw_info_frame(n) + b"noise" + fh.ble_app_frame(n, wifi_status="CONN_SUCCESS"))
stop.set()
for t in pollers:
    t.join()
# Let the queued callbacks finish, then stop everything: no background thread may call into
# Python while the interpreter shuts down.
deadline, last = time.monotonic() + 20, None
while time.monotonic() < deadline and (not all(calls.values()) or last != dict(calls)):
    last = dict(calls)
    time.sleep(0.2)
for setter in (sdk.set_eeg_data_callback, sdk.set_imp_data_callback, sdk.set_imu_data_callback, sdk.set_msg_resp_callback):
    setter(None)
parser.receive_data(fh.eeg_frame(range(10)))  # a batch without consumer stops the EEG worker
time.sleep(0.2)
print(sorted(calls.items()))
assert all(calls.values()), calls
"""


def test_no_deadlock_between_pipeline_locks_and_the_interpreter_lock():
    # Every record goes to Python and gives the interpreter lock away; two threads call the buffer
    # functions (which take pipeline locks while holding the interpreter lock) during the whole run.
    from conftest import ROOT
    result = subprocess.run([sys.executable, "-c", DEADLOCK_PROBE, str(ROOT)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-4000:]
    assert "('eeg'," in result.stdout
