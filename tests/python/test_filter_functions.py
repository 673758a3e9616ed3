"""The per-channel filter functions, set_env_noise_cfg and calculate_fft_data against scipy and numpy."""

import json
import math
import subprocess

import numpy as np
import pytest
import scipy.signal as ss

import quelt_sdk as q
from conftest import run_fresh
from quelt_sdk import NoiseTypes

RNG = np.random.default_rng(7)
T = np.arange(1500) / 250.0
SIGNAL = 30.0 * RNG.standard_normal(1500) + 20 * np.sin(2 * np.pi * 50 * T) + 15 * np.sin(2 * np.pi * 60 * T)

CHANNEL_FUNCTIONS = ["remove_env_noise", "remove_env_noise_notch", "remove_env_noise_sosfiltfilt",
                     "apply_impendance_filter", "apply_impendance_sosfiltfilt", "apply_eeg_filter",
                     "apply_eeg_sosfiltfilt", "apply_lowpass_filter", "apply_highpass_filter",
                     "apply_bandpass_filter", "apply_bandstop_filter"]


@pytest.fixture(autouse=True)
def banks_at_first_use():
    """Each test starts, and leaves, the process-wide banks as at first use: 250 Hz, both mains, zero state."""
    q.set_env_noise_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)
    yield
    q.set_env_noise_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250.0)


def assert_agrees(ours, reference, rel):
    ours, reference = np.asarray(ours), np.asarray(reference)
    assert ours.shape == reference.shape
    assert np.max(np.abs(ours - reference)) <= rel * np.max(np.abs(reference))


def butter_sos(btype, edges, fs):
    return ss.butter(4, edges, btype=btype, fs=fs, output="sos")


def notch_sos(f0, fs):
    b, a = ss.iirnotch(f0, 30.0, fs=fs)
    return np.hstack([b, a])[None, :]


def zero_phase(*designs):
    def run(x):
        for sos in designs:
            x = ss.sosfiltfilt(sos, x)
        return x
    return run


class Streaming:
    """butter(2, ...) cascades through lfilter, state carried across calls like a bank channel."""
    def __init__(self, *designs):
        self.stages = [[b, a, np.zeros(len(a) - 1)] for b, a in designs]

    def __call__(self, x):
        for stage in self.stages:
            x, stage[2] = ss.lfilter(stage[0], stage[1], x, zi=stage[2])
        return x


def stop2(low, high, fs=250):
    return ss.butter(2, [low, high], btype="bandstop", fs=fs)


def pass2(low, high, fs=250):
    return ss.butter(2, [low, high], btype="bandpass", fs=fs)


# function -> reference at first use (fs 250, both mains)
def references_at_first_use():
    return {
        "apply_eeg_filter": Streaming(pass2(2, 45)),
        "apply_impendance_filter": Streaming(pass2(30, 32)),
        "remove_env_noise": Streaming(stop2(49, 51), stop2(59, 61)),
        "apply_eeg_sosfiltfilt": zero_phase(butter_sos("bandpass", [2, 45], 250)),
        "apply_impendance_sosfiltfilt": zero_phase(butter_sos("bandpass", [30, 32], 250)),
        "remove_env_noise_sosfiltfilt": zero_phase(butter_sos("bandstop", [49, 51], 250),
                                                   butter_sos("bandstop", [59, 61], 250)),
        "remove_env_noise_notch": zero_phase(notch_sos(50, 250), notch_sos(60, 250)),
        "apply_lowpass_filter": zero_phase(butter_sos("lowpass", 30, 250)),
        "apply_highpass_filter": zero_phase(butter_sos("highpass", 1, 250)),
        "apply_bandpass_filter": zero_phase(butter_sos("bandpass", [8, 13], 250)),
        "apply_bandstop_filter": zero_phase(butter_sos("bandstop", [49, 51], 250)),
    }


@pytest.mark.parametrize("name", CHANNEL_FUNCTIONS)
def test_functions_match_scipy_across_calls(name):
    function, reference = getattr(q, name), references_at_first_use()[name]
    for piece in (SIGNAL[:700], SIGNAL[700:1000], SIGNAL[1000:]):
        ours = function(piece.tolist(), 5)
        assert type(ours) is list and len(ours) == len(piece)
        assert_agrees(ours, reference(piece), 1e-9)


# (function, shortest accepted length)
MINIMUM_LENGTHS = [("apply_lowpass_filter", 16), ("apply_highpass_filter", 16), ("apply_bandpass_filter", 28),
                   ("apply_bandstop_filter", 28), ("apply_eeg_sosfiltfilt", 28),
                   ("apply_impendance_sosfiltfilt", 28), ("remove_env_noise_sosfiltfilt", 28),
                   ("remove_env_noise_notch", 10)]


