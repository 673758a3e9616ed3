"""Deterministic signals of the simulated headset, as functions of the sample counter.

EEG channel c (NORMAL source) is  dc[c] + amplitude[c] * sin(2*pi*(freq[c]*n/fs + phase[c]))
in microvolts, with the parameters drawn from `seed`. Frequencies lie on a 1/16 Hz grid and
phases on 1/16 turns, so every sine value is a lookup into one table per sample rate with an
integer index: the encoder and any expectation computed later give identical counts.

Lead-off: the measured chip's eight channels carry the excitation sine whose amplitude makes
impedance(c) = rms * sqrt(2) / current_uA / 1000 - 10 come out as `impedance_kohm[c]`.
"""

from __future__ import annotations

import bisect
import functools
import math
import random
import struct
from typing import Mapping, Sequence

import numpy as np

from . import afe

GRID_PER_HZ = 16          # frequency grid: 1/16 Hz
PHASE_STEPS = 16          # phase grid: 1/16 turn
MVDD_MICROVOLTS = 100_000.0
TEST_SIGNAL_MICROVOLTS = 1_875.0
TEST_SIGNAL_HZ = 2
# LeadOffFreq code -> excitation frequency in Hz (0 = DC); None (0) behaves as 31.25 Hz.
LEADOFF_EXCITATION_HZ = {0: 31.25, 1: 0.0, 2: 7.8125, 3: 31.25}  # 4 (AcFdr4): fs / 4

SOURCE_NORMAL, SOURCE_SHORTED, SOURCE_MVDD, SOURCE_TEST = 1, 2, 3, 4


@functools.lru_cache(maxsize=None)
def _sine_table(size: int) -> np.ndarray:
    return np.sin(2.0 * np.pi * np.arange(size, dtype=np.float64) / size)


def _f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def default_impedances() -> list[float]:
    """kOhm per channel: 2, 3, ... 33."""
    return [2.0 + c for c in range(afe.CHANNELS)]


