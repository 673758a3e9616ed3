"""QueltClient streaming from the headset simulator: EEG values in the callback equal what the simulator sent,
through every misbehaviour of the link, with the records the link and the parser write, and recovery by
start_stream once the link has ended; disconnect_tcp_blocking from inside the data callbacks."""

import asyncio
import logging
import threading
import time

import numpy as np
import pytest

from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import frame_helper as fh

from tcp_support import Records, parser, run, wait_for

SR = sdk.EegSampleRate


def batch_rows(batch):
    return np.asarray(batch["channels"], dtype=np.float32).reshape(batch["rows"], 32)


def check_batches(sim, batches, sent=None):
    """Every sample of every batch is one the simulator sent intact, with the values it encodes."""
    sent = set(sim.sent_eeg_sequences()) if sent is None else sent
    for batch in batches:
        seqs = batch["sequence_numbers"]
        assert set(seqs) <= sent
        np.testing.assert_array_equal(batch_rows(batch), sim.expected_eeg(seqs))
    return sum(len(b["sequence_numbers"]) for b in batches)


class Batches:
    """The EEG callback's batches, collected on the worker thread."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()
        sdk.clear_eeg_buffer()
        sdk.set_eeg_data_callback(self.add)

    def add(self, batch):
        with self.lock:
            self.items.append(batch)

    def snapshot(self):
        with self.lock:
            return list(self.items)

    async def wait(self, count, timeout=10.0):
        await wait_for(lambda: len(self.items) >= count, timeout, f"{count} EEG batches")
        return self.snapshot()


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_eeg_reaches_the_callback_with_the_values_the_simulator_sent(host):
    async def scenario(sim, client):
        batches = Batches()
        await client.start_stream(parser(), fs=SR.SR_1000Hz, gain=sdk.EegSignalGain.GAIN_24)
        got = await batches.wait(4)
        assert check_batches(sim, got) >= 1000
        seqs = [s for b in got for s in b["sequence_numbers"]]
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))  # none lost, none repeated
        assert all(b["rows"] == 250 and b["cols"] == 32 for b in got)
    run(scenario, host=host, eeg_rate_hz=500)


def test_a_link_and_a_python_thread_feed_the_shared_pipeline_at_once():
    """Both feed the one process-wide EEG path. Its buffer takes a message's samples at a time under its lock
    and cuts batches from them in arrival order; the batches are handed on after the lock, so batches cut on
    the two threads may overtake each other, and a batch may hold samples of both. The two counter ranges lie
    far apart, so no seam between them is taken for a gap to fill. What must hold: every sample reaches the
    callback once, with its own values, each feeder's samples in their order within a batch, in batches of
    exactly the batch length."""
    batch_len, first, total = 50, 50_000_000, 3000
    counts = np.random.default_rng(5).integers(-(1 << 23), 1 << 23, size=(total, 32))
    fed = list(range(first, first + total))

    def feed():
        other = sdk.MessageParser("thread", sdk.MsgType.Quelt)
        for i in range(0, total, 10):
            other.receive_data(fh.eeg_frame(fed[i:i + 10], counts=counts[i:i + 10]))
            time.sleep(0.002)  # spread over the link's frames

    async def scenario(sim, client):
        batches = Batches()
        sdk.set_cfg(batch_len, 100, 250)
        try:
            await client.start_stream(parser(), fs=SR.SR_1000Hz)
            await batches.wait(1)  # the simulator's configuration report has set the gain both decode with
            thread = threading.Thread(target=feed)
            thread.start()
            await wait_for(lambda: not thread.is_alive(), 20.0, "the thread's feeding")
            # The link's samples push the thread's last ones out of the buffer.
            await wait_for(lambda: set(fed) <= {s for b in batches.snapshot() for s in b["sequence_numbers"]}, 10.0,
                           "every sample of the thread")
        finally:
            sdk.set_cfg(250, 100, 250)
        got = batches.snapshot()
        assert all(b["rows"] == batch_len == len(b["sequence_numbers"]) for b in got)
        seqs = [s for b in got for s in b["sequence_numbers"]]
        assert len(seqs) == len(set(seqs))
        assert sorted(s for s in seqs if s >= first) == fed
        link = sorted(s for s in seqs if s < first)
        assert link == sim.sent_eeg_sequences()[:len(link)]  # none lost from the first on: only a tail is on its way
        for b in got:
            in_batch = np.array(b["sequence_numbers"])
            theirs = in_batch < first
            for own in (in_batch[theirs], in_batch[~theirs]):
                assert np.all(np.diff(own) > 0)  # each feeder's samples in its order
            rows = batch_rows(b)
            np.testing.assert_array_equal(rows[theirs], sim.expected_eeg(in_batch[theirs].tolist()))
            np.testing.assert_array_equal(rows[~theirs], fh.counts_to_microvolts(counts[in_batch[~theirs] - first], 4))
        assert sim.errors == []
    run(scenario)


LINK_ENDINGS = [
    ("close", lambda sim: sim.close_connections(), "Connection closed by peer.", "No active connection"),
    ("reset", lambda sim: sim.reset_connections(), "Failed to read: Os { code: 104, kind: ConnectionReset", None),
    ("silence", lambda sim: sim.silence(), "TCP read timeout occurred", None),
]


@pytest.mark.parametrize("name, misbehave, record, command_error", LINK_ENDINGS, ids=[c[0] for c in LINK_ENDINGS])
def test_a_link_that_ends_is_recorded_and_start_stream_connects_anew(name, misbehave, record, command_error):
    async def scenario(sim, client):
        batches = Batches()
        with Records() as records:
            await client.start_stream(parser(), fs=SR.SR_1000Hz)
            await batches.wait(1)
            misbehave(sim)
            await wait_for(lambda: records.matching(record, logging.WARNING), 8.0, record)
            if command_error:
                with pytest.raises(RuntimeError, match=command_error):
                    await client.get_battery_level()
            elif name == "silence":
                # After a read time-out the link still carries commands.
                battery = await client.get_battery_level()
                await sim.wait_for_command(lambda c: c.msg_id == battery)
                sim.resume()
            assert not records.matching("Connection already exists.")
            before = len(batches.snapshot())
            await client.start_stream(parser(), fs=SR.SR_1000Hz)
            assert not records.matching("Connection already exists.")
        assert len(sim.sessions) == 2 and sim.sessions[1].open
        if name == "silence":
            assert await sim.wait_for_disconnect(sim.sessions[0]) == "peer_closed"
        got = await batches.wait(before + 2)
        check_batches(sim, got)
        assert set(got[-1]["sequence_numbers"]) <= set(s for f in sim.sent_eeg() if f.session == 2 for s in f.seqs)
        assert sim.errors == []
    run(scenario)


GARBLED = [
    ("garbage", lambda sim: sim.inject_garbage(every=3, size=11), "Found header at index", logging.WARNING),
    ("bad_crc", lambda sim: sim.corrupt_crc(next_frames=4), "CRC16 verification failed", logging.ERROR),
    ("split", lambda sim: sim.set_chunking([1, 7, 50, 3, 300, 1000], delay_s=0.0005), None, None),
]


@pytest.mark.parametrize("name, misbehave, record, level", GARBLED, ids=[c[0] for c in GARBLED])
def test_garbled_bytes_cost_at_most_the_frames_they_touch(name, misbehave, record, level):
    async def scenario(sim, client):
        batches = Batches()
        with Records() as records:
            misbehave(sim)
            await client.start_stream(parser(), fs=SR.SR_500Hz)
            got = await batches.wait(3)
            if record:
                assert records.matching(record, level)
            assert not records.matching("Connection closed by peer.")
        # The simulator records a write once all its pieces are out: the data may be here before.
        last = got[-1]["sequence_numbers"][-1]
        await wait_for(lambda: last in set(sim.sent_eeg_sequences(include_corrupted=True)), 5.0, "the write records")
        intact = sim.sent_eeg_sequences()
        assert check_batches(sim, got, set(intact)) >= 750
        seqs = [s for b in got for s in b["sequence_numbers"]]
        assert seqs == [s for s in intact if seqs[0] <= s <= seqs[-1]]  # every intact frame arrived, in order
        if name == "bad_crc":
            assert sim.stats["corrupted_frames"] == 4
        assert len(sim.sessions) == 1 and sim.sessions[0].open
    run(scenario)


class Arrivals:
    """What the data callbacks receive: the EEG sample counters and IMU sample numbers, and how many
    impedance windows completed; collected on the worker threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {"eeg": [], "imu": [], "impedance": []}
        sdk.clear_eeg_buffer()
        sdk.set_eeg_data_callback(lambda batch: self.add("eeg", batch["sequence_numbers"]))
        sdk.set_imu_data_callback(lambda rows: self.add("imu", [int(row[0]) for row in rows]))
        sdk.set_imp_data_callback(lambda chip, values: self.add("impedance", [chip]))

    def add(self, kind, items):
        with self.lock:
            self.seen[kind].extend(items)

    def of(self, kind):
        with self.lock:
            return list(self.seen[kind])


