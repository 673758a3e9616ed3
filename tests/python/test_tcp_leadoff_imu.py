"""QueltClient's lead-off and impedance methods and its IMU calibration against the headset simulator: the
frames, their ids and pauses, impedances per chip through the loop cycle with the chip switches the polling
closure sends, failed switches in the log, calibration offsets and the corrections sent."""

import asyncio
import logging
import threading
import time

import pytest

from quelt_sdk import _quelt_sdk as sdk
from tools.headset_simulator import frame_helper as fh

from tcp_support import (READ_JITTER_S, Records, commands_by_id, content, parser, reset_leadoff_check, run, settle,
                         wait_for)

FREQ, CUR = sdk.LeadOffFreq, sdk.LeadOffCurrent
ON, OFF = {"value": True}, {}
STOP = {"eeg": {"enable": OFF}}
START = {"eeg": {"enable": ON, "mode": "EEG_MODE_NORMAL"}}


def leadoff(chip, ac_freq="AC_31P2HZ", current="CUR_6nA"):
    return {"eeg": {"leadOff": {"chip": f"CHIP_{chip}", "acFreq": ac_freq, "current": current, "gain": "EEG_GAIN_1"},
                    "enable": ON, "mode": "EEG_MODE_LEAD_OFF"}}


def test_start_leadoff_check_writes_the_pair_for_chip_one_in_one_write():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        pair_id = await client.start_leadoff_check(False, FREQ.Ac7p8hz, CUR.Cur24uA)
        stop, start = await commands_by_id(sim, pair_id - 1, pair_id)
        assert (content(stop), content(start)) == (STOP, leadoff(1, "AC_7P8HZ", "CUR_24uA"))
        assert stop.read_no == start.read_no  # back to back, one write
        assert len(await settle(sim, client)) == 2
    run(scenario)


MODE_SEQUENCES = [
    ("enable_impedance_detection_mode", {}, [STOP, STOP, leadoff(1)], [0.150, 0.0]),
    ("enable_impedance_detection_mode", {"freq": FREQ.Dc, "current": CUR.Cur6uA}, [STOP, STOP, leadoff(1, "DC", "CUR_6uA")],
     [0.150, 0.0]),
    ("disable_impedance_detection_mode", {}, [STOP, START], [0.150]),
    ("enable_eeg_stream_mode", {}, [STOP, START], [0.150]),
    ("enable_eeg_stream_mode", {"gain": sdk.EegSignalGain.GAIN_24},
     [STOP, {"eeg": {"config": {"freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"}, "enable": OFF}},
      START], [0.150, 0.150]),
    ("enable_eeg_stream_mode", {"fs": sdk.EegSampleRate.SR_1000Hz, "signal": None},
     [STOP, {"eeg": {"config": {"freq": "EEG_SR_1000Hz", "gain": "EEG_GAIN_6", "source": "NORMAL"}, "enable": OFF}},
      START], [0.150, 0.150]),
]


@pytest.mark.parametrize("method, kwargs, frames, pauses", MODE_SEQUENCES)
def test_mode_switch_sequences(method, kwargs, frames, pauses):
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        last_id = await getattr(client, method)(**kwargs)
        got = await settle(sim, client)
        assert [content(c) for c in got] == frames
        assert got[-1].msg_id == last_id
        assert [c.msg_id for c in got] == list(range(got[0].msg_id, got[0].msg_id + len(got)))
        for (a, b), pause in zip(zip(got, got[1:]), pauses):
            assert b.time - a.time >= pause - READ_JITTER_S
    run(scenario)


def test_impedance_per_chip_through_the_loop_cycle():
    async def scenario(sim, client):
        calls = []
        # Designs the filter banks anew: the impedance filters start from zero state, whatever ran before.
        sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250.0)
        sdk.set_cfg(250, 100, 125)
        sdk.set_imp_data_callback(lambda chip, values: calls.append((chip, values)))
        try:
            await client.start_stream(parser())
            first_id = await client.enable_impedance_detection_mode(loop_check=True)
            await wait_for(lambda: len(calls) >= 9, 20.0, "nine impedance windows")
        finally:
            sdk.set_cfg(250, 100, 250)
            sdk.set_env_noise_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250.0)  # and leaves them at zero state
        assert [chip for chip, _ in calls[:9]] == [1, 2, 3, 4, 1, 2, 3, 4, 1]
        # Before its first window a chip's channels keep the zeros the check started with.
        assert calls[0][1][8:] == [0.0] * 24 and calls[1][1][16:] == [0.0] * 16
        second = {chip: values[(chip - 1) * 8:chip * 8] for chip, values in calls[4:8]}
        for own in second.values():
            assert own == sorted(own) and own[-1] > own[0]  # the simulator's impedance rises with the channel
        for low, high in ((1, 2), (2, 3), (3, 4)):
            assert max(second[low]) < min(second[high])  # and so from chip to chip
        switches = [c for c in sim.commands if c.name == "leadoff_start"]
        chips = [content(c)["eeg"]["leadOff"]["chip"] for c in switches[:9]]
        assert chips == [f"CHIP_{n}" for n in (1, 2, 3, 4, 1, 2, 3, 4, 1)]
        assert switches[0].msg_id == first_id
        # Each switch is a pair in one write: the stop message right before it.
        by_id = {c.msg_id: c for c in sim.commands}
        assert all(content(by_id[s.msg_id - 1]) == STOP and by_id[s.msg_id - 1].read_no == s.read_no
                   for s in switches[1:9])
    run(scenario)


def lead_off_window(chip, packets=25):
    frames = []
    for first in range(0, packets, 5):
        frames.append(fh.eeg_frame(list(range(first, first + 5)), counts=[[1000] * 32] * 5, lead_off_chip=chip))
    return b"".join(frames)