@pytest.mark.parametrize("name,shortest", MINIMUM_LENGTHS)
def test_zero_phase_minimum_lengths(name, shortest):
    function, reference = getattr(q, name), references_at_first_use()[name]
    assert_agrees(function(SIGNAL[:shortest].tolist(), 0), reference(SIGNAL[:shortest]), 1e-10)
    for length in (shortest - 1, 0):
        with pytest.raises(RuntimeError, match=f"^signal length {length} must be greater than {shortest - 1} "
                                               "for zero-phase filtering$"):
            function(SIGNAL[:length].tolist(), 0)


@pytest.mark.parametrize("name", ["apply_eeg_filter", "apply_impendance_filter", "remove_env_noise"])
def test_closed_form_state_is_per_channel_and_survives_refusals(name):
    function = getattr(q, name)
    reference = references_at_first_use()[name]
    assert function([], 0) == []
    first = function(SIGNAL[:300].tolist(), 3)
    assert_agrees(first, reference(SIGNAL[:300]), 1e-9)
    # The same input again continues from the state: another output; channel 4 is still fresh.
    assert function(SIGNAL[:300].tolist(), 3) != first
    assert function(SIGNAL[:300].tolist(), 4) == first
    with pytest.raises(RuntimeError, match="^channel 32 out of range \\(0..31\\)$"):
        function(SIGNAL[:300].tolist(), 32)
    # The refused call touched nothing: channel 3 continues where its own two calls left it.
    reference(SIGNAL[:300])  # the reference catches up with channel 3's second call
    assert_agrees(function(SIGNAL[300:600].tolist(), 3), reference(SIGNAL[300:600]), 1e-9)


@pytest.mark.parametrize("name", CHANNEL_FUNCTIONS)
def test_channel_and_argument_refusals(name):
    function = getattr(q, name)
    data = SIGNAL[:100].tolist()
    assert function(data=data, channel=0) == function(data, 31)  # both channels fresh
    for channel in (32, 2**64 - 1):
        with pytest.raises(RuntimeError, match=f"^channel {channel} out of range \\(0..31\\)$"):
            function(data, channel)
    with pytest.raises(OverflowError):
        function(data, -1)
    with pytest.raises(TypeError, match="^argument 'channel': "):
        function(data, 1.0)
    with pytest.raises(TypeError, match="^argument 'data': Can't extract `str` to `Vec`$"):
        function("1.0", 0)
    with pytest.raises(TypeError, match=f"^{name}\\(\\) takes 2 positional arguments but 3 were given$"):
        function(data, 0, 0)
    assert function.__text_signature__ == "(data, channel)"
    assert function.__module__ == "quelt_sdk._quelt_sdk" and function.__doc__ is None


# --- set_env_noise_cfg --------------------------------------------------------------------------

def test_rate_and_mains_choice_redesign_the_banks():
    q.set_env_noise_cfg(NoiseTypes.SIXTY, 500.0)
    x = SIGNAL[:600]
    expected = {
        "remove_env_noise_sosfiltfilt": zero_phase(butter_sos("bandstop", [59, 61], 500))(x),
        "remove_env_noise_notch": zero_phase(notch_sos(60, 500))(x),
        "remove_env_noise": ss.lfilter(*stop2(59, 61, 500), x),
        "apply_eeg_filter": ss.lfilter(*pass2(2, 45, 500), x),
        "apply_impendance_sosfiltfilt": zero_phase(butter_sos("bandpass", [30, 32], 500))(x),
        # The utility banks keep their 250 Hz designs.
        "apply_bandstop_filter": zero_phase(butter_sos("bandstop", [49, 51], 250))(x),
        "apply_lowpass_filter": zero_phase(butter_sos("lowpass", 30, 250))(x),
    }
    for name, reference in expected.items():
        assert_agrees(getattr(q, name)(x.tolist(), 0), reference, 1e-9)


# mains choice -> its stages: (band-stop edges, notch frequency), in filtering order
MAINS_STAGES = [(NoiseTypes.FIFTY, [([49, 51], 50)]), (NoiseTypes.SIXTY, [([59, 61], 60)]),
                (NoiseTypes.FIFTY_AND_SIXTY, [([49, 51], 50), ([59, 61], 60)])]


