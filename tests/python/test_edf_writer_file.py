"""Reads files of the C++ EDF+ writer back with pyedflib, an independent reader
that rejects EDF+ violations."""

import math
import os
import re
import subprocess
from pathlib import Path

import numpy as np
import pyedflib
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QUELT_BUILD_DIR", ROOT / "build" / "py"))
EXAMPLE = BUILD_DIR / "edf_write_example"

LABELS = [
    "EEG P8", "EEG P7", "EEG T8", "EEG T7", "EEG F8", "EEG F7", "EEG O2", "EEG O1",
    "EEG P4", "EEG P3", "EEG C4", "EEG C3", "EEG F4", "EEG F3", "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2", "EEG FC1", "EOG IO", "EEG Pz", "EEG Cz", "EEG Fz",
]
RATE = 250
BITVALUE = 10000.0 / 65535.0


def sample_value(channel: int, k: int) -> float:
    """The samples the example program writes (same formula)."""
    if channel == 0:
        return 7000.0 * math.sin(2.0 * math.pi * k / RATE)
    if channel == 1 and k % RATE == 7:
        return math.nan
    return 100.0 * channel * math.sin(2.0 * math.pi * 3.0 * k / RATE) + channel


def expected_signal(channel: int, records: int) -> np.ndarray:
    values = np.array([sample_value(channel, k) for k in range(records * RATE)])
    values = np.nan_to_num(values, nan=0.0)
    return np.clip(values, -5000.0, 5000.0)


def write_example(tmp_path: Path, records: int, *extra: str) -> Path:
    if not EXAMPLE.exists():
        pytest.fail(f"{EXAMPLE} is not built (set QUELT_BUILD_DIR to the build directory)")
    result = subprocess.run([str(EXAMPLE), str(tmp_path / "out"), str(records), *extra],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    path = Path(result.stdout.strip())
    assert path.parent == tmp_path / "out"
    assert re.fullmatch(r"streaming_EEG_\d{8}_\d{6}\.edf", path.name)
    return path


def open_reader(path: Path):
    return pyedflib.EdfReader(str(path))


def test_header_signals_samples_and_annotations(tmp_path):
    path = write_example(tmp_path, 4)
    raw = path.read_bytes()
    assert raw[8:88] == b"P001 M 01-JAN-1990 TestPatient X".ljust(80)
    assert raw[88:168] == b"Startdate X -MMM-yyyy Admin:X Tech:X Device:X".ljust(80)
    assert raw[236:244] == b"4       "
    assert len(raw) == 8704 + 4 * 16120

    f = open_reader(path)
    try:
        assert f.filetype == pyedflib.FILETYPE_EDFPLUS
        assert f.getPatientCode() == "P001"
        assert f.getSex() == "Male"
        assert f.getBirthdate() == "01 jan 1990"
        assert f.getPatientName() == "TestPatient"
        assert f.getPatientAdditional() == "X"
        assert f.getStartdatetime().isoformat() == "1985-01-01T00:00:00"
        assert f.datarecords_in_file == 4
        assert f.getFileDuration() == 4
        assert f.signals_in_file == 32
        assert f.getSignalLabels() == LABELS
        for channel in range(32):
            header = f.getSignalHeader(channel)
            assert header["sample_frequency"] == RATE
            assert (header["physical_min"], header["physical_max"]) == (-5000.0, 5000.0)
            assert (header["digital_min"], header["digital_max"]) == (-32768, 32767)
            assert header["dimension"] == "uV"
            assert header["prefilter"] == "HP:0.16Hz"
            assert header["transducer"] == "Active dry electrode"
            read = f.readSignal(channel)
            np.testing.assert_allclose(read, expected_signal(channel, 4), rtol=0, atol=BITVALUE / 2 + 1e-9)

        onsets, durations, texts = f.readAnnotations()
        assert list(onsets) == [0.0, 0.5, 1.25, 1.75, 2.5, 2.6, 2.7]
        assert list(durations) == [-1.0, 2.5, -1.0, -1.0, 0.0, -1.0, -1.0]
        assert list(texts) == ["recording start", "task_block", "trigger_on:0x3", "trigger_off",
                               "tab here", "Zoë blinked", "a description of more than forty bytes t"]
    finally:
        f.close()


@pytest.mark.parametrize("code, sex, birthdate, name, field", [
    ("P001", "f", "31-dec-2001", "Zoë", b"P001 F 31-DEC-2001 Zo_ X"),
    ("", "male", "1990-01-01", "Anna Maria", b"X X X Anna_Maria X"),
    ("c" * 100, "M", "01-JAN-1990", "n" * 100, b"c" * 31 + b" M 01-JAN-1990 " + b"n" * 32 + b" X"),
    ("王", "x", "32-JAN-1990", "a\tb", b"_ X X a_b X"),
])
def test_any_patient_text_gives_a_valid_file(tmp_path, code, sex, birthdate, name, field):
    path = write_example(tmp_path, 1, code, sex, birthdate, name)
    assert path.read_bytes()[8:88] == field.ljust(80)
    f = open_reader(path)  # EDF+ readers refuse an ill-formed patient field
    try:
        assert f.filetype == pyedflib.FILETYPE_EDFPLUS
        assert f.datarecords_in_file == 1
    finally:
        f.close()


def test_file_is_readable_when_the_process_ends_without_finalize(tmp_path):
    path = write_example(tmp_path, 3, "--no-finalize")
    f = open_reader(path)
    try:
        assert f.datarecords_in_file == 3
        np.testing.assert_allclose(f.readSignal(5), expected_signal(5, 3), rtol=0, atol=BITVALUE / 2 + 1e-9)
        assert list(f.readAnnotations()[2])[:2] == ["recording start", "task_block"]
    finally:
        f.close()
