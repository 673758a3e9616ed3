"""One hour of 32-channel 250 Hz EEG written to EDF+: the SDK's recording against pyedflib.

Ours: the samples as EdfSampleBatches of 250 samples, put on the recording's batch queue
from C++ (test hook `edf_bench_record`, built by the test build); timed from the start of
the recording (file creation) through the recorder task (trigger scan, 0.16 Hz high-pass,
limit, one record per second, each record handed to the file in one write followed by the
record-count patch in the header) to the finalised file. The batches are built before the
clock starts, as the EEG path builds them before it queues them.

pyedflib: the same samples, one writeSamples call per second (physical values, converted
to digital by EDFlib), from opening the writer to close(). EDFlib buffers its writes and
writes the record count once, at close; it does not filter.

Both files are read back with pyedflib to check that they hold the whole hour. Not part
of the test suite.

    .venv/bin/python bench/edf_bench.py [--seconds 3600] [--repeats 3]
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyedflib

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(Path(os.environ.get("QUELT_HOOKS_DIR", ROOT / "build" / "py" / "hooks"))))
import _quelt_test_hooks as hooks  # noqa: E402

CHANNELS = 32
RATE = 250
LABELS = [
    "EEG P8", "EEG P7", "EEG T8", "EEG T7", "EEG F8", "EEG F7", "EEG O2", "EEG O1",
    "EEG P4", "EEG P3", "EEG C4", "EEG C3", "EEG F4", "EEG F3", "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO", "EEG Pz", "EEG Cz", "EEG Fz",
]


def eeg_like(seconds: int) -> np.ndarray:
    """(32, seconds * 250) float64 microvolts, C-contiguous: sines, noise and drift."""
    rng = np.random.default_rng(1)
    n = np.arange(seconds * RATE, dtype=np.float64)
    out = np.empty((CHANNELS, n.size))
    for c in range(CHANNELS):
        out[c] = (30.0 * np.sin(2 * np.pi * (1.0 + 0.7 * c) * n / RATE) + rng.normal(0.0, 12.0, n.size)
                  + 50.0 * np.sin(2 * np.pi * 0.01 * n / RATE))
    return out


def ours(directory: Path, samples: np.ndarray) -> tuple[float, Path, int]:
    path, seconds, waits = hooks.edf_bench_record(str(directory), samples.ravel(), RATE, RATE)
    return seconds, Path(path), waits


def pyedflib_writer(directory: Path, samples: np.ndarray) -> tuple[float, Path]:
    path = directory / "pyedflib.edf"
    headers = [{"label": label, "dimension": "uV", "sample_frequency": RATE, "physical_max": 5000.0,
                "physical_min": -5000.0, "digital_max": 32767, "digital_min": -32768,
                "transducer": "Active dry electrode", "prefilter": "HP:0.16Hz"} for label in LABELS]
    seconds = samples.shape[1] // RATE
    start = time.perf_counter()
    writer = pyedflib.EdfWriter(str(path), CHANNELS, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders(headers)
    writer.setPatientCode("BENCH")
    for s in range(seconds):
        writer.writeSamples([samples[c, s * RATE:(s + 1) * RATE] for c in range(CHANNELS)])
    writer.close()
    return time.perf_counter() - start, path


def records_in(path: Path) -> int:
    reader = pyedflib.EdfReader(str(path))
    try:
        return reader.datarecords_in_file
    finally:
        reader.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=3600)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    samples = eeg_like(args.seconds)
    print(f"{args.seconds} s of {CHANNELS} channels at {RATE} Hz ({samples.nbytes / 1e6:.0f} MB of float64), "
          f"best of {args.repeats}")
    best_ours, best_theirs = float("inf"), float("inf")
    with tempfile.TemporaryDirectory(prefix="edf_bench_") as tmp:
        for repeat in range(args.repeats):
            run_dir = Path(tmp) / str(repeat)
            run_dir.mkdir()
            t_ours, path_ours, waits = ours(run_dir / "ours", samples)
            t_theirs, path_theirs = pyedflib_writer(run_dir, samples)
            for path in (path_ours, path_theirs):
                assert records_in(path) == args.seconds, path
            print(f"  run {repeat + 1}: ours {t_ours:.3f} s ({waits} full-queue waits), pyedflib {t_theirs:.3f} s, "
                  f"files {path_ours.stat().st_size / 1e6:.1f} MB / {path_theirs.stat().st_size / 1e6:.1f} MB")
            best_ours, best_theirs = min(best_ours, t_ours), min(best_theirs, t_theirs)
            for path in (path_ours, path_theirs):
                path.unlink()
    print(f"ours:     {best_ours:.3f} s  ({args.seconds / best_ours:.0f}x real time)")
    print(f"pyedflib: {best_theirs:.3f} s  ({args.seconds / best_theirs:.0f}x real time)")
    print(f"speed-up: {best_theirs / best_ours:.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
