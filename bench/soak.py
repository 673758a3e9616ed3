#!/usr/bin/env python3
"""A soak of the Wi-Fi road: an hour of 2 kHz streaming with everything else going on at once.

The headset simulator runs in a process of its own (soak_simulator.py), so that the resident memory measured
here is the SDK's and the script's; one QueltClient streams 32 channels
at 2 kHz (`start_stream` with SR_2000Hz) for --minutes (default 60) while:
- every logger is at level 5, with a handler that formats each record and drops it, so that the whole path of a
  log record runs (the native side's debug records included);
- the EEG, IMU, message, impedance and firmware-update callbacks call blocking functions: a short `time.sleep`
  and an append to a file, opened and closed each time;
- an EDF recording is started and stopped every few minutes into a temporary directory (`start_edf_recording`,
  `stop_edf_recording`), and each file is read back with pyedflib, in a child process, as soon as it is closed;
- the lead-off cycle runs periodically (`enable_impedance_detection_mode(loop_check=True)` until every chip has
  reported impedances, then `disable_impedance_detection_mode()`);
- one firmware update over the same TCP link runs in the middle (`tcp_start_dfu` against the simulator's
  `expect_ota_image`), and one more during the warm-up.

The warm-up (the first 5 minutes) runs every step once (an EDF recording, a lead-off cycle, a firmware update),
so that what a first use brings in for good (the code pages of a path run for the first time, the C heap of each
runtime worker growing to its working size) is in place before the memory is measured.

Reported (targets in brackets):
- deadlocks [0]: a watchdog thread counts every awaited or blocking SDK call that does not finish within a
  generous bound, every callback stream that stops arriving while it is due (EEG while the headset streams
  EEG, IMU throughout, impedance during the lead-off cycle), and any stretch in which the interpreter did not
  run the watchdog at all; each one writes the Python stacks of every thread (faulthandler) and, when gdb is
  installed, the native stacks of every thread to the stack file. A faulthandler timer, re-armed by the
  watchdog every second, dumps the Python stacks even when no Python code can run any more.
- samples lost outside the update [0]: the simulator's record of every EEG sample it wrote (drained as the
  run goes) against the sample indices of the batches that reached the EEG callback. Samples written while
  the update ran (with a margin either side), lead-off samples (they never reach the EEG callback) and the
  last second before the end are counted apart; the simulator's own sent counter checks the bookkeeping.
- resident memory (VmRSS from /proc/self/status) every minute; growth from the end of the warm-up (the first
  5 minutes) to the end [< 5 %], the highest value after the warm-up and the least-squares slope; beside it the
  C allocator's bytes in use and kept free (mallinfo2) and the interpreter's allocated blocks, which tell a
  leak (in use rises) from pages the allocator keeps after a large allocation was freed (kept free rises).
- every EDF file: opened by pyedflib, 32 signals at 2000 Hz, one data record per second of recording.
- the firmware update: its state texts, last progress, and whether the headset holds the whole image.

Run by hand after scripts/setup.sh, never in CI (try two minutes first):
    .venv/bin/python bench/soak.py --minutes 2
    nohup .venv/bin/python bench/soak.py --out DIR > DIR/soak.txt 2>&1 &
Exit status 0 when every target is met, 1 otherwise.
"""

import argparse
import asyncio
import json
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from soak_ledger import Runs, difference, merge, size  # noqa: E402
from soak_simulator import SimulatorProcess  # noqa: E402
from soak_watchdog import Watchdog, now  # noqa: E402

SAMPLE_RATE_HZ = 2000
CHANNELS = 32
CHIPS = (1, 2, 3, 4)
IMAGE_SIZE = 128 * 1024 + 77        # not a multiple of the update's chunk size

# Watchdog bounds: generous, so that only a call or a stream that is really stuck trips them on a loaded machine.
UPDATE_BOUND_S = 180.0              # a firmware update from its start to Completed or Error
EEG_SILENCE_S = 15.0                # batches come 8 times a second
IMU_SILENCE_S = 15.0                # 100 IMU rows every 2 s at 50 Hz
IMPEDANCE_SILENCE_S = 30.0          # a lead-off window per chip takes well under a second

