"""QueltClient's commands against the headset simulator: the frames each method writes (decoded by the
simulator's own code), their message ids, their order on the wire, the pauses of the multi-frame methods as
lower bounds, failures, cancellation."""

import asyncio
import logging
import threading

import pytest

from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import frame_helper as fh

from tcp_support import (READ_JITTER_S, Records, commands_by_id, content, parser, reset_leadoff_check, run, settle,
                         wait_for)

SR, GAIN, SRC, IMU = sdk.EegSampleRate, sdk.EegSignalGain, sdk.EegSignalSource, sdk.ImuSampleRate
ON, OFF = {"value": True}, {}
START = {"eeg": {"enable": ON, "mode": "EEG_MODE_NORMAL"}}
STOP = {"eeg": {"enable": OFF}}

SINGLE_FRAME = [
    ("get_battery_level", (), {"hwInfoReq": ON}),
    ("get_device_info", (), {"deviceInfoReq": ON}),
    ("start_eeg_stream", (), START),
    ("stop_eeg_stream", (), STOP),
    ("stop_leadoff_check", (), STOP),
    ("start_imu_stream", (), {"imu": {"enable": ON}}),
    ("stop_imu_stream", (), {"imu": {"enable": OFF}}),
    ("get_eeg_config", (), {"eeg": {"configReq": ON, "leadOffReq": ON, "modeReq": ON}}),
    ("get_imu_config", (), {"imu": {"configReq": ON}}),
    ("set_imu_config", (IMU.SR_100Hz,), {"imu": {"config": {"freq": "IMU_SR_100Hz"}}}),
    ("set_imu_config", (IMU.SR_NONE,), {"imu": {"config": {}}}),
    ("set_eeg_config", (SR.SR_2000Hz, GAIN.GAIN_1, SRC.TEST_SIGNAL),
     {"eeg": {"config": {"freq": "EEG_SR_2000Hz", "gain": "EEG_GAIN_1", "source": "TEST_SIGNAL"}, "enable": OFF}}),
    ("set_eeg_config", (SR.SR_None, GAIN.GAIN_24, SRC.SHORTED),
     {"eeg": {"config": {"gain": "EEG_GAIN_24", "source": "SHORTED"}, "enable": OFF}}),
]


def test_single_frame_commands_reach_the_wire_in_call_order_with_their_ids():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        # Issued back to back without awaiting: each took its place and its id at call time.
        futures = [getattr(client, name)(*args) for name, args, _ in SINGLE_FRAME]
        ids = await asyncio.gather(*futures)
        assert ids == list(range(ids[0], ids[0] + len(ids)))
        got = await commands_by_id(sim, *ids)
        assert [content(c) for c in got] == [expected for _, _, expected in SINGLE_FRAME]
        assert all(c.kind == "AppMain" and c.destination == fh.MCU and c.source == fh.APP for c in got)
        assert [c.msg_id for c in sim.commands] == ids  # nothing else, nothing in between
    run(scenario)


@pytest.mark.parametrize("kwargs, config, rate", [
    ({}, None, None),
    ({"gain": GAIN.GAIN_24}, {"freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"}, 250),
    ({"fs": SR.SR_1000Hz}, {"freq": "EEG_SR_1000Hz", "gain": "EEG_GAIN_6", "source": "NORMAL"}, 1000),
    ({"fs": None, "gain": None, "signal": SRC.MVDD}, {"freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_6", "source": "MVDD"},
     250),
])
def test_start_stream_sequence(kwargs, config, rate):
    async def scenario(sim, client):
        start_id = await client.start_stream(parser(), **kwargs)
        got = await settle(sim, client)
        names = [c.name for c in got]
        tail = ["eeg_start", "imu_config", "imu_start"]
        assert names == (["eeg_config"] if config else []) + tail
        assert got[-3].msg_id == start_id
        assert content(got[-2]) == {"imu": {"config": {"freq": "IMU_SR_50Hz"}}}
        assert content(got[-1]) == {"imu": {"enable": ON}}
        assert [c.msg_id for c in got] == sorted(c.msg_id for c in got)
        assert got[-1].time - got[-2].time >= 0.100 - READ_JITTER_S
        if config:
            assert content(got[0]) == {"eeg": {"config": config, "enable": OFF}}
            assert got[1].time - got[0].time >= 0.150 - READ_JITTER_S
            assert start_id == got[0].msg_id + 1
        # A second start keeps the connection and still sends its frames.
        with Records() as records:
            again = await client.start_stream(parser())
            assert records.matching("Connection already exists.", logging.WARNING)
        await commands_by_id(sim, again)
        assert len(sim.sessions) == 1
    run(scenario)


