"""Side-by-side timing of the SDK's filters and spectrum against scipy/numpy.

Both sides get the same float64 numpy arrays, channel by channel; our calls
include building their result lists. Each line prints the best time of several
repeats for each side, the speed ratio (scipy time / our time, > 1 means we
are faster) and the largest deviation from the reference, relative to the
reference's largest magnitude, worst channel. Not part of the test suite.

    .venv/bin/python bench/filters_bench.py
"""

import time

import numpy as np
import scipy.signal as ss

import quelt_sdk as q

CHANNELS = 32
FS = 250.0
AGREEMENT = 1e-10  # max|ours - reference| <= AGREEMENT * max|reference|, per channel


def best_time(run, repeats, setup=None):
    """Best time of `run` and its last result. Results are released, and
    `setup` runs, outside the timed region: freeing a previous run's lists is
    not part of a call."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        if setup is not None:
            setup()
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def deviation(ours, reference):
    worst = 0.0
    for o, r in zip(ours, reference):
        o, r = np.asarray(o), np.asarray(r)
        scale = np.max(np.abs(r)) if r.size else 0.0
        worst = max(worst, float(np.max(np.abs(o - r)) / scale) if scale else 0.0)
    return worst


def report(label, ours_s, theirs_s, worst, target=None):
    ratio = theirs_s / ours_s
    verdict = ""
    if target is not None:
        verdict = "  target >= %.3gx: %s" % (target, "met" if ratio >= target else "MISSED")
    agree = "ok" if worst <= AGREEMENT else "TOO FAR"
    print(f"{label:<60} ours {ours_s * 1e3:9.3f} ms  reference {theirs_s * 1e3:9.3f} ms  "
          f"ratio {ratio:6.2f}x  max dev {worst:.2e} ({agree}){verdict}")


def bench_sosfiltfilt(n, repeats, per_channel_target, single_call_target):
    rng = np.random.default_rng(n)
    x = 50.0 * rng.standard_normal((CHANNELS, n))
    sos = ss.butter(4, [2.0, 45.0], btype="bandpass", fs=FS, output="sos")
    rows = [x[c] for c in range(CHANNELS)]

    ours, ours_out = best_time(lambda: [q.apply_eeg_sosfiltfilt(r, c) for c, r in enumerate(rows)], repeats)
    theirs, theirs_out = best_time(lambda: [ss.sosfiltfilt(sos, r) for r in rows], repeats)
    report(f"sosfiltfilt {CHANNELS}x{n}, per channel", ours, theirs, deviation(ours_out, theirs_out),
           per_channel_target)
    # What building lists of n floats costs by itself (numpy's own tolist):
    # a floor under any call that must return Python lists.
    floor, _ = best_time(lambda: [r.tolist() for r in rows], repeats)
    print(f"{'  (list building alone: numpy tolist of the same rows)':<60} "
          f"{floor * 1e3:9.3f} ms, {floor / ours * 100:.0f}% of ours")
    theirs_single, single = best_time(lambda: ss.sosfiltfilt(sos, x, axis=-1), repeats)
    report(f"sosfiltfilt {CHANNELS}x{n}, scipy one call on ({CHANNELS},{n})", ours, theirs_single,
           deviation(ours_out, single), single_call_target)


def bench_streaming(chunk, chunks, repeats):
    rng = np.random.default_rng(chunk)
    x = 50.0 * rng.standard_normal((CHANNELS, chunk * chunks))
    b, a = ss.butter(2, [2.0, 45.0], btype="bandpass", fs=FS)
    pieces = [[x[c, k * chunk:(k + 1) * chunk] for k in range(chunks)] for c in range(CHANNELS)]

    def zero_state():  # every run filters the same stream from rest
        q.set_env_noise_cfg(q.NoiseTypes.FIFTY_AND_SIXTY, FS)

    def ours_run():
        out = []
        for c in range(CHANNELS):
            channel = []
            for p in pieces[c]:
                channel.extend(q.apply_eeg_filter(p, c))
            out.append(channel)
        return out

    def theirs_run():
        out = []
        for c in range(CHANNELS):
            zi = np.zeros(len(a) - 1)
            parts = []
            for p in pieces[c]:
                y, zi = ss.lfilter(b, a, p, zi=zi)
                parts.append(y)
            out.append(np.concatenate(parts))
        return out

    ours, ours_out = best_time(ours_run, repeats, setup=zero_state)
    theirs, theirs_out = best_time(theirs_run, repeats)
    report(f"streaming {CHANNELS}ch x {chunks} chunks of {chunk}, vs lfilter+zi", ours, theirs,
           deviation(ours_out, theirs_out))


def numpy_spectrum(x, fs):
    n = len(x)
    df = 1.0 / ((1.0 / fs) * n)
    k = np.arange(n, dtype=float)
    freq = np.where(k < n // 2, k * df, (k - n) * df)
    keep = (freq > 0) & (freq < 80.0)
    return freq[keep], np.abs(np.fft.fft(x))[keep] / (fs * 0.5)


def bench_fft(n, repeats, target=None, note=""):
    rng = np.random.default_rng(n + 1)
    x = 50.0 * rng.standard_normal((CHANNELS, n))
    rows = [x[c] for c in range(CHANNELS)]
    ours, ours_out = best_time(lambda: [q.calculate_fft_data(r, FS) for r in rows], repeats)
    theirs, theirs_out = best_time(lambda: [numpy_spectrum(r, FS) for r in rows], repeats)
    freq_dev = deviation([o[0] for o in ours_out], [t[0] for t in theirs_out])
    amp_dev = deviation([o[1] for o in ours_out], [t[1] for t in theirs_out])
    report(f"calculate_fft_data {CHANNELS}x{n}{note} (freq dev {freq_dev:.1e})", ours, theirs, amp_dev, target)


def main():
    bench_sosfiltfilt(250, 200, per_channel_target=3.0, single_call_target=1.0)
    bench_sosfiltfilt(250_000, 5, per_channel_target=1.0, single_call_target=None)
    bench_streaming(250, 20, 20)
    bench_fft(250, 200)
    bench_fft(250_000, 5)
    # Lengths with a large prime factor take Bluestein's algorithm; none may be
    # more than 3x slower than numpy (ratio >= 1/3).
    bench_fft(65_537, 3, target=1 / 3, note=" prime")
    bench_fft(100_003, 3, target=1 / 3, note=" prime")
    bench_fft(2 * 32_749, 3, target=1 / 3, note=" = 2 x 32749")


if __name__ == "__main__":
    main()
