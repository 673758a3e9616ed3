"""A script that simply ends, while background threads of the SDK still want the interpreter lock, exits with
status 0 and no abort: CPython ends such threads while it finalises, and that must not take the process down.
Each scenario runs 20 times in fresh interpreters, because the race it guards against is timing-dependent."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pyedflib
import pytest

from conftest import HOOKS_DIR, ROOT

RUNS = 20
FATAL_MARKS = ("terminate called", "FATAL", "Aborted", "Segmentation fault")

PRELUDE = """
    import faulthandler, logging, sys, threading, time
    import numpy as np
    import quelt_sdk as q
    from tools.headset_simulator import frame_helper as fh
    faulthandler.dump_traceback_later(50, exit=True)   # a hang ends the child with its stacks

    def every_logger_at_level_5():
        class Drop(logging.Handler):
            def emit(self, record):
                pass
        root = logging.getLogger()
        root.addHandler(Drop())
        root.setLevel(5)

    def mixed_frames(count):
        # EEG first, then answers and IMU frames: the dispatchers still hold work when the script ends.
        frames = [fh.eeg_frame(list(range(i * 10, i * 10 + 10)), counts=np.full((10, 32), 1000)) for i in range(25)]
        for i in range(count):
            frames += [fh.hw_info_frame(80, msg_id=i), fh.device_info_frame(msg_id=i), fh.imu_frame(i)]
        return b"".join(frames)

    def set_every_callback():
        q.set_eeg_data_callback(lambda batch: None)
        q.set_imu_data_callback(lambda rows: None)
        q.set_msg_resp_callback(lambda device, text: None)
        q.set_imp_data_callback(lambda chip, values: None)