def test_update_eeg_config_pauses_applies_and_resumes():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        start_id = await client.update_eeg_config(SR.SR_500Hz, GAIN.GAIN_12, SRC.NORMAL)
        stop, config, start = await settle(sim, client)
        assert (content(stop), content(start)) == (STOP, START)
        assert content(config) == {"eeg": {"config": {"freq": "EEG_SR_500Hz", "gain": "EEG_GAIN_12",
                                                      "source": "NORMAL"}, "enable": OFF}}
        assert start.msg_id == start_id == config.msg_id + 1 == stop.msg_id + 2
        assert config.time - stop.time >= 0.150 - READ_JITTER_S
        assert start.time - config.time >= 0.150 - READ_JITTER_S
        with pytest.raises(TypeError):
            client.update_eeg_config(SR.SR_500Hz, GAIN.GAIN_12)
        with pytest.raises(TypeError, match="^argument 'gain': 'int' object is not an instance of 'EegSignalGain'$"):
            client.update_eeg_config(SR.SR_500Hz, 7, SRC.NORMAL)
    run(scenario)


FAILURES_WHEN_NOT_CONNECTED = [
    ("get_battery_level", (), "Failed to send command to TCP server: {}"),
    ("set_eeg_config", (SR.SR_250Hz, GAIN.GAIN_6, SRC.NORMAL), "Failed to send EEG configuration: {}"),
    ("update_eeg_config", (SR.SR_250Hz, GAIN.GAIN_6, SRC.NORMAL), "Failed to stop EEG stream: {}"),
    ("enable_impedance_detection_mode", (), "Failed to stop EEG stream: {}"),
    ("disable_impedance_detection_mode", (), "Failed to stop impedance detection: {}"),
    ("enable_eeg_stream_mode", (), "Failed to stop impedance detection: {}"),
    ("start_leadoff_check", (False, sdk.LeadOffFreq.Dc, sdk.LeadOffCurrent.Cur24uA),
     "Failed to send command to TCP server: {}"),
    ("start_imu_gyro_calibration", (), "Failed to send command to TCP server: {}"),
    ("set_imu_mag_calibration_advanced", (1,) * 12, "Failed to send advanced mag calibration matrix: {}"),
]


def test_commands_of_a_client_that_is_not_connected_fail_with_their_texts():
    client = sdk.QueltClient("192.0.2.1", 9)

    async def scenario():
        try:
            for name, args, text in FAILURES_WHEN_NOT_CONNECTED:
                with pytest.raises(RuntimeError) as failed:
                    await getattr(client, name)(*args)
                assert str(failed.value) == text.format("No active connection"), name
            assert await client.stop_imu_gyro_calibration() is None  # ends the collection started above
        finally:
            await reset_leadoff_check()  # the lead-off methods above set it to DC at 24 uA
    asyncio.run(asyncio.wait_for(scenario(), 20))


def test_ids_are_consumed_at_call_time():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        a = await client.get_battery_level()
        with pytest.raises(RuntimeError, match="no running event loop"):
            await asyncio.to_thread(client.get_battery_level)  # a thread without a loop
        b = await client.get_battery_level()
        assert b == a + 2
    run(scenario)


def test_cancelling_a_sequence_releases_the_clients_lock():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        update = client.update_eeg_config(SR.SR_500Hz, GAIN.GAIN_12, SRC.NORMAL)
        await sim.wait_for_command("eeg_stop")
        update.cancel()
        # Queued behind the sequence: it goes out only if the dropped sequence let the lock go.
        battery_id = await asyncio.wait_for(client.get_battery_level(), 2.0)
        await commands_by_id(sim, battery_id)
        await asyncio.sleep(0.4)  # past both pauses: the rest of the sequence never comes
        assert [c.name for c in sim.commands] == ["eeg_stop", "hw_info_req"]
        with pytest.raises(asyncio.CancelledError):
            await update
    run(scenario)


