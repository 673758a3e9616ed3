#!/usr/bin/env python3
"""The signal pipeline under a real-time 32-channel 2 kHz stream, from receive_data to the EEG callback.

The stream: EEG frames as a headset sends them at 2 kHz (ten samples per frame, 200 frames per second
of signal, the simulator's signal model), built by the test frame helper before the run and fed one
frame at a time through MessageParser.receive_data by one Python thread, paced in real time (a frame
every 5 ms, sleeping in between). Batches of 250 samples (8 per second) go to an EEG callback that only
notes the time it starts.

Reported:
- CPU time of the whole process per second of signal, as a share of one core, and the same for the
  pacing loop alone (the same sleeps, no feeding; the mean of a run before and one after), so the
  pipeline's own share is the difference.
  Target: under 0.5 % of one core for the pipeline.
- Latency from the start of the receive_data call that feeds a batch's last frame to the start of the
  callback for that batch (p50, p99, max). Target: p99 under 1 ms.

Run after scripts/setup.sh:  .venv/bin/python bench/pipeline_bench.py [--seconds 30]
(three paced runs: about 3 x --seconds of wall time)
"""

import argparse
import os
import pathlib
import resource
import statistics
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads beside the timed run

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from quelt_sdk import _quelt_sdk as sdk  # noqa: E402
from tools.headset_simulator import frame_helper  # noqa: E402
from tools.headset_simulator.signals import SignalModel  # noqa: E402

SAMPLE_RATE_HZ = 2000
SAMPLES_PER_FRAME = 10
FRAME_PERIOD_S = SAMPLES_PER_FRAME / SAMPLE_RATE_HZ
BATCH_LEN = 250
FRAMES_PER_BATCH = BATCH_LEN // SAMPLES_PER_FRAME
TARGET_CPU_SHARE = 0.005
TARGET_P99_S = 0.001


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def paced(frames, feed) -> float:
    """Calls feed(i, frame) for each frame at its real-time instant; returns the CPU seconds used."""
    cpu0 = cpu_seconds()
    t0 = time.perf_counter() + 0.05
    for i, frame in enumerate(frames):
        delay = t0 + i * FRAME_PERIOD_S - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        feed(i, frame)
    return cpu_seconds() - cpu0


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="seconds of signal per run")
    args = parser.parse_args()

    count = int(args.seconds * SAMPLE_RATE_HZ) // BATCH_LEN * BATCH_LEN
    frames = frame_helper.signal_eeg_frames(SignalModel(), 0, count, fs_hz=SAMPLE_RATE_HZ,
                                            samples_per_frame=SAMPLES_PER_FRAME)
    signal_seconds = count / SAMPLE_RATE_HZ

    fed_at = [0.0] * len(frames)
    started = {}  # batch index -> callback start
    done = threading.Event()
    batches = count // BATCH_LEN

    def on_eeg(batch):
        now = time.perf_counter()
        index = batch["sequence_numbers"][-1] // BATCH_LEN
        started[index] = now
        if len(started) == batches:
            done.set()

    message_parser = sdk.MessageParser("bench", sdk.MsgType.Quelt)
    sdk.set_cfg(BATCH_LEN, 100, 250)
    message_parser.receive_data(frame_helper.eeg_config_frame(freq_code=4, gain_code=4))
    sdk.set_eeg_data_callback(on_eeg)
    # Warm-up: the shared runtime, the worker and the blocking pool come up here, not in the run.
    warm = frame_helper.signal_eeg_frames(SignalModel(), 0, 2 * BATCH_LEN, fs_hz=SAMPLE_RATE_HZ,
                                          samples_per_frame=SAMPLES_PER_FRAME)
    paced(warm, lambda i, f: message_parser.receive_data(f))
    time.sleep(0.2)
    started.clear()

    def feed(i, frame):
        fed_at[i] = time.perf_counter()
        message_parser.receive_data(frame)

    # The pacing loop alone is measured before and after the run; its mean is the harness's share.
    cpu_idle_before = paced(frames, lambda i, f: None)
    cpu_pipeline = paced(frames, feed)
    done.wait(5)
    sdk.set_eeg_data_callback(None)
    cpu_idle = (cpu_idle_before + paced(frames, lambda i, f: None)) / 2

    latencies = [started[b] - fed_at[(b + 1) * FRAMES_PER_BATCH - 1] for b in sorted(started)]
    share = cpu_pipeline / signal_seconds
    idle_share = cpu_idle / signal_seconds
    net = share - idle_share
    p50, p99 = percentile(latencies, 0.50), percentile(latencies, 0.99)
    print(f"signal: {signal_seconds:.0f} s of 32 channels at {SAMPLE_RATE_HZ} Hz, {len(frames)} frames, "
          f"{len(started)}/{batches} batches of {BATCH_LEN} delivered")
    print(f"CPU per second of signal: {100 * share:.3f} % of one core with the pipeline, "
          f"{100 * idle_share:.3f} % for the pacing loop alone")
    print(f"pipeline share:           {100 * net:.3f} % of one core "
          f"(target < {100 * TARGET_CPU_SHARE:.1f} %) {'OK' if net < TARGET_CPU_SHARE else 'MISSED'}")
    print(f"latency, last frame fed -> callback start: p50 {1e3 * p50:.3f} ms, p99 {1e3 * p99:.3f} ms, "
          f"max {1e3 * max(latencies):.3f} ms, mean {1e3 * statistics.mean(latencies):.3f} ms "
          f"(target p99 < {1e3 * TARGET_P99_S:.0f} ms) {'OK' if p99 < TARGET_P99_S else 'MISSED'}")


if __name__ == "__main__":
    main()