# Blocking work in the callbacks.
EEG_SLEEP_S = 0.005
IMU_SLEEP_S = 0.001
MESSAGE_SLEEP_S = 0.0005
IMPEDANCE_SLEEP_S = 0.002
DFU_SLEEP_S = 0.002

UPDATE_MARGIN_S = 2.0               # samples written this close to the update count as the update's
DRAIN_AGE_S = 5.0                   # the simulator's records are classified once they are this old
SENT_LOG_LIMIT = 400_000            # the simulator's record of sent frames; drained long before it fills


# ---- logging ---------------------------------------------------------------------------------------------

class FormatAndDrop(logging.Handler):
    """Formats every record (so the message and its arguments are rendered) and drops it; counts records by
    level, and warnings and errors by their text with the numbers left out, for the report."""

    def __init__(self):
        super().__init__(1)
        self.setFormatter(logging.Formatter("%(asctime)s %(threadName)s %(levelname)s %(name)s: %(message)s"))
        self.lock_ = threading.Lock()
        self.by_level = {}
        self.problems = {}
        self.formatted_chars = 0

    def emit(self, record):
        text = self.format(record)
        with self.lock_:
            self.formatted_chars += len(text)
            self.by_level[record.levelname] = self.by_level.get(record.levelname, 0) + 1
            if record.levelno >= logging.WARNING:
                key = f"{record.levelname} {record.name}: " + re.sub(r"\d+", "N", record.getMessage())[:100]
                self.problems[key] = self.problems.get(key, 0) + 1

    def snapshot(self):
        with self.lock_:
            return dict(self.by_level), dict(self.problems)


def every_logger_at_level_5(handler):
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(5)
    for name in ("quelt_sdk", "hv_ble_core", "asyncio"):
        logging.getLogger(name).setLevel(5)
    for logger in list(logging.root.manager.loggerDict.values()):
        if isinstance(logger, logging.Logger):
            logger.setLevel(5)


# ---- callbacks -------------------------------------------------------------------------------------------

class BlockingAppend:
    """Appends a line to a file, opening and closing it on every call: file I/O in a callback."""

    def __init__(self, path):
        self.path = path

    def __call__(self, line):
        with open(self.path, "a") as file:
            file.write(line + "\n")


class Callbacks:
    def __init__(self, workdir):
        self.lock = threading.Lock()
        self.received = Runs()
        self.eeg_batches = 0
        self.eeg_rows = 0
        self.eeg_behind = 0
        self.empty_batches = 0
        self.imu_calls = 0
        self.imu_rows = 0
        self.messages = 0
        self.impedance_calls = 0
        self.impedance_chips = set()
        self.dfu_states = []
        self.dfu_progress = None
        self.eeg_times = []         # (time, first counter) of batches, for the stretch of a loss
        self.last = {"eeg": None, "imu": None, "message": None, "impedance": None}
        self.eeg_file = BlockingAppend(workdir / "eeg.txt")
        self.imu_file = BlockingAppend(workdir / "imu.txt")
        self.message_file = BlockingAppend(workdir / "messages.txt")
        self.impedance_file = BlockingAppend(workdir / "impedance.txt")
        self.dfu_file = BlockingAppend(workdir / "dfu.txt")

    def eeg(self, batch):
        seqs = batch["sequence_numbers"]
        t = now()
        with self.lock:
            self.last["eeg"] = t
            self.eeg_batches += 1
            self.eeg_rows += batch["rows"]
            if not seqs:
                self.empty_batches += 1
            else:
                self.eeg_behind += self.received.add_sequence(seqs)
        time.sleep(EEG_SLEEP_S)
        self.eeg_file(f"{t:.3f} {seqs[0] if seqs else '-'} {len(seqs)}")

    def imu(self, rows):
        t = now()
        with self.lock:
            self.last["imu"] = t
            self.imu_calls += 1
            self.imu_rows += len(rows)
        time.sleep(IMU_SLEEP_S)
        self.imu_file(f"{t:.3f} {len(rows)} {rows[0][:3] if rows else ''}")

    def message(self, device, text):
        t = now()
        with self.lock:
            self.last["message"] = t
            self.messages += 1
        time.sleep(MESSAGE_SLEEP_S)
        self.message_file(f"{t:.3f} {device} {len(text)}")

    def impedance(self, chip, values):
        t = now()
        with self.lock:
            self.last["impedance"] = t
            self.impedance_calls += 1
            self.impedance_chips.add(chip)
        time.sleep(IMPEDANCE_SLEEP_S)
        self.impedance_file(f"{t:.3f} {chip} " + " ".join(f"{v:.1f}" for v in values[(chip - 1) * 8:chip * 8]))

    def dfu_state(self, state):
        with self.lock:
            self.dfu_states.append((now(), state))
        time.sleep(DFU_SLEEP_S)
        self.dfu_file(f"{now():.3f} state {state}")

    def dfu_progress_(self, percent, sent, total):
        with self.lock:
            self.dfu_progress = (percent, sent, total)
        time.sleep(DFU_SLEEP_S)
        self.dfu_file(f"{now():.3f} progress {percent:.1f} {sent} {total}")

    def install(self, sdk):
        sdk.set_eeg_data_callback(self.eeg)
        sdk.set_imu_data_callback(self.imu)
        sdk.set_msg_resp_callback(self.message)
        sdk.set_imp_data_callback(self.impedance)
        sdk.set_dfu_state_py_callback(self.dfu_state)
        sdk.set_dfu_progress_py_callback(self.dfu_progress_)

    @staticmethod
    def remove(sdk):
        for setter in (sdk.set_eeg_data_callback, sdk.set_imu_data_callback, sdk.set_msg_resp_callback,
                       sdk.set_imp_data_callback, sdk.set_dfu_state_py_callback, sdk.set_dfu_progress_py_callback):
            setter(None)