LEADOFF_DEFAULTS = (sdk.LeadOffFreq.Ac31p2hz, sdk.LeadOffCurrent.Cur6nA)
IDENTITY_SOFT_IRON = (1, 0, 0, 0, 1, 0, 0, 0, 1)
# Every method that makes the headset send data again, and the data it brings.
DATA_STARTS = [
    ("start_eeg_stream", lambda c: c.start_eeg_stream(), "eeg"),
    ("enable_eeg_stream_mode", lambda c: c.enable_eeg_stream_mode(), "eeg"),
    ("update_eeg_config",
     lambda c: c.update_eeg_config(SR.SR_250Hz, sdk.EegSignalGain.GAIN_6, sdk.EegSignalSource.NORMAL), "eeg"),
    ("start_imu_stream", lambda c: c.start_imu_stream(), "imu"),
    ("set_imu_mag_calibration_advanced", lambda c: c.set_imu_mag_calibration_advanced(0, 0, 0, *IDENTITY_SOFT_IRON),
     "imu"),
    ("start_leadoff_check", lambda c: c.start_leadoff_check(False, *LEADOFF_DEFAULTS), "impedance"),
    ("enable_impedance_detection_mode", lambda c: c.enable_impedance_detection_mode(), "impedance"),
]


@pytest.mark.parametrize("name, start, kind", DATA_STARTS, ids=[c[0] for c in DATA_STARTS])
def test_data_started_after_a_read_timeout_is_read_on_the_same_connection(hooks, name, start, kind):
    """A program stops the stream and pauses longer than the read time-out, which ends the read loop while
    the connection stays open; the command that starts data again gets its data, on the same connection."""
    async def scenario(sim, client):
        hooks.tcp_set_read_timeout(client, 0.5)  # five seconds in use
        arrivals = Arrivals()
        sdk.set_cfg(25, 5, 25)  # small deliveries: data shows within a fraction of a second
        try:
            with Records() as records:
                await client.start_stream(parser())
                await wait_for(lambda: arrivals.of("eeg") and arrivals.of("imu"), 10.0, "EEG and IMU data")
                await client.stop_eeg_stream()
                await client.stop_imu_stream()
                await wait_for(lambda: records.matching("TCP read timeout occurred", logging.WARNING), 10.0,
                               "the read time-out")
                # Nothing is sent during the pause: data with a later counter was sent after the restart.
                sent = [s for f in sim.sent if f.kind == kind for s in f.seqs]
                last_before = max(sent, default=-1)
                before = len(arrivals.of("impedance"))
                await start(client)
                if kind == "impedance":  # no lead-off data was ever sent before
                    await wait_for(lambda: len(arrivals.of(kind)) > before, 10.0, "impedance after the restart")
                else:
                    await wait_for(lambda: any(s > last_before for s in arrivals.of(kind)), 10.0,
                                   f"{kind} data sent after the restart")
        finally:
            sdk.set_cfg(250, 100, 250)
        assert len(sim.sessions) == 1 and sim.sessions[0].open
        assert sim.errors == []
    run(scenario)


@pytest.mark.parametrize("where", ["eeg", "impedance"])
def test_disconnect_tcp_blocking_completes_inside_a_data_callback(where):
    async def scenario(sim, client):
        outcome = []

        def disconnect(*_):
            if not outcome:
                outcome.append("called")
                try:
                    outcome.append(client.disconnect_tcp_blocking())
                except BaseException as error:  # noqa: BLE001 - reported below
                    outcome.append(error)

        sdk.clear_eeg_buffer()
        if where == "eeg":
            sdk.set_eeg_data_callback(disconnect)
            await client.start_stream(parser(), fs=SR.SR_1000Hz)
        else:
            sdk.set_cfg(250, 100, 25)
            sdk.set_imp_data_callback(disconnect)
            await client.start_stream(parser())
            await client.enable_impedance_detection_mode()
        try:
            await wait_for(lambda: len(outcome) == 2, 10.0, "the disconnect inside the callback")
        finally:
            sdk.set_cfg(250, 100, 250)
        assert outcome == ["called", None]
        assert await sim.wait_for_disconnect(sim.sessions[0]) == "peer_closed"
        with pytest.raises(RuntimeError, match="No active connection"):
            await client.get_battery_level()
    run(scenario)
