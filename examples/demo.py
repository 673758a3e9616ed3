"""The Wi-Fi road end to end against the simulated headset on 127.0.0.1: connect with QueltClient, stream EEG
into the callback for a few seconds, measure electrode impedances chip by chip, disconnect, summarise."""

import asyncio
import logging
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # tools.headset_simulator

logging.basicConfig(level=logging.WARNING, format="%(levelname)-7s %(name)s: %(message)s")

import quelt_sdk as q  # noqa: E402
from tools.headset_simulator import SimulatorThread  # noqa: E402

STREAM_SECONDS = 3
RATE = q.EegSampleRate.SR_250Hz
RATE_HZ = 250
BATCH = 250  # samples per EEG batch (the SDK's default)


class EegCounter:
    """Counts what the EEG callback receives (it runs on an SDK worker thread)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.samples = 0
        self.batches = 0
        self.dropped = 0
        self.next_seq = None
        self.ch0_range = None

    def __call__(self, batch):
        seqs = batch["sequence_numbers"]
        with self.lock:
            if self.next_seq is not None and seqs and seqs[0] != self.next_seq:
                self.dropped += max(1, ((seqs[0] - self.next_seq) % 2**32) // BATCH)
            self.next_seq = (seqs[-1] + 1) % 2**32 if seqs else self.next_seq
            self.samples += batch["rows"]
            self.batches += 1
            ch0 = batch["channels"][::batch["cols"]]
            self.ch0_range = (min(ch0), max(ch0)) if ch0 else None


def kohm_text(value):
    """One impedance as the summary shows it. A value that rounds to zero from below reads 0.0, not -0.0."""
    return f"{round(value, 1) + 0.0:6.1f}"


async def main(port):
    client = q.QueltClient("127.0.0.1", port)
    eeg = EegCounter()
    impedances = {}
    q.set_eeg_data_callback(eeg)
    q.set_imp_data_callback(lambda chip, values: impedances.setdefault(chip, values[(chip - 1) * 8:chip * 8]))
    try:
        start_id = await client.start_stream(q.MessageParser("demo", q.MsgType.Quelt), fs=RATE,
                                             gain=q.EegSignalGain.GAIN_24)
        print(f"connected to 127.0.0.1:{port}, streaming (start command id {start_id})")
        started = time.monotonic()
        for second in range(1, STREAM_SECONDS + 1):
            await asyncio.sleep(started + second - time.monotonic())
            with eeg.lock:
                samples, batches, ch0 = eeg.samples, eeg.batches, eeg.ch0_range
            shown = f"{ch0[0]:.1f} .. {ch0[1]:.1f} uV" if ch0 else "-"
            print(f"  {second} s: {samples:5d} samples in {batches} batches; channel 0 of the last batch: {shown}")
        elapsed = time.monotonic() - started

        print("impedance check (lead-off on each front-end chip in turn)")
        await client.enable_impedance_detection_mode(loop_check=True)
        deadline = time.monotonic() + 15
        while len(impedances) < 4 and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        await client.disable_impedance_detection_mode()
        for chip in sorted(impedances):
            values = impedances[chip]
            print(f"  chip {chip}: " + " ".join(kohm_text(v) for v in values) + " kOhm")
    finally:
        q.set_imp_data_callback(None)
        await client.disconnect_tcp()
        q.set_eeg_data_callback(None)

    with eeg.lock:
        print(f"summary: {eeg.samples} samples in {elapsed:.1f} s ({eeg.samples / elapsed:.0f} samples/s at "
              f"{RATE_HZ} Hz), {eeg.batches} batches, {eeg.dropped} dropped batches, "
              f"impedance of {len(impedances)} chips")


if __name__ == "__main__":
    with SimulatorThread(host="127.0.0.1", eeg_rate_hz=RATE_HZ) as simulator:
        print(f"simulated headset listening on 127.0.0.1:{simulator.port}")
        asyncio.run(main(simulator.port))