class SignalModel:
    """Pure functions of (counter, settings); safe to share between threads."""

    def __init__(self, seed: int = 1, *, triggers: Mapping[int, int] | None = None,
                 impedance_kohm: Sequence[float] | None = None,
                 gyro_bias: Sequence[float] = (0.5, -1.25, 2.0),
                 mag_hard_iron: Sequence[float] = (10.0, -20.0, 5.0),
                 mag_radius: float = 40.0) -> None:
        rng = random.Random(seed)
        # Channel c sits near 1 + 2c Hz (up to ~64 Hz, below Nyquist at 250 Hz), all distinct.
        self.freq_grid = np.array([GRID_PER_HZ * (1 + 2 * c) + 4 * rng.randrange(7)
                                   for c in range(afe.CHANNELS)], dtype=np.int64)
        self.amplitude = np.array([round(rng.uniform(20.0, 150.0), 3) for _ in range(afe.CHANNELS)])
        self.dc = np.array([round(rng.uniform(-40.0, 40.0), 3) for _ in range(afe.CHANNELS)])
        self.phase_steps = np.array([rng.randrange(PHASE_STEPS) for _ in range(afe.CHANNELS)],
                                    dtype=np.int64)
        self.impedance_kohm = list(impedance_kohm if impedance_kohm is not None else default_impedances())
        if len(self.impedance_kohm) != afe.CHANNELS:
            raise ValueError("impedance_kohm needs 32 values")
        self.set_triggers(triggers or {})
        self.gyro_bias = tuple(_f32(v) for v in gyro_bias)
        self.mag_hard_iron = tuple(float(v) for v in mag_hard_iron)
        self.mag_radius = float(mag_radius)

    # -- parameters -------------------------------------------------------------------

    @property
    def frequencies_hz(self) -> list[float]:
        return [float(u) / GRID_PER_HZ for u in self.freq_grid]

    def set_triggers(self, triggers: Mapping[int, int]) -> None:
        """Status word from sample counter k on: the value of the greatest key <= k (0 before)."""
        self.triggers = dict(triggers)
        self._trigger_keys = sorted(self.triggers)

    def stat(self, seq: int) -> int:
        i = bisect.bisect_right(self._trigger_keys, seq)
        return self.triggers[self._trigger_keys[i - 1]] if i else 0

    def leadoff_amplitude_uv(self, channel: int, current_code: int) -> float:
        """Peak of the excitation sine that yields this channel's impedance."""
        current = afe.LEADOFF_CURRENT_UA.get(current_code, afe.LEADOFF_CURRENT_UA[0])
        return (self.impedance_kohm[channel] + 10.0) * 1000.0 * current

    @staticmethod
    def leadoff_excitation_hz(freq_code: int, fs_hz: int) -> float:
        return fs_hz / 4.0 if freq_code == 4 else LEADOFF_EXCITATION_HZ.get(freq_code, 31.25)

    # -- EEG --------------------------------------------------------------------------

    def eeg_microvolts(self, seqs, fs_hz: int, source_code: int = SOURCE_NORMAL,
                       leadoff: tuple[int, int, int] | None = None) -> np.ndarray:
        """Analogue values, shape (len(seqs), 32). `leadoff` = (chip, freq code, current code)."""
        n = np.asarray(seqs, dtype=np.int64).reshape(-1, 1)
        size = GRID_PER_HZ * int(fs_hz)
        if source_code == SOURCE_SHORTED:
            values = np.zeros((n.shape[0], afe.CHANNELS))
        elif source_code == SOURCE_MVDD:
            values = np.full((n.shape[0], afe.CHANNELS), MVDD_MICROVOLTS)
        elif source_code == SOURCE_TEST:
            high = ((n * (GRID_PER_HZ * TEST_SIGNAL_HZ)) % size) < size // 2
            values = np.where(high, TEST_SIGNAL_MICROVOLTS, -TEST_SIGNAL_MICROVOLTS)
            values = np.broadcast_to(values, (n.shape[0], afe.CHANNELS)).copy()
        else:
            index = (n * self.freq_grid + self.phase_steps * (size // PHASE_STEPS)) % size
            values = self.dc + self.amplitude * _sine_table(size)[index]
        if leadoff is not None:
            chip, freq_code, current_code = leadoff
            if 1 <= chip <= afe.CHIPS:
                first = (chip - 1) * afe.CHANNELS_PER_CHIP
                channels = range(first, first + afe.CHANNELS_PER_CHIP)
                peak = np.array([self.leadoff_amplitude_uv(c, current_code) for c in channels])
                hz = self.leadoff_excitation_hz(freq_code, fs_hz)
                if hz == 0.0:
                    wave = np.ones((n.shape[0], 1))
                else:
                    wave = _sine_table(size)[(n * int(round(hz * GRID_PER_HZ))) % size]
                values[:, first:first + afe.CHANNELS_PER_CHIP] = wave * peak
        return values

    def eeg_counts(self, seqs, fs_hz: int, gain_code: int, source_code: int = SOURCE_NORMAL,
                   leadoff: tuple[int, int, int] | None = None) -> np.ndarray:
        """24-bit counts sent for these counters: analogue value scaled by the gain, rounded."""
        return afe.microvolts_to_counts(self.eeg_microvolts(seqs, fs_hz, source_code, leadoff), gain_code)

    def expected_eeg(self, seqs, fs_hz: int, gain_code: int, source_code: int = SOURCE_NORMAL,
                     leadoff: tuple[int, int, int] | None = None, decode_gain_code: int | None = None
                     ) -> np.ndarray:
        """float32 microvolts a receiver decodes, shape (len(seqs), 32). `decode_gain_code`
        defaults to the gain the samples were sent with."""
        counts = self.eeg_counts(seqs, fs_hz, gain_code, source_code, leadoff)
        return afe.counts_to_microvolts(counts, gain_code if decode_gain_code is None else decode_gain_code)

    # -- IMU --------------------------------------------------------------------------

    def imu_raw(self, n: int) -> dict[str, tuple[float, float, float]]:
        """Raw accelerometer, gyroscope and magnetometer of IMU sample n (float32 values).

        The gyroscope is constant (its bias); the magnetometer turns around its hard-iron
        centre so that any 80 consecutive samples reach centre +- radius on every axis.
        """
        turn = (n % 100) / 100.0
        accel = (100.0 * math.sin(2 * math.pi * turn), 100.0 * math.cos(2 * math.pi * turn), 1000.0)
        theta = 2 * math.pi * ((n % 40) / 40.0)
        half = math.pi * ((n % 80) / 40.0)
        cx, cy, cz = self.mag_hard_iron
        r = self.mag_radius
        mag = (cx + r * math.cos(theta), cy + r * math.sin(theta), cz + r * math.cos(half))
        return {"accel": tuple(_f32(v) for v in accel), "gyro": self.gyro_bias,
                "mag": tuple(_f32(v) for v in mag)}