# ---- the run ---------------------------------------------------------------------------------------------

class Plan:
    """When things happen, in seconds from the first batch. An hour: EDF recordings of 3 minutes every 4, the
    lead-off cycle every 5 minutes, the update at the half, warm-up 5 minutes (with an update of its own while
    a recording runs), RSS every minute. Shorter runs scale these down, with floors that keep each step
    meaningful."""

    def __init__(self, minutes):
        self.total_s = minutes * 60.0
        scale = self.total_s / 3600.0
        self.warmup_s = min(300.0, self.total_s / 4)
        self.rss_every_s = min(60.0, max(5.0, 60.0 * scale))
        self.edf_period_s = max(30.0, 240.0 * scale)
        self.leadoff_period_s = max(40.0, 300.0 * scale)
        self.update_at_s = self.total_s / 2
        self.warmup_update_at_s = 0.6 * self.warmup_s

    def actions(self):
        out = []
        k = 0
        while (k + 0.85) * self.edf_period_s < self.total_s:
            out.append(((k + 0.1) * self.edf_period_s, "edf_start"))
            out.append(((k + 0.85) * self.edf_period_s, "edf_stop"))
            k += 1
        k = 0
        while (k + 0.5) * self.leadoff_period_s < self.total_s - 10:
            out.append(((k + 0.5) * self.leadoff_period_s, "leadoff"))
            k += 1
        out.append((self.warmup_update_at_s, "warmup_update"))
        out.append((self.update_at_s, "update"))
        return sorted(out)


