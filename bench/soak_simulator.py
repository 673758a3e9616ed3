"""The soak's headset (bench/soak.py): the simulator in a process of its own, with the bookkeeping of the
samples it sent beside it, driven through a pipe.

A headset is a machine of its own; run in the soak's process, the simulator's records and buffers would sit in
the same heap as the SDK and blur the resident memory the soak measures. The child keeps the record of every
frame it sent and sorts it (soak_ledger.SentLedger) on request; only run lists, counters and the update's outcome
cross the pipe.

    headset = SimulatorProcess(sent_log_limit)   # starts the child; headset.port is its TCP port on 127.0.0.1
    headset.expect_ota(image)                    # the image the next firmware update must deliver
    headset.update_window(start, end)            # monotonic times (end None while it runs); samples
                                                 # written inside count apart
    headset.drain(older_than)                    # sorts the frames written before that monotonic time
    headset.ota_outcome()                        # holds_image, problems, phase
    ledger, stats, errors = headset.finish(end_mark)  # sorts the rest, stops the simulator and the child
"""

import multiprocessing.connection
import os
import pathlib
import socket
import subprocess
import sys
import threading

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
START_TIMEOUT_S = 30.0
CALL_TIMEOUT_S = 60.0


class LedgerRuns:
    """The sorted runs of the child's ledger, with the interface of soak_ledger.Runs that the report uses."""

    def __init__(self, merged):
        self.runs = [list(run) for run in merged]

    def merged(self):
        return self.runs

    def count(self):
        return sum(end - start for start, end in self.runs)


class LedgerResult:
    def __init__(self, parts):
        self.counted = LedgerRuns(parts["counted"])
        self.update = LedgerRuns(parts["update"])
        self.leadoff = LedgerRuns(parts["leadoff"])
        self.tail = LedgerRuns(parts["tail"])
        self.frames_seen = parts["frames_seen"]


class SimulatorProcess:
    def __init__(self, sent_log_limit):
        parent_end, child_end = socket.socketpair()
        self.child = subprocess.Popen([sys.executable, __file__, "--fd", str(child_end.fileno()),
                                       "--sent-log-limit", str(sent_log_limit)],
                                      pass_fds=(child_end.fileno(),), cwd=str(ROOT))
        child_end.close()
        self.conn = multiprocessing.connection.Connection(parent_end.detach())
        self.lock = threading.Lock()
        if not self.conn.poll(START_TIMEOUT_S):
            self.child.kill()
            raise RuntimeError("the simulator process did not start")
        self.port = self.conn.recv()

    def call(self, *command):
        with self.lock:
            self.conn.send(command)
            if not self.conn.poll(CALL_TIMEOUT_S):
                raise RuntimeError(f"the simulator process did not answer {command[0]}")
            kind, value = self.conn.recv()
        if kind == "error":
            raise RuntimeError(f"the simulator process failed on {command[0]}: {value}")
        return value

    def expect_ota(self, image):
        self.call("expect_ota", image)

    def update_window(self, start, end):
        self.call("update_window", start, end)

    def drain(self, older_than):
        self.call("drain", older_than)

    def ota_outcome(self):
        return self.call("ota_outcome")

    def finish(self, end_mark):
        parts = self.call("finish", end_mark)
        self.close()
        return LedgerResult(parts), parts["stats"], parts["errors"]

    def close(self):
        try:
            self.conn.close()
        finally:
            try:
                self.child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()


def serve(fd, sent_log_limit):
    sys.path[:0] = [str(ROOT), str(BENCH)]
    from soak_ledger import SentLedger
    from tools.headset_simulator import SimulatorThread

    conn = multiprocessing.connection.Connection(fd)
    sim_thread = SimulatorThread(sent_log_limit=sent_log_limit)
    sim_thread.start()
    sim = sim_thread.sim
    ledger = SentLedger(sim)
    ota = None
    conn.send(sim_thread.port)

    def finish(end_mark):
        ledger.drain_all(end_mark)
        stats = dict(sim.stats)
        errors = [list(error) for error in sim.errors]
        sim_thread.stop()
        return {"counted": ledger.counted.merged(), "update": ledger.update.merged(),
                "leadoff": ledger.leadoff.merged(), "tail": ledger.tail.merged(),
                "frames_seen": ledger.frames_seen, "stats": stats, "errors": errors}

    def expect_ota(image):
        nonlocal ota
        ota = sim_thread.call(sim.expect_ota_image, image)

    def ota_outcome():
        return {"holds_image": ota.holds_image, "problems": list(ota.problems), "phase": str(ota.phase)}

    handlers = {"expect_ota": expect_ota, "update_window": ledger.update_window, "drain": ledger.drain,
                "ota_outcome": ota_outcome, "finish": finish}
    while True:
        try:
            command = conn.recv()
        except EOFError:
            break
        name, args = command[0], command[1:]
        try:
            conn.send(("ok", handlers[name](*args)))
        except Exception as error:  # noqa: BLE001 - reported to the soak, which decides
            conn.send(("error", f"{type(error).__name__}: {error}"))
        if name == "finish":
            break
    sim_thread.stop()


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--sent-log-limit", type=int, required=True)
    arguments = parser.parse_args()
    serve(arguments.fd, arguments.sent_log_limit)
