"""The headset simulator against its own codec: CRC, frames, EEG payloads, a plain asyncio
client streaming from it, and its misbehaviour on request. Loopback only; every wait bounded."""

import asyncio
import time

import numpy as np
import pytest

from tools.headset_simulator import FrameParser, HeadsetSimulator, afe, check_host, crc16_modbus, decode_envelope
from tools.headset_simulator import frame_helper as fh

from tcp_support import READ_JITTER_S


def test_crc16_modbus_check_values():
    assert crc16_modbus(b"123456789") == 0x4B37
    assert crc16_modbus(b"") == 0xFFFF
    frame = fh.build_frame(b"", source=2, destination=0)
    assert frame[:11] == b"HLVN\x02\x0b\x00\x00\x02\x00\x00"
    assert frame[11:] == crc16_modbus(frame[:11]).to_bytes(2, "little")
    assert fh.build_frame(bytes(300), 2, 1)[6:8] == b"\x2c\x01"


def _frames():
    return [fh.eeg_config_frame(4, 7, 1, msg_id=1), fh.hw_info_frame(85, msg_id=2),
            fh.eeg_frame([10, 11], counts=[[1] * 32, [-1] * 32], gain_code=7), fh.app_main_frame(3)]


@pytest.mark.parametrize("case", ["whole", "byte_by_byte", "garbage_between", "bad_crc_covering_next"])
def test_frames_round_trip_through_own_parser(case):
    frames = _frames()
    expected = frames
    if case == "garbage_between":
        stream = b"\x00\x01HLV\xff" + b"\x13\x37\x00".join(frames) + b"HL"
    elif case == "bad_crc_covering_next":
        # A false header whose length claims the next frames: only its prefix may be lost.
        false_header = fh.HEADER_PREFIX + (200).to_bytes(2, "little") + b"\x00\x02\x00"
        stream = fh.corrupt_crc(frames[0]) + false_header + b"".join(frames[1:])
        expected = frames[1:]
    else:
        stream = b"".join(frames)
    parser = FrameParser()
    pieces = [stream[i:i + 1] for i in range(len(stream))] if case == "byte_by_byte" else [stream]
    got = [f for piece in pieces for f in parser.feed(piece)]
    assert [f.raw for f in got] == expected
    kind, msg = decode_envelope(got[0].source, got[0].destination, got[0].payload)
    if case != "bad_crc_covering_next":
        assert (kind, msg.msg_id, msg.eeg.config.gain) == ("MainApp", 1, 7)
    else:
        assert parser.crc_errors >= 1


def test_eeg_payload_carries_signed_24_bit_big_endian_counts():
    counts = np.arange(32) * 1000 - 16000
    counts[0], counts[1], counts[2], counts[31] = afe.COUNT_MIN, afe.COUNT_MAX, -1, 1
    payload = afe.encode_payload(counts)
    assert len(payload) == 108
    assert payload[0:3] == bytes(afe.DEFAULT_STATUS)           # status bytes lead each chip block
    assert payload[3:9] == b"\x80\x00\x00\x7f\xff\xff"
    assert payload[105:108] == b"\x00\x00\x01"                   # channel 31: chip 4, sample 8
    assert afe.decode_payload(payload) == list(counts)
    one = bytearray(108)
    one[3:6] = b"\x00\x00\x01"
    assert afe.decode_microvolts(bytes(one), 7)[0] == pytest.approx(0.022351741790771484, rel=1e-7)
    one[3:6] = b"\x80\x00\x00"
    assert afe.decode_microvolts(bytes(one), 1)[0] == -4500000.0
    assert afe.decode_microvolts(b"\xff" * 108, 0)[0] == pytest.approx(-0.08940697, rel=1e-6)
    with pytest.raises(ValueError):
        afe.encode_payload([afe.COUNT_MAX + 1] + [0] * 31)


