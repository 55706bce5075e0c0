"""The cost of confidence intervals as a multiple of one fit.

For a few seeded fits (numpy-simulated: two exponentials with σ given, Poisson counts with a
background, a histogram through an IRF, a stretched exponential, a recovery curve) it times one
fit (median of repeats), the profile intervals of every parameter, and a bootstrap of
``--n-boot`` replicas, and prints the refits a profiled parameter took and the wall time of one
profile interval per parameter over one fit's. Profiles and replicas run on the library's
threads (sides and replicas in parallel), so the time multiple is below the refit count on
several cores.

    .venv/bin/python bench/bench_intervals.py [--repeat R] [--n-boot B]
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import sorvane


def cases() -> dict[str, Callable[[], Any]]:
    rng = np.random.default_rng(5)
    t = np.linspace(0.0, 5.0, 200)
    y2 = 2.0 * np.exp(-t / 0.5) + 0.5 * np.exp(-t / 2.0) + rng.normal(0.0, 0.01, t.size)
    tc = (np.arange(128) + 0.5) * 0.08
    counts = rng.poisson(2000.0 * np.exp(-tc / 1.5) + 5.0).astype(float)
    n, width = 256, 0.05
    th = (np.arange(n) + 0.5) * width
    fine = (np.arange(n * 10) + 0.5) * (width / 10)
    pulse = np.exp(-0.5 * ((fine - 1.0) / 0.08) ** 2)
    pulse /= pulse.sum()
    decay = 4000.0 * np.exp(-fine / 0.4) + 2000.0 * np.exp(-fine / 2.5)
    mean = np.convolve(pulse, decay)[:fine.size].reshape(n, 10).mean(axis=1) + 3.0
    hist = rng.poisson(mean).astype(float)
    irf = rng.poisson(50000.0 * pulse.reshape(n, 10).sum(axis=1) + 4.0).astype(float)
    ts = t[1:]
    ys = 1.5 * np.exp(-(ts / 1.1) ** 0.7) + rng.normal(0.0, 0.01, ts.size)
    yr = 2.0 * (1.0 - 0.9 * 2 * np.exp(-t / 1.2)) + rng.normal(0.0, 0.02, t.size)
    return {
        "2 exponentials, sigma": lambda: sorvane.fit_exponentials(t, y2, n_components=2, sigma=0.01),
        "1 exponential, Poisson + offset": lambda: sorvane.fit_exponentials(
            tc, counts, n_components=1, noise="poisson", offset=True),
        "2 exponentials through an IRF": lambda: sorvane.fit_exponentials(
            th, hist, irf=irf, n_components=2, noise="poisson", offset=True),
        "stretched": lambda: sorvane.fit_stretched(ts, ys, sigma=0.01),
        "recovery, free efficiency": lambda: sorvane.fit_recovery(
            t, yr, kind="free", n_components=1, sigma=0.02),
    }


def median_time(fn: Callable[[], Any], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--n-boot", type=int, default=1000)
    args = ap.parse_args()
    print(f"threads: {sorvane.available_threads()}")
    print(f"{'fit':>32}  {'one fit':>9}  {'params':>6}  {'refits/param':>12}  "
          f"{'profile/param':>13}  {'x fit':>6}  {'bootstrap':>9}  {'x fit':>7}")
    warnings.simplefilter("ignore", sorvane.SorvaneWarning)
    for name, make in cases().items():
        fit = make()
        one = median_time(make, args.repeat)
        p = len(fit.parameter_names)
        start = time.perf_counter()
        iv = fit.confidence_intervals()
        profile = time.perf_counter() - start
        start = time.perf_counter()
        fit.confidence_intervals(method="bootstrap", n_boot=args.n_boot, seed=1)
        boot = time.perf_counter() - start
        open_rows = sum(1 for n in iv.notes if n)
        note = f"  ({open_rows} rows with notes)" if open_rows else ""
        print(f"{name:>32}  {1e3 * one:7.2f}ms  {p:>6}  {iv.refits / p:12.1f}  "
              f"{1e3 * profile / p:11.1f}ms  {profile / p / one:6.1f}  {boot:8.2f}s  "
              f"{boot / one:7.0f}{note}")


if __name__ == "__main__":
    main()