@pytest.mark.parametrize("noise_type,stages", MAINS_STAGES)
def test_mains_choice_selects_the_stages(noise_type, stages):
    q.set_env_noise_cfg(noise_type, 250)
    x = SIGNAL[:400]
    assert_agrees(q.remove_env_noise(x.tolist(), 1), Streaming(*[stop2(*band) for band, _ in stages])(x), 1e-9)
    assert_agrees(q.remove_env_noise_sosfiltfilt(x.tolist(), 1),
                  zero_phase(*[butter_sos("bandstop", band, 250) for band, _ in stages])(x), 1e-10)
    assert_agrees(q.remove_env_noise_notch(x.tolist(), 1),
                  zero_phase(*[notch_sos(f0, 250) for _, f0 in stages])(x), 1e-10)


def cookbook_notch_sos(f0, fs):
    w0 = 2 * np.pi * f0 / fs
    alpha = np.sin(w0) / 60
    b = np.array([1.0, -2 * np.cos(w0), 1.0]) / (1 + alpha)
    return np.array([[*b, 1.0, b[1], (1 - alpha) / (1 + alpha)]])


@pytest.mark.parametrize("fs,design", [(300.0, cookbook_notch_sos), (1000.0, notch_sos), (4000, notch_sos),
                                       (250.5, cookbook_notch_sos)])
def test_notch_bank_rates(fs, design):
    q.set_env_noise_cfg(NoiseTypes.FIFTY, fs)
    x = SIGNAL[:500]
    assert_agrees(q.remove_env_noise_notch(x.tolist(), 7), ss.sosfiltfilt(design(50, fs), x), 1e-12)


def test_same_rate_again_zeroes_the_closed_form_state():
    x = SIGNAL[:200].tolist()
    first = q.apply_eeg_filter(x, 0), q.remove_env_noise(x, 0), q.apply_impendance_filter(x, 0)
    q.set_env_noise_cfg(NoiseTypes.FIFTY_AND_SIXTY, 250)
    assert (q.apply_eeg_filter(x, 0), q.remove_env_noise(x, 0), q.apply_impendance_filter(x, 0)) == first


RATE_REFUSALS = [(100.0, "100"), (122.0, "122"), (-250, "-250"), (math.nan, "nan"), (math.inf, "inf"),
                 (0, "0")]


@pytest.mark.parametrize("fs,text", RATE_REFUSALS)
def test_refused_rate_changes_nothing(fs, text):
    q.set_env_noise_cfg(NoiseTypes.SIXTY, 500.0)
    x = SIGNAL[:300].tolist()
    before = q.remove_env_noise_sosfiltfilt(x, 2)
    state_probe = q.apply_eeg_filter(x, 2)
    with pytest.raises(RuntimeError, match=f"^sample rate {text} must be finite and greater than 122 Hz$"):
        q.set_env_noise_cfg(NoiseTypes.FIFTY, fs)
    assert q.remove_env_noise_sosfiltfilt(x, 2) == before
    # Closed-form state was not zeroed: the same input continues, giving another output.
    assert q.apply_eeg_filter(x, 2) != state_probe


def test_set_env_noise_cfg_arguments():
    assert q.set_env_noise_cfg(NoiseTypes.FIFTY, 122.5) is None
    assert q.set_env_noise_cfg(noise_type=NoiseTypes.SIXTY, fs=np.float64(250)) is None
    with pytest.raises(TypeError, match="^argument 'noise_type': 'int' object is not an instance of 'NoiseTypes'$"):
        q.set_env_noise_cfg(1, 250.0)
    with pytest.raises(TypeError, match="^argument 'fs': "):
        q.set_env_noise_cfg(NoiseTypes.FIFTY, "250")
    assert q.set_env_noise_cfg.__text_signature__ == "(noise_type, fs)"


# --- calculate_fft_data -------------------------------------------------------------------------