def test_arguments_are_checked_at_call_time_and_nothing_is_sent():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        cases = [
            (lambda: client.start_stream("p"), TypeError,
             "argument 'py_parser': 'str' object is not an instance of 'MessageParser'"),
            (lambda: client.start_stream(parser(), fs=1), TypeError,
             "argument 'fs': 'int' object is not an instance of 'EegSampleRate'"),
            (lambda: client.set_imu_config(SR.SR_250Hz), TypeError,
             "argument 'fs': 'EegSampleRate' object is not an instance of 'ImuSampleRate'"),
            (lambda: client.enable_impedance_detection_mode(freq=None), TypeError,
             "argument 'freq': 'None' is not an instance of 'LeadOffFreq'"),
            (lambda: client.enable_impedance_detection_mode(loop_check=1), TypeError,
             "argument 'loop_check': 'int' object is not an instance of 'bool'"),
            (lambda: client.start_leadoff_check(True, sdk.LeadOffFreq.Dc), TypeError,
             "QueltClient.start_leadoff_check() missing 1 required positional argument: 'current'"),
            (lambda: client.get_battery_level(1), TypeError, None),
            (lambda: client.send_command(1, [256]), OverflowError, "out of range integral type conversion attempted"),
            (lambda: client.set_imu_mag_calibration_advanced(*(["x"] + [0] * 11)), TypeError, "argument 'h_x': "),
        ]
        for call, error, text in cases:
            with pytest.raises(error) as raised:
                call()
            if text:
                assert str(raised.value).startswith(text)
        battery = await client.get_battery_level()
        assert [c.msg_id for c in await settle(sim, client)] == [battery]
    run(scenario)


# Two seconds of signal at the highest rate: at least one full EDF record whatever the rate. The frames state
# no rate, so that they take the recording's.
FILLER = [fh.eeg_frame(list(range(s, s + 10)), counts=[[0] * 32] * 10, freq_code=0, gain_code=0)
          for s in range(0, 4000, 10)]


def recorded_rate(directory):
    """EEG_SAMPLE_RATE_HZ as an EDF recording started now reads it: the samples per record of signal 1
    (the header is written with the first record, so some samples are recorded first)."""
    path = sdk.start_edf_recording(str(directory), "P", "M", "X", "N")
    filler = sdk.MessageParser("filler", sdk.MsgType.Quelt)
    for frame in FILLER:
        filler.receive_data(frame)
    sdk.stop_edf_recording()
    with open(path, "rb") as f:
        header = f.read(256)
        signals = int(header[252:256])
        f.seek(256 + signals * 216)
        return int(f.read(8))


def test_the_requested_sample_rate_follows_each_configuration_written(tmp_path):
    # Read right after each step: frames and answers of the rate before, still on their way, do not count.
    # SR_None sends no rate: the headset keeps its own (1000 Hz), and once its answer is in, that counts.
    steps = [
        (lambda c: c.start_stream(parser(), fs=SR.SR_1000Hz), 1000),
        (lambda c: c.set_eeg_config(SR.SR_500Hz, GAIN.GAIN_1, SRC.NORMAL), 500),
        (lambda c: c.update_eeg_config(SR.SR_2000Hz, GAIN.GAIN_1, SRC.NORMAL), 2000),
        (lambda c: c.enable_eeg_stream_mode(gain=GAIN.GAIN_24), 250),
        (lambda c: c.enable_eeg_stream_mode(fs=SR.SR_1000Hz), 1000),
        (lambda c: c.enable_eeg_stream_mode(), 1000),  # no configuration sent: unchanged
        (lambda c: c.start_stream(parser()), 1000),
        (lambda c: c.get_eeg_config(), 1000),
        (lambda c: answered(c, c.set_eeg_config(SR.SR_None, GAIN.GAIN_6, SRC.NORMAL)), 1000),
        (lambda c: c.set_eeg_config(SR.SR_2000Hz, GAIN.GAIN_6, SRC.NORMAL), 2000),
    ]
    answers = []
    answers_lock = threading.Lock()

    def on_message(device, text):
        with answers_lock:
            answers.append(text)

    async def answered(client, command):
        """Runs the command, then returns once the headset's answers to it have been handled: a battery request
        written after it is answered behind them, and each answer is handled before it is handed on."""
        await command
        marker = f'"msgId":{await client.get_battery_level()},'

        def seen():
            with answers_lock:
                return any(marker in text for text in answers)
        await wait_for(seen, what="the answer to the battery request")

    async def scenario(sim, client):
        sdk.set_cfg(250, 100, 250)
        sdk.set_msg_resp_callback(on_message)
        for i, (step, rate) in enumerate(steps):
            await step(client)
            assert recorded_rate(tmp_path / str(i)) == rate, i
        await client.disconnect_tcp()
        with pytest.raises(RuntimeError, match="^Failed to send EEG configuration: No active connection$"):
            await client.set_eeg_config(SR.SR_500Hz, GAIN.GAIN_6, SRC.NORMAL)
        assert recorded_rate(tmp_path / "failed") == 2000  # a failed write leaves it as it was
    run(scenario)