class Soak:
    def __init__(self, args, sdk, report):
        self.args = args
        self.sdk = sdk
        self.report = report
        self.plan = Plan(args.minutes)
        self.out = pathlib.Path(args.out)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="soak-"))
        self.edf_dir = self.work / "edf"
        self.edf_dir.mkdir()
        self.callbacks = Callbacks(self.work)
        self.watchdog = Watchdog(self.callbacks, self.out / "soak_stacks.txt", self.plan.rss_every_s, report)
        self.watchdog.progress = self.progress
        self.edf_files = []         # dicts: path, seconds, records, readable, problem
        self.edf_started = None
        self.leadoff_cycles = []    # (seconds, chips reported)
        self.update_outcome = {}
        self.warmup_update_outcome = {}
        # Made before the warm-up ends, so that its memory is not counted as growth.
        self.image = (bytes((i * 29 + 7) & 0xFF for i in range(256)) * (IMAGE_SIZE // 256 + 1))[:IMAGE_SIZE]
        self.headset = None
        self.ledger = None
        self.start_t = None

    def progress(self):
        cb = self.callbacks
        with cb.lock:
            text = (f"EEG {cb.eeg_batches} batches {cb.eeg_rows} rows, IMU {cb.imu_calls} calls {cb.imu_rows} rows, "
                    f"messages {cb.messages}, impedance {cb.impedance_calls}")
        return f"{text}; EDF files {len(self.edf_files)}, lead-off cycles {len(self.leadoff_cycles)}"

    async def main(self):
        sdk, wd = self.sdk, self.watchdog
        self.headset = SimulatorProcess(SENT_LOG_LIMIT)
        wd.start()
        client = sdk.QueltClient("127.0.0.1", self.headset.port)
        self.callbacks.install(sdk)
        drain = None
        end_mark = None
        try:
            await wd.awaited("start_stream", client.start_stream(
                sdk.MessageParser("soak", sdk.MsgType.Quelt), fs=sdk.EegSampleRate.SR_2000Hz,
                gain=sdk.EegSignalGain.GAIN_24))
            wd.expect("eeg", EEG_SILENCE_S)
            wd.expect("imu", IMU_SILENCE_S)
            drain = asyncio.create_task(self.drain_loop())
            self.start_t = now()
            for at, action in self.plan.actions():
                await asyncio.sleep(max(0.0, self.start_t + at - now()))
                self.report(f"[{(now() - wd.t0) / 60:6.2f} min] {action}")
                await getattr(self, action)(client)
            await asyncio.sleep(max(0.0, self.start_t + self.plan.total_s - now()))
            end_mark = now()
            if sdk.is_edf_recording():
                await self.edf_stop(client)
        finally:
            if drain:
                drain.cancel()
            wd.release("eeg")
            wd.release("imu")
            try:
                await wd.awaited("disconnect_tcp", client.disconnect_tcp())
            finally:
                self.callbacks.remove(sdk)
                if sdk.is_edf_recording():
                    with wd.call("stop_edf_recording"):
                        sdk.stop_edf_recording()
        self.ledger, self.sim_stats, self.sim_errors = self.headset.finish(end_mark or now())
        wd.stop()

    async def drain_loop(self):
        while True:
            await asyncio.sleep(1.0)
            await asyncio.to_thread(self.headset.drain, now() - DRAIN_AGE_S)

    # actions
    async def edf_start(self, client):
        with self.watchdog.call("start_edf_recording"):
            path = self.sdk.start_edf_recording(str(self.edf_dir), "SOAK01", "X", "01-JAN-1990", "Soak")
        self.edf_started = (path, now())

    async def edf_stop(self, client):
        with self.watchdog.call("stop_edf_recording"):
            self.sdk.stop_edf_recording()
        path, started = self.edf_started
        self.edf_started = None
        seconds = now() - started
        self.edf_files.append(await asyncio.to_thread(read_back_in_child, path, seconds))
        entry = self.edf_files[-1]
        self.report(f"  {os.path.basename(path)}: {entry['records']} records for {seconds:.1f} s, "
                    f"{'readable' if entry['readable'] else 'NOT READABLE: ' + entry['problem']}")
        if entry["readable"]:
            os.remove(path)
        else:
            shutil.copy(path, self.out)     # kept for a look

    async def leadoff(self, client):
        wd, cb = self.watchdog, self.callbacks
        with cb.lock:
            cb.impedance_chips = set()
        wd.release("eeg")
        started = now()
        await wd.awaited("enable_impedance_detection_mode",
                         client.enable_impedance_detection_mode(loop_check=True))
        wd.expect("impedance", IMPEDANCE_SILENCE_S)
        deadline = now() + 4 * IMPEDANCE_SILENCE_S
        while now() < deadline:
            with cb.lock:
                chips = set(cb.impedance_chips)
            if chips >= set(CHIPS):
                break
            await asyncio.sleep(0.05)
        wd.release("impedance")
        await wd.awaited("disable_impedance_detection_mode", client.disable_impedance_detection_mode())
        wd.expect("eeg", EEG_SILENCE_S)
        self.leadoff_cycles.append((now() - started, sorted(chips)))
        self.report(f"  impedances of chips {sorted(chips)} in {now() - started:.1f} s")

    async def warmup_update(self, client):
        await self.update(client, warmup=True)

    async def update(self, client, warmup=False):
        wd, cb, headset = self.watchdog, self.callbacks, self.headset
        image = self.image
        path = self.work / "firmware.ota"
        path.write_bytes(image)
        headset.expect_ota(image)
        with cb.lock:
            cb.dfu_states = []
        update_start = now() - UPDATE_MARGIN_S
        headset.update_window(update_start, None)
        started = now()
        try:
            await wd.awaited("tcp_start_dfu", self.sdk.tcp_start_dfu(client, str(path)))
            with wd.call("the firmware update (to Completed or Error)", UPDATE_BOUND_S):
                while True:
                    with cb.lock:
                        states = [s for _, s in cb.dfu_states]
                    if states and states[-1] in ("Completed", "Error") or now() - started > 2 * UPDATE_BOUND_S:
                        break
                    await asyncio.sleep(0.05)
        except RuntimeError as error:
            states = [f"raised: {error}"]
        finally:
            headset.update_window(update_start, now() + UPDATE_MARGIN_S)
        with cb.lock:
            progress = cb.dfu_progress
        ota = headset.ota_outcome()
        outcome = {"seconds": round(now() - started, 2), "states": states, "last_progress": progress,
                       "holds_image": ota["holds_image"], "problems": ota["problems"], "phase": ota["phase"],
                       "image_bytes": IMAGE_SIZE}
        if warmup:
            self.warmup_update_outcome = outcome
        else:
            self.update_outcome = outcome
        self.report(f"  update: {' -> '.join(states)} in {outcome['seconds']} s, headset holds the image: "
                    f"{ota['holds_image']}")

    # results
    def results(self):
        cb, ledger, wd, plan = self.callbacks, self.ledger, self.watchdog, self.plan
        counted = ledger.counted.merged()
        received = cb.received.merged()
        missing = difference(counted, received)
        all_sent = merge(counted + ledger.update.merged() + ledger.leadoff.merged() + ledger.tail.merged())
        unexpected = difference(received, all_sent)
        lost_in_update = size(difference(ledger.update.merged(), received))
        after = [(t, kib) for t, kib in wd.rss if t >= plan.warmup_s]
        if len(after) >= 2:
            base, last = after[0][1], after[-1][1]
            growth = 100.0 * (last - base) / base
            peak = 100.0 * (max(k for _, k in after) - base) / base
        else:
            base = last = growth = peak = None
        slope = None
        if len(after) >= 3:
            # Least-squares slope: a leak shows as a steady rise, a one-off step (a pool that grew once) does not.
            mean_t = sum(t for t, _ in after) / len(after)
            mean_k = sum(k for _, k in after) / len(after)
            var = sum((t - mean_t) ** 2 for t, _ in after)
            if var:
                slope = sum((t - mean_t) * (k - mean_k) for t, k in after) / var * 3600 / 1024
        accounted = size(counted) + ledger.update.count() + ledger.leadoff.count() + ledger.tail.count()
        by_level, problems = self.watchdog_log.snapshot()
        edf_ok = all(e["readable"] for e in self.edf_files) and bool(self.edf_files)
        update_ok = all(bool(outcome) and outcome["states"][-1:] == ["Completed"] and outcome["holds_image"]
                        for outcome in (self.update_outcome, self.warmup_update_outcome))
        return {
            "minutes": self.args.minutes,
            "deadlocks": [{"minute": round(t / 60, 2), "what": w} for t, w in wd.deadlocks],
            "samples": {
                "sent_counted": size(counted), "received_of_those": size(counted) - size(missing),
                "lost_outside_update": size(missing), "missing_runs": missing[:20],
                "sent_during_update": ledger.update.count(), "lost_during_update": lost_in_update,
                "sent_leadoff": ledger.leadoff.count(), "sent_in_last_second": ledger.tail.count(),
                "simulator_eeg_samples_sent": self.sim_stats["eeg_samples_sent"],
                "ledger_accounts_for": accounted,
                "received_rows": cb.eeg_rows, "batches": cb.eeg_batches, "empty_batches": cb.empty_batches,
                "received_not_sent": size(unexpected), "received_out_of_order_or_repeated": cb.eeg_behind,
            },
            "rss_kib": wd.rss, "warmup_s": plan.warmup_s,
            "heap_kib": wd.heap,
            "rss_growth_after_warmup_percent": growth, "rss_peak_after_warmup_percent": peak,
            "rss_slope_after_warmup_mib_per_hour": slope,
            "edf_files": self.edf_files,
            "leadoff_cycles": self.leadoff_cycles,
            "update": self.update_outcome,
            "warmup_update": self.warmup_update_outcome,
            "callbacks": {"imu_calls": cb.imu_calls, "imu_rows": cb.imu_rows, "messages": cb.messages,
                          "impedance_calls": cb.impedance_calls},
            "log_records": by_level, "warnings_and_errors": problems,
            "simulator": {"stats": self.sim_stats, "errors": self.sim_errors},
            "targets_met": {
                "no_deadlock": not wd.deadlocks,
                "no_sample_lost_outside_update": not missing and bool(counted),
                "rss_growth_under_5_percent": growth is not None and growth < 5.0,
                "every_edf_file_readable": edf_ok,
                "update_completed": update_ok,
            },
        }


def read_back_in_child(path, seconds):
    """The read-back runs in a child process: pyedflib's arrays of a few MiB per signal would otherwise sit in
    this process's allocator and blur the resident memory that is measured here."""
    out = subprocess.run([sys.executable, __file__, "--read-back", path, str(seconds)], capture_output=True,
                         text=True, timeout=300)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {"path": os.path.basename(path), "seconds": round(seconds, 2), "records": None, "readable": False,
                "problem": f"the read-back process failed: {out.stderr.strip()[-500:]}"}


def read_back(path, seconds):
    import pyedflib
    entry = {"path": os.path.basename(path), "seconds": round(seconds, 2), "records": None, "readable": False,
             "problem": ""}
    try:
        reader = pyedflib.EdfReader(path)
        try:
            entry["records"] = reader.datarecords_in_file
            if reader.signals_in_file != CHANNELS:
                raise ValueError(f"{reader.signals_in_file} signals")
            rates = {reader.getSampleFrequency(i) for i in range(CHANNELS)}
            if rates != {SAMPLE_RATE_HZ}:
                raise ValueError(f"sample rates {sorted(rates)}")
            expected = reader.datarecords_in_file * SAMPLE_RATE_HZ
            for i in range(CHANNELS):
                samples = reader.readSignal(i)
                if len(samples) != expected:
                    raise ValueError(f"signal {i} holds {len(samples)} samples, {expected} expected")
            # One record per second of signal: the recording saw at most its wall time of EEG.
            if not seconds - 3 <= reader.datarecords_in_file <= seconds + 1:
                raise ValueError(f"{reader.datarecords_in_file} records for {seconds:.1f} s of recording")
            entry["annotations"] = len(reader.readAnnotations()[0])
        finally:
            reader.close()
        entry["readable"] = True
    except Exception as error:  # noqa: BLE001 - any failure of the read-back is the finding
        entry["problem"] = f"{type(error).__name__}: {error}"
    return entry


def print_summary(r, report):
    s = r["samples"]
    report("")
    report(f"==== soak of {r['minutes']} min: summary")
    report(f"deadlocks: {len(r['deadlocks'])} (target 0) {r['deadlocks'] or ''}")
    report(f"samples lost outside the update: {s['lost_outside_update']} of {s['sent_counted']} written "
           f"(target 0){' first missing runs ' + str(s['missing_runs']) if s['missing_runs'] else ''}")
    report(f"  update window: {s['sent_during_update']} written, {s['lost_during_update']} of them not received; "
           f"lead-off samples: {s['sent_leadoff']}; last second: {s['sent_in_last_second']}")
    report(f"  simulator's sent counter {s['simulator_eeg_samples_sent']}, bookkeeping accounts for "
           f"{s['ledger_accounts_for']}; EEG callback: {s['batches']} batches, {s['received_rows']} rows "
           f"({s['empty_batches']} empty), {s['received_not_sent']} rows not written by the headset, "
           f"{s['received_out_of_order_or_repeated']} out of order or repeated")
    if r["rss_growth_after_warmup_percent"] is not None:
        after = [k for t, k in r["rss_kib"] if t >= r["warmup_s"]]
        report(f"resident memory: {after[0] / 1024:.1f} MiB after the warm-up ({r['warmup_s'] / 60:.1f} min), "
               f"{after[-1] / 1024:.1f} MiB at the end: growth {r['rss_growth_after_warmup_percent']:+.2f} % "
               f"(target < 5 %), highest {r['rss_peak_after_warmup_percent']:+.2f} %")
    if r["rss_slope_after_warmup_mib_per_hour"] is not None:
        report(f"  least-squares slope after the warm-up: {r['rss_slope_after_warmup_mib_per_hour']:+.2f} MiB per hour")
    report("  RSS by minute (MiB): " + ", ".join(f"{t / 60:.1f}:{k / 1024:.1f}" for t, k in r["rss_kib"]))
    heap = [h for h in r["heap_kib"] if h[0] >= r["warmup_s"] and h[1] is not None]
    if len(heap) >= 2:
        report(f"  C heap in use after the warm-up: {heap[0][1] / 1024:.1f} -> {heap[-1][1] / 1024:.1f} MiB, kept free "
               f"{heap[0][2] / 1024:.1f} -> {heap[-1][2] / 1024:.1f} MiB; Python blocks {heap[0][3]} -> {heap[-1][3]}")
    files = r["edf_files"]
    report(f"EDF files: {sum(e['readable'] for e in files)} of {len(files)} readable by pyedflib "
           f"(records {[e['records'] for e in files]})")
    for e in files:
        if not e["readable"]:
            report(f"  {e['path']}: {e['problem']}")
    report(f"lead-off cycles: {len(r['leadoff_cycles'])}, chips reported per cycle "
           f"{[c for _, c in r['leadoff_cycles']]}")
    for u in (r["warmup_update"], r["update"]):
        if not u:
            continue
        report(f"firmware update: {' -> '.join(u['states'])} in {u['seconds']} s, last progress "
               f"{u['last_progress']}, headset holds the image: {u['holds_image']}, problems {u['problems']}")
    report(f"callbacks: {r['callbacks']}")
    report(f"log records by level: {r['log_records']}")
    for text, n in sorted(r["warnings_and_errors"].items()):
        report(f"  {n} x {text}")
    report(f"simulator: {r['simulator']['stats']}, errors {r['simulator']['errors']}")
    report(f"targets met: {r['targets_met']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=60.0, help="length of the run (default 60)")
    parser.add_argument("--out", default=None, help="directory for the stack dumps and the JSON summary")
    parser.add_argument("--read-back", nargs=2, metavar=("PATH", "SECONDS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.read_back:
        print(json.dumps(read_back(args.read_back[0], float(args.read_back[1]))))
        return 0
    args.out = args.out or tempfile.mkdtemp(prefix="soak-out-")
    pathlib.Path(args.out).mkdir(parents=True, exist_ok=True)

    def report(line):
        print(line, flush=True)

    log = FormatAndDrop()
    every_logger_at_level_5(log)
    from quelt_sdk import _quelt_sdk as sdk
    every_logger_at_level_5(log)    # again, for loggers the import made
    logging.getLogger().removeHandler(log)
    logging.getLogger().addHandler(log)

    soak = Soak(args, sdk, report)
    soak.watchdog_log = log
    report(f"soak: {args.minutes} min at {SAMPLE_RATE_HZ} Hz; plan: EDF every {soak.plan.edf_period_s:.0f} s, "
           f"lead-off every {soak.plan.leadoff_period_s:.0f} s, update at {soak.plan.update_at_s:.0f} s, "
           f"warm-up {soak.plan.warmup_s:.0f} s; work files in {soak.work}; output in {args.out}")
    try:
        asyncio.run(soak.main())
    finally:
        # EDF files that did not read back were copied to the output directory already.
        shutil.rmtree(soak.work, ignore_errors=True)
    results = soak.results()
    (pathlib.Path(args.out) / "soak_summary.json").write_text(json.dumps(results, indent=1, default=str))
    print_summary(results, report)
    return 0 if all(results["targets_met"].values()) else 1


if __name__ == "__main__":
    sys.exit(main())