def numpy_spectrum(x, fs):
    n = len(x)
    df = 1.0 / ((1.0 / fs) * n)
    k = np.arange(n, dtype=float)
    freq = np.where(k < n // 2, k * df, (k - n) * df)
    amp = np.abs(np.fft.fft(x)) / (fs * 0.5)
    keep = (freq > 0) & (freq < 80.0)
    return freq[keep], amp[keep]


# Lengths whose prime factors are all at most 23 take the library's mixed-radix transform, the others
# Bluestein's algorithm: primes (7, 97, 251, 1009, 1499), lengths on both sides of that limit (23 * 16 and
# 29 * 16, 23 * 29), an even length packed at a prime half (2 * 691), and fs 100, where every positive bin
# lies below 80 Hz and the whole half spectrum is compared.
@pytest.mark.parametrize("n,fs", [(250, 250.0), (251, 250.0), (1000, 500), (999, 1000.0), (7, 250.0),
                                  (2, 250.0), (1, 250.0), (4096, 2000.0), (1009, 250.0), (160, 250.0),
                                  (250, -250.0), (251, -500.0), (1000, 1e9), (97, 250.0), (23 * 16, 100.0),
                                  (29 * 16, 100.0), (23 * 29, 100.0), (2 * 691, 100.0), (1499, 100.0),
                                  (29, 100.0)])
def test_spectrum_matches_numpy_fft(n, fs):
    x = SIGNAL[:n]
    frequencies, amplitudes = q.calculate_fft_data(x.tolist(), fs)
    ref_freq, ref_amp = numpy_spectrum(x, fs)
    assert frequencies == ref_freq.tolist()
    if ref_amp.size:
        assert_agrees(amplitudes, ref_amp, 1e-12)
    else:
        assert amplitudes == []


def test_spectrum_of_long_prime_lengths_is_quick_and_matches_numpy():
    """Lengths with a large prime factor once cost N * p: 65,537 samples took about half a minute, 100,003
    most of a minute. Each run here now takes milliseconds; the deadline, generous for a loaded machine, only
    stops a run that has gone back to that cost, in a fresh interpreter so that it cannot hold up the rest of
    the suite."""
    code = """
        import json
        import numpy as np
        import quelt_sdk as q

        worst = {}
        for n in (65_537, 100_003, 2 * 32_749, 131_071):
            rng = np.random.default_rng(n)
            x = 50.0 + 30.0 * rng.standard_normal(n) + 20.0 * np.sin(2 * np.pi * 10.3 * np.arange(n) / 100.0)
            frequencies, amplitudes = q.calculate_fft_data(x, 100.0)  # every positive bin lies below 80 Hz
            k = np.arange(n, dtype=float)
            df = 1.0 / ((1.0 / 100.0) * n)
            ref_freq = np.where(k < n // 2, k * df, (k - n) * df)
            keep = (ref_freq > 0) & (ref_freq < 80.0)
            ref_amp = np.abs(np.fft.fft(x))[keep] / 50.0
            assert frequencies == ref_freq[keep].tolist(), n
            worst[n] = float(np.max(np.abs(np.asarray(amplitudes) - ref_amp)) / np.max(ref_amp))
        print(json.dumps(worst))
    """
    try:
        result = run_fresh(code, timeout=60.0)
    except subprocess.TimeoutExpired:
        pytest.fail("the spectra of four long prime lengths took more than 60 s (before: about two minutes)")
    assert result.returncode == 0, result.stderr
    for n, worst in json.loads(result.stdout).items():
        assert worst <= 1e-12, f"{n} samples: {worst:.2e} of numpy's largest amplitude"


def test_spectrum_edges():
    assert q.calculate_fft_data([], 250.0) == ([], [])
    frequencies, amplitudes = q.calculate_fft_data(np.sin(2 * np.pi * 10 * np.arange(250) / 250) * 3.0, 250)
    assert frequencies == [float(f) for f in range(1, 80)]
    assert amplitudes[9] == pytest.approx(3.0)  # a sine on a bin reads A * N / fs
    # Odd N: bin (N-1)/2 is a negative frequency and never returned, even below 80 Hz.
    frequencies, _ = q.calculate_fft_data([1.0] * 101, 101.0)
    assert frequencies == [float(f) for f in range(1, 50)]
    assert max(q.calculate_fft_data([5.0] * 256, 250.0)[1]) < 1e-12
    assert q.calculate_fft_data([1.0, 2.0], 0.0) == ([], [])
    assert q.calculate_fft_data.__text_signature__ == "(data, fs)"
    with pytest.raises(TypeError, match="^argument 'fs': "):
        q.calculate_fft_data([1.0], None)


# --- sequence arguments -------------------------------------------------------------------------

@pytest.mark.parametrize("how", [lambda x: x, lambda x: x[::2], lambda x: x[::-1], lambda x: tuple(x.tolist()),
                                 lambda x: np.asfortranarray(x)], ids=["array", "strided", "reversed", "tuple",
                                                                       "fortran"])
def test_numpy_arrays_give_what_lists_give(how):
    x = how(SIGNAL[:600].copy())
    as_list = [float(v) for v in x]
    assert q.apply_eeg_sosfiltfilt(x, 0) == q.apply_eeg_sosfiltfilt(as_list, 0)
    assert q.calculate_fft_data(x, 250.0) == q.calculate_fft_data(as_list, 250.0)
    assert q.apply_eeg_filter(x, 9) == q.apply_eeg_filter(as_list, 10)


def test_two_dimensional_array_is_refused_item_by_item():
    with pytest.raises(TypeError, match="^argument 'data': "):
        q.apply_lowpass_filter(np.ones((2, 30)), 0)