"""


def run_many(code: str, runs: int = RUNS, cwd=None, workers: int = 4):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(HOOKS_DIR), env.get("PYTHONPATH", "")])
    script = textwrap.dedent(PRELUDE) + textwrap.dedent(code)

    def one(index):
        return subprocess.run([sys.executable, "-c", script, str(index)], env=env, cwd=cwd, capture_output=True,
                              text=True, timeout=120)

    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(one, range(runs)))
    for index, result in enumerate(results):
        fatal = [mark for mark in FATAL_MARKS if mark in result.stderr]
        assert result.returncode == 0 and not fatal, f"run {index}: status {result.returncode}\n{result.stderr}"
    return results


def test_threads_waiting_for_the_lock_in_a_coroutine_and_on_a_pool_thread():
    run_many("""
        import _quelt_test_hooks as hooks
        hooks.hammer_gil()
        time.sleep(0.01)
    """)


@pytest.mark.parametrize("callbacks", [False, True], ids=["no callbacks", "every callback set"])
def test_frames_fed_then_exit_at_once(callbacks):
    run_many(f"""
        every_logger_at_level_5()
        if {callbacks}:
            set_every_callback()
        parser = q.MessageParser("exit", q.MsgType.Quelt)
        parser.receive_data(mixed_frames(200))
    """)


def test_callbacks_that_give_the_lock_up_while_the_script_ends():
    # Each callback sleeps, which gives the interpreter lock up: the script's end finds them inside
    # Python code, and CPython ends their threads when they ask for the lock back.
    # Log records go to a file handler, whose writes give the lock up too.
    run_many("""
        import os
        logging.basicConfig(level=5, stream=open(os.devnull, "w"))
        def nap(*args):
            time.sleep(0.002)
        q.set_eeg_data_callback(nap)
        q.set_imu_data_callback(nap)
        q.set_msg_resp_callback(nap)
        parser = q.MessageParser("exit", q.MsgType.Quelt)
        parser.receive_data(mixed_frames(200))
        time.sleep(0.01)
    """)


def test_a_stream_from_the_simulator_with_callbacks_running_and_no_disconnect():
    run_many("""
        import asyncio
        from tools.headset_simulator.thread import SimulatorThread
        every_logger_at_level_5()
        eeg, impedance = threading.Event(), threading.Event()
        set_every_callback()
        q.set_eeg_data_callback(lambda batch: eeg.set())
        # The impedance callback runs inside the link's receive task: a coroutine waits for the lock there.
        q.set_imp_data_callback(lambda chip, values: impedance.set())
        sim = SimulatorThread()
        host, port = sim.start()

        async def main():
            client = q.QueltClient(host, port)
            await client.start_stream(q.MessageParser("sim", q.MsgType.Quelt))
            assert await asyncio.get_running_loop().run_in_executor(None, eeg.wait, 20), "no EEG batch arrived"
            await client.enable_impedance_detection_mode(loop_check=True)
            return client

        client = asyncio.run(main())
        assert impedance.wait(20), "no impedance arrived"
    """)


def test_a_recording_running_at_exit_leaves_a_file_valid_to_its_last_record(tmp_path):
    results = run_many("""
        every_logger_at_level_5()
        parser = q.MessageParser("exit", q.MsgType.Quelt)
        path = q.start_edf_recording(f"rec{sys.argv[1]}", "P001", "M", "01-JAN-1990", "T")
        print(path, flush=True)
        for second in range(4):
            for i in range(0, 250, 10):
                seqs = list(range(second * 250 + i, second * 250 + i + 10))
                parser.receive_data(fh.eeg_frame(seqs, counts=np.full((10, 32), 1000 + second)))
    """, cwd=tmp_path)
    for result in results:
        path = tmp_path / result.stdout.strip()
        reader = pyedflib.EdfReader(str(path))
        try:
            records = reader.datarecords_in_file
            assert 0 <= records <= 4
            for channel in (0, 31):
                assert len(reader.readSignal(channel)) == records * 250
            assert reader.getStartdatetime() is not None
        finally:
            reader.close()


def test_an_awaitable_outcome_still_being_posted_when_the_script_ends():
    # The runtime thread that posts an outcome runs Python code (the loop's thread-safe call) with the lock;
    # here it is still inside that call, waiting to take the lock back, when the script ends.
    run_many("""
        import asyncio

        class SlowToPost(asyncio.SelectorEventLoop):
            def call_soon_threadsafe(self, *args, **kwargs):
                handle = super().call_soon_threadsafe(*args, **kwargs)
                time.sleep(0.2)  # lets the loop, and then the script, end meanwhile
                return handle

        class SlowFarewell:
            def __del__(self):
                time.sleep(0.6)  # finalisation is under way: the posting thread wakes up meanwhile

        async def main():
            return await q.PyTcpClient("192.0.2.1", 9).disconnect_tcp()

        farewell = SlowFarewell()
        assert SlowToPost().run_until_complete(main()) == ()
    """, runs=4)


def test_ble_callbacks_that_give_the_lock_up_while_the_script_ends(fake_bluez):
    # The scan-result and device-discovered callbacks sleep while the fake keeps advertising; the script ends
    # with the scan running. One child at a time: they share the fake's adapter.
    adapter = fake_bluez.add_adapter("hci0")
    device = fake_bluez.add_device(adapter, "AA:BB:CC:DD:EE:01", name="Headset", rssi=-40,
                                   uuids=["0d740001-d26f-4dbb-95e8-a4f5c55c57a9"])
    run_many(f"""
        import asyncio, os
        sys.path.insert(0, {str(ROOT / "tests" / "fakes")!r})
        from fake_bluez_control import FakeBluezControl
        fake = FakeBluezControl(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        def nap(*args):
            time.sleep(0.002)
        q.set_scan_result_callback(nap)
        q.set_device_discovered_callback(nap)
        async def init():
            await q.init_adapter()
        asyncio.run(init())
        q.ble_start_scan()
        for level in range(40):
            fake.advertise({device!r}, manufacturer_data={{0x4C48: bytes([level, 0])}})
        time.sleep(0.01)
    """, runs=8, workers=1)
