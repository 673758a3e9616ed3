"""Paced producers of data frames: EEG (normal or lead-off) and IMU.

A stream owns a schedule (frame j is due at t0 + (j + 1) * period, when its last sample
has been acquired) and a queue of frames encoded ahead of their due time, so that sending
is only a byte copy. Frames are encoded in blocks with vectorised sample generation.
"""

from __future__ import annotations

import collections
import dataclasses

from . import afe
from .codec import MCU, APP, build_frame
from .schema import pb

U32 = 0xFFFFFFFF


@dataclasses.dataclass
class OutFrame:
    due: float
    data: bytes                 # empty when every sample of the frame was dropped
    kind: str                   # "eeg" or "imu"
    first_seq: int              # counter of the frame's first slot (dropped or not)
    seqs: tuple = ()            # counters actually carried
    lead_off_chip: int = 0
    version: int = 0            # the simulator's modification generation when encoded


def _main_app_frame(message) -> bytes:
    return build_frame(message.SerializeToString(), MCU, APP)


def eeg_data_message(seqs, payloads, stats, *, freq_code: int, gain_code: int,
                     lead_off_chip: int = 0, msg_id: int = 0):
    """A MainApp carrying up to ten EEG samples (sample_1 ... sample_10)."""
    if len(seqs) > 10:
        raise ValueError("an EegData message holds at most 10 samples")
    msg = pb.MainApp(msg_id=msg_id)
    data = msg.eeg.data
    data.SetInParent()
    data.lead_off_chip = lead_off_chip
    data.freq = freq_code
    data.gain = gain_code
    for k, (seq, payload, stat) in enumerate(zip(seqs, payloads, stats), start=1):
        sample = getattr(data, f"sample_{k}")
        sample.SetInParent()
        sample.timestamp = seq & U32
        sample.data = payload
        sample.stat = stat & U32
    return msg


class EegStream:
    """EEG frames with fixed settings from `first_seq` on; restarted on any change."""

    def __init__(self, sim, settings: dict, first_seq: int, t0: float) -> None:
        self._sim = sim
        self.settings = settings
        self.fs = settings["fs"]
        self.spf = sim.options.samples_per_frame
        self.period = self.spf / self.fs
        self.t0 = t0
        self._next_index = 0
        self._next_seq = first_seq & U32
        self.queue: collections.deque[OutFrame] = collections.deque()

    def next_unsent_seq(self) -> int:
        return self.queue[0].first_seq if self.queue else self._next_seq

    def rebase(self, t0: float) -> None:
        """Continue with the first unsent frame due one period after t0."""
        self.t0 = t0
        for j, frame in enumerate(self.queue):
            frame.due = t0 + (j + 1) * self.period
        self._next_index = len(self.queue)

    def fill(self, until: float) -> None:
        """Encode every frame due by `until`."""
        count = int((until - self.t0) / self.period) - self._next_index
        if count <= 0:
            return
        first = self._next_seq
        seqs = [(first + i) & U32 for i in range(count * self.spf)]
        self._encode_block(seqs, count)

    def _encode_block(self, seqs: list[int], count: int) -> None:
        s = self.settings
        counts = self._sim.signal.eeg_counts(seqs, s["fs"], s["gain_code"], s["source_code"], s["leadoff"])
        payloads = afe.encode_payloads(counts)
        for i in range(count):
            frame_seqs = seqs[i * self.spf:(i + 1) * self.spf]
            frame_payloads = payloads[i * self.spf:(i + 1) * self.spf]
            due = self.t0 + (self._next_index + 1) * self.period
            self.queue.append(self._frame(due, frame_seqs, frame_payloads))
            self._next_index += 1
        self._next_seq = (seqs[-1] + 1) & U32

    def _frame(self, due: float, seqs: list[int], payloads: list[bytes]) -> OutFrame:
        sim, s = self._sim, self.settings
        dropped = sim.dropped_sequences
        keep = [i for i, seq in enumerate(seqs) if seq not in dropped]
        kept_seqs = [seqs[i] for i in keep]
        data = b""
        if keep:
            msg = eeg_data_message(kept_seqs, [payloads[i] for i in keep],
                                   [sim.signal.stat(seq) for seq in kept_seqs],
                                   freq_code=s["freq_code"], gain_code=s["gain_code"],
                                   lead_off_chip=s["lead_off_chip"])
            data = _main_app_frame(msg)
        return OutFrame(due=due, data=data, kind="eeg", first_seq=seqs[0], seqs=tuple(kept_seqs),
                        lead_off_chip=s["lead_off_chip"], version=sim.modification_version)

    def refresh(self, frame: OutFrame) -> OutFrame:
        """Re-encode a frame made before drops or triggers changed."""
        s = self.settings
        seqs = [(frame.first_seq + i) & U32 for i in range(self.spf)]
        counts = self._sim.signal.eeg_counts(seqs, s["fs"], s["gain_code"], s["source_code"], s["leadoff"])
        return self._frame(frame.due, seqs, afe.encode_payloads(counts))

    def pop_due(self, now: float) -> list[OutFrame]:
        out = []
        while self.queue and self.queue[0].due <= now:
            frame = self.queue.popleft()
            if frame.version != self._sim.modification_version:
                frame = self.refresh(frame)
            out.append(frame)
        return out


class ImuStream:
    """One IMU sample per frame, encoded when due so that new calibration applies at once."""

    def __init__(self, sim, first_seq: int, t0: float) -> None:
        self._sim = sim
        self.rate = sim.state.imu_rate_hz
        self.period = 1.0 / self.rate
        self.t0 = t0
        self._next_index = 0
        self.next_seq = first_seq

    def next_unsent_seq(self) -> int:
        return self.next_seq

    def rebase(self, t0: float) -> None:
        self.t0 = t0
        self._next_index = 0

    def fill(self, until: float) -> None:
        pass

    def pop_due(self, now: float) -> list[OutFrame]:
        out = []
        sim = self._sim
        while self.t0 + (self._next_index + 1) * self.period <= now:
            due = self.t0 + (self._next_index + 1) * self.period
            n = self.next_seq
            msg = pb.MainApp()
            msg.imu.data.CopyFrom(sim.state.imu_data(n, sim.signal.imu_raw(n), sim.imu_present))
            out.append(OutFrame(due=due, data=_main_app_frame(msg), kind="imu", first_seq=n, seqs=(n,),
                                version=sim.modification_version))
            self._next_index += 1
            self.next_seq = (n + 1) & U32
        return out
