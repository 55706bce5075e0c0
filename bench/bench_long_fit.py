"""One fit of two exponentials on a long record (16,384 samples by default): sorvane's
fit_exponentials (K fixed, no start) beside scipy's curve_fit from 1.3x the true parameters,
median seconds per fit over seeded curves, timed in the same run (one line per length). Each
fit is timed --repeat times and its fastest kept, on both sides: on a shared machine the
fastest run is the one least disturbed by other load.

    .venv/bin/python bench/bench_long_fit.py --samples 1024 4096 16384 --curves 30
"""

from __future__ import annotations

import argparse
import math
import time
import warnings
from typing import Callable, TypeVar

import numpy as np
from scipy.optimize import curve_fit

import sorvane

TAUS = (0.5, 3.0)
T = TypeVar("T")


def model(t: np.ndarray, a1: float, r1: float, a2: float, r2: float) -> np.ndarray:
    return a1 * np.exp(-r1 * t) + a2 * np.exp(-r2 * t)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, nargs="+", default=[16_384])
    ap.add_argument("--curves", type=int, default=10)
    ap.add_argument("--seed", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for samples in args.samples:
        run(samples, args.curves, args.seed, args.repeat)


def fastest(fit: Callable[[], T], repeat: int) -> tuple[float, T]:
    best, out = math.inf, None
    for _ in range(max(repeat, 1)):
        start = time.perf_counter()
        out = fit()
        best = min(best, time.perf_counter() - start)
    assert out is not None
    return best, out


def run(samples: int, curves: int, seed: int, repeat: int) -> None:
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 15.0, samples)
    ours, peer = [], []
    for _ in range(curves):
        amps = rng.uniform(0.5, 1.5, 2)
        truth = np.array([amps[0], 1 / TAUS[0], amps[1], 1 / TAUS[1]])
        y = model(t, *truth) + 0.01 * rng.standard_normal(t.size)
        a, r = fastest(lambda: sorvane.fit_exponentials(t, y, n_components=2), repeat)
        ours.append(a)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            b, (p, _) = fastest(lambda: curve_fit(model, t, y, p0=1.3 * truth), repeat)
        peer.append(b)
        assert np.allclose(np.sort(1 / p[1::2]), r.decay_times, rtol=1e-5)
    a, b = float(np.median(ours)), float(np.median(peer))
    print(f"{samples} samples, {curves} curves: sorvane {a * 1e3:.2f} ms, "
          f"curve_fit (near start) {b * 1e3:.2f} ms, ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