class Client:
    """A plain asyncio client speaking the simulator's own codec."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.parser = FrameParser()
        self.messages = []          # (arrival time, MainApp/BleApp)

    @classmethod
    async def connect(cls, host, port):
        return cls(*await asyncio.wait_for(asyncio.open_connection(host, port), 5))

    async def send(self, *frames):
        self.writer.write(b"".join(frames))
        await self.writer.drain()

    async def read_until(self, done, timeout):
        deadline = time.monotonic() + timeout
        while not done(self):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("client waited too long")
            data = await asyncio.wait_for(self.reader.read(65536), left)
            if not data:
                raise ConnectionError("closed by the simulator")
            now = time.monotonic()
            self.messages += [(now, decode_envelope(f.source, f.destination, f.payload)[1])
                              for f in self.parser.feed(data)]

    def samples(self):
        """(arrival time, counter, stat, payload, gain code) of every EEG sample received."""
        out = []
        for t, m in self.messages:
            if m.HasField("eeg") and m.eeg.HasField("data"):
                data = m.eeg.data
                for k in range(1, 11):
                    if data.HasField(f"sample_{k}"):
                        s = getattr(data, f"sample_{k}")
                        out.append((t, s.timestamp, s.stat, s.data, data.gain))
        return out

    def close(self):
        self.writer.close()


CONFIG_2000HZ_GAIN_24 = {"config": {"freq": "EEG_SR_2000Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"},
                         "enable": {}}
START = {"enable": {"value": True}, "mode": "EEG_MODE_NORMAL"}


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_client_configures_starts_and_streams_at_the_rate_asked(host):
    async def run():
        async with HeadsetSimulator(host=host, triggers={300: 5, 301: 0}) as sim:
            client = await Client.connect(host, sim.port)
            try:
                await client.send(fh.app_main_frame(41, eeg=CONFIG_2000HZ_GAIN_24))
                await asyncio.sleep(0.15)
                started = time.monotonic()
                await client.send(fh.app_main_frame(42, eeg=START))
                await client.read_until(lambda c: c.samples() and c.samples()[-1][1] >= 2000, 10)
                samples = client.samples()
            finally:
                client.close()

            report = client.messages[0][1]
            assert report.msg_id == 41 and report.eeg.config.freq == 4 and report.eeg.config.gain == 7
            # Counted by the sample counters, timed from the start command: the simulator never sends a sample
            # before it is due (counter / rate after the start) and catches up after a stall, so sample 2000
            # at 2 kHz comes after 1 s, and long before the 2 s the next slower rate would need.
            arrived = next(t for t, seq, *_ in samples if seq >= 2000) - started
            assert 1.0 <= arrived < 1.8
            seqs = [s[1] for s in samples]
            assert seqs == list(range(len(seqs)))
            assert {s[4] for s in samples} == {7}
            got = np.array([afe.decode_microvolts(s[3], 7) for s in samples], dtype=np.float32)
            assert np.array_equal(got, sim.expected_eeg(seqs))
            assert [s[2] for s in samples[299:302]] == [0, 5, 0]
            names = [(c.name, c.msg_id) for c in sim.commands]
            assert names == [("eeg_config", 41), ("eeg_start", 42)]
            assert sim.commands[1].time - sim.commands[0].time >= 0.15 - READ_JITTER_S
            assert not sim.errors and not sim.bad_frames
    asyncio.run(asyncio.wait_for(run(), 30))


def test_simulator_answers_information_battery_and_config_queries():
    async def run():
        async with HeadsetSimulator(battery_level=64, model="Q-Test") as sim:
            client = await Client.connect("127.0.0.1", sim.port)
            try:
                await client.send(fh.app_main_frame(7, hw_info_req={"value": True}),
                                  fh.app_main_frame(8, device_info_req={"value": True}),
                                  fh.app_main_frame(9, eeg={"configReq": {"value": True},
                                                            "leadOffReq": {"value": True},
                                                            "modeReq": {"value": True}}))
                await client.read_until(lambda c: len(c.messages) >= 3, 5)
            finally:
                client.close()
            hw, info, eeg = (m for _, m in client.messages)
            assert (hw.msg_id, hw.hw_info.bat_level) == (7, 64)
            assert (info.msg_id, info.device_info.model) == (8, "Q-Test")
            assert (eeg.msg_id, eeg.eeg.config.freq, eeg.eeg.config.gain, eeg.eeg.mode) == (9, 1, 4, 1)
            assert eeg.eeg.HasField("lead_off")
    asyncio.run(asyncio.wait_for(run(), 30))


def test_bad_crc_on_a_chosen_frame_with_writes_split_at_every_byte():
    async def run():
        async with HeadsetSimulator(eeg_rate_hz=1000) as sim:
            sim.corrupt_crc(seqs=[25])
            sim.set_chunking([1, 7, 64], delay_s=0.0005)
            client = await Client.connect("127.0.0.1", sim.port)
            try:
                await client.send(fh.app_main_frame(1, eeg=START))
                await client.read_until(lambda c: c.samples() and c.samples()[-1][1] >= 60, 10)
            finally:
                client.close()
            seqs = [s[1] for s in client.samples()]
            assert seqs[:50] == [s for s in range(60) if not 20 <= s < 30]
            assert client.parser.crc_errors == 1
            assert sim.corrupted_frames == 1
    asyncio.run(asyncio.wait_for(run(), 30))


@pytest.mark.parametrize("action, error", [("reset_connections", ConnectionResetError),
                                           ("close_connections", ConnectionError)])
def test_reset_sends_rst_and_close_sends_fin(action, error):
    async def run():
        async with HeadsetSimulator() as sim:
            client = await Client.connect("127.0.0.1", sim.port)
            try:
                await client.send(fh.app_main_frame(1, eeg=START))
                await client.read_until(lambda c: c.samples(), 5)
                getattr(sim, action)()
                with pytest.raises(error) as caught:
                    await client.read_until(lambda c: False, 5)
                if action == "close_connections":
                    assert str(caught.value) == "closed by the simulator"
            finally:
                client.close()
            assert sim.session.close_reason in ("reset_by_simulator", "closed_by_simulator")
    asyncio.run(asyncio.wait_for(run(), 30))


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.168.4.1", "localhost", "127.0.0.2"])
def test_only_loopback_bind_addresses_are_accepted(host):
    with pytest.raises(ValueError, match="127.0.0.1 or ::1 only"):
        HeadsetSimulator(host=host)
    assert check_host("::1") == "::1"


def test_leadoff_frames_follow_the_chip_asked_with_predictable_impedances():
    async def run():
        async with HeadsetSimulator(eeg_rate_hz=1000) as sim:
            client = await Client.connect("127.0.0.1", sim.port)
            leadoff = {"leadOff": {"chip": "CHIP_3", "acFreq": "AC_31P2HZ", "current": "CUR_24nA",
                                   "gain": "EEG_GAIN_1"}, "enable": {"value": True}, "mode": "EEG_MODE_LEAD_OFF"}
            try:
                await client.send(fh.app_main_frame(5, eeg={"enable": {}}), fh.app_main_frame(6, eeg=leadoff))
                await client.read_until(lambda c: len(c.samples()) >= 512, 10)
            finally:
                client.close()
            chips = {m.eeg.data.lead_off_chip for _, m in client.messages if m.eeg.HasField("data")}
            assert chips == {3}
            values = np.array([afe.decode_microvolts(s[3], 1) for s in client.samples()[:512]])
            # 512 samples at 1 kHz hold exactly 16 periods of 31.25 Hz.
            rms = np.sqrt(np.mean(values[:, 16:24] ** 2, axis=0))
            impedance = rms * np.sqrt(2) / 0.024 / 1000 - 10
            assert impedance == pytest.approx(sim.expected_impedance_kohm()[16:24], abs=0.01)
            assert [c.name for c in sim.commands] == ["eeg_stop", "leadoff_start"]
    asyncio.run(asyncio.wait_for(run(), 30))