@pytest.mark.parametrize("method, args", [("enable_impedance_detection_mode", (True,)),
                                          ("start_leadoff_check", (True, FREQ.Ac31p2hz, CUR.Cur6nA))])
def test_a_chip_switch_for_a_client_without_link_is_logged(method, args):
    client = sdk.QueltClient("192.0.2.1", 9)
    feeder = sdk.MessageParser("feeder", sdk.MsgType.Quelt)

    async def install():
        with pytest.raises(RuntimeError, match="No active connection"):
            await getattr(client, method)(*args)
    with Records() as records:
        asyncio.run(install())
        sdk.set_cfg(250, 100, 25)
        try:
            feeder.receive_data(lead_off_window(1))  # a window of chip 1: the closure asks for chip 2
        finally:
            sdk.set_cfg(250, 100, 250)
            asyncio.run(reset_leadoff_check())  # the loop moved the check to chip 2
        text = "Failed to send switch_and_start_leadoff_check command in multi-chip polling: No active connection"
        deadline = time.monotonic() + 5
        while not records.matching(text) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert [(name, level) for name, level, _ in records.matching(text)] == [
            ("quelt_sdk.python.quelt.py_tcp_client", logging.ERROR)]


def test_gyro_and_mag_calibration_offsets_and_corrections():
    async def scenario(sim, client):
        await client.start_stream(parser())
        await client.set_imu_config(sdk.ImuSampleRate.SR_100Hz)
        raw_gyro = await client.start_imu_gyro_calibration()
        raw_mag = await client.start_imu_mag_calibration()
        raw = await commands_by_id(sim, raw_gyro, raw_mag)
        assert [content(c) for c in raw] == [{"imu": {"config": {"gyroType": "RAW_DATA"}, "enable": ON}},
                                             {"imu": {"config": {"magType": "RAW_DATA"}, "enable": ON}}]
        await wait_for(lambda: client.get_imu_mag_calibration_sample_count() >= 90, 10.0, "90 mag samples")
        assert client.get_imu_calibration_sample_count() >= 90

        gyro = await client.stop_imu_gyro_calibration()
        mag = await client.stop_imu_mag_calibration()
        assert gyro == (0.5, -1.25, 2.0)  # the simulator's constant bias
        assert mag == (10.0, -20.0, 5.0)  # its hard-iron centre
        assert client.get_imu_calibration_sample_count() == 0
        got = await settle(sim, client)
        tail = [content(c) for c in got[-4:]]
        corrections = [c for c in got if c.name == "imu_correction"]
        assert [content(c) for c in corrections] == [
            {"imu": {"config": {"correction": {"gyro": {"x": 0.5, "y": -1.25, "z": 2.0}}}}},
            {"imu": {"config": {"correction": {"magHardIron": {"x": 10.0, "y": -20.0, "z": 5.0}}}}}]
        assert {"imu": {"config": {"gyroType": "CALIBRATED_DATA"}, "enable": ON}} in tail
        assert {"imu": {"config": {"magType": "CALIBRATED_DATA"}, "enable": ON}} in tail
        for correction in corrections:
            sensor = "gyroType" if "gyro" in correction.as_dict()["imu"]["config"]["correction"] else "magType"
            (switch,) = [c for c in got if content(c) == {"imu": {"config": {sensor: "CALIBRATED_DATA"}, "enable": ON}}]
            assert switch.time - correction.time >= 0.500 - READ_JITTER_S
        # A second stop finds nothing and sends nothing.
        assert await client.stop_imu_gyro_calibration() is None
        assert await client.stop_imu_mag_calibration() is None
        assert len(await settle(sim, client)) == len(got)
    run(scenario, imu_rate_hz=100)


def test_popping_mag_samples_ends_the_collection():
    async def scenario(sim, client):
        await client.start_stream(parser())
        await client.start_imu_mag_calibration()
        await wait_for(lambda: client.get_imu_mag_calibration_sample_count() >= 3, 10.0, "3 mag samples")
        with Records() as records:
            samples = client.pop_imu_mag_calibration_raw_samples()
            assert records.matching(f"IMU mag calibration: only {len(samples)} samples")
        assert len(samples) >= 3 and all(type(s) is tuple and len(s) == 3 for s in samples)
        for x, y, z in samples:  # on the simulator's circle around its hard-iron centre
            assert abs(((x - 10.0) ** 2 + (y + 20.0) ** 2) ** 0.5 - 40.0) < 1e-3
        await asyncio.sleep(0.1)
        assert client.get_imu_mag_calibration_sample_count() == 0
        assert client.pop_imu_mag_calibration_raw_samples() == []
        assert await client.stop_imu_mag_calibration() is None
    run(scenario)


def test_advanced_mag_calibration_sends_the_matrices_then_switches_the_output():
    async def scenario(sim, client):
        await client.start_data_stream(parser())
        assert await client.set_imu_mag_calibration_advanced(0, 0.5, -2, 1, 0, 0, 0, 1, 0, 0, 0, 1) == ()
        correction, switch = await settle(sim, client)
        assert content(correction) == {"imu": {"config": {"correction": {
            "magHardIron": {"y": 0.5, "z": -2.0}, "magSoftIronA": {"x": 1.0}, "magSoftIronB": {"y": 1.0},
            "magSoftIronC": {"z": 1.0}}}}}
        assert content(switch) == {"imu": {"config": {"magType": "CALIBRATED_DATA"}, "enable": ON}}
        assert switch.time - correction.time >= 0.500 - READ_JITTER_S
        assert switch.msg_id == correction.msg_id + 1
    run(scenario)
