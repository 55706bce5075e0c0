"""Fits per second of many inversion-recovery curves (a T1 map): sorvane's batch on 1 and 2
threads against a loop of scipy's curve_fit started at the true parameters.

    .venv/bin/python bench/bench_recovery_batch.py                  # 10,000 curves of 20 times
    .venv/bin/python bench/bench_recovery_batch.py --curves 2000 --peer-curves 500

Every curve is M·(1 − 2·e^(−t/T1)) with M and T1 varying by curve and Gaussian noise of 1 %
of the largest M. sorvane fits one term (n_components=1) with no start; curve_fit is given the
truth as its start and timed on a subset (--peer-curves). The median relative error of T1 is
shown beside each method's speed, and how many of sorvane's curves differ from their one-curve
fits (none should).
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import sorvane


def make_data(curves: int, samples: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray,
                                                            np.ndarray]:
    rng = np.random.default_rng(seed)
    t = np.geomspace(0.01, 5.0, samples)
    m = rng.uniform(0.5, 1.5, curves)
    t1 = rng.uniform(0.2, 2.0, curves)
    y = m[:, None] * (1.0 - 2.0 * np.exp(-t / t1[:, None]))
    return t, y + 0.015 * rng.standard_normal(y.shape), m, t1


def timed(fn: Callable[[], Any]) -> tuple[Any, float]:
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def model(t: np.ndarray, m: float, t1: float) -> np.ndarray:
    return m * (1.0 - 2.0 * np.exp(-t / t1))


def curve_fit_loop(t: np.ndarray, y: np.ndarray, m: np.ndarray, t1: np.ndarray) -> np.ndarray:
    from scipy.optimize import curve_fit

    out = np.full(y.shape[0], np.nan)
    for i in range(y.shape[0]):
        try:
            p, _ = curve_fit(model, t, y[i], p0=[m[i], t1[i]])
            out[i] = p[1]
        except RuntimeError:
            pass
    return out


def t1_error(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.nanmedian(np.abs(found - truth) / truth))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--curves", type=int, default=10_000)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--peer-curves", type=int, default=2_000)
    parser.add_argument("--check-curves", type=int, default=200,
                        help="curves compared with their one-curve fits")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    t, y, m, t1 = make_data(args.curves, args.samples, args.seed)
    print(f"{args.curves} inversion-recovery curves of {args.samples} times, K = 1")
    print(f"{'method':<34}{'curves':>8}{'seconds':>10}{'fits/s':>10}{'T1 error':>10}")

    def row(name: str, curves: int, seconds: float, err: float) -> None:
        print(f"{name:<34}{curves:>8}{seconds:>10.3f}{curves / seconds:>10.0f}{err:>10.4f}")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        sorvane.fit_recovery_batch(t, y[:50], kind="inversion", n_components=1)  # warm up
        results = {}
        for threads in (1, 2):
            r, sec = timed(lambda: sorvane.fit_recovery_batch(
                t, y, kind="inversion", n_components=1, threads=threads))
            results[threads] = r
            row(f"sorvane fit_recovery_batch, {threads} thr", args.curves, sec,
                t1_error(r.t1[:, 0], t1))
        n = min(args.peer_curves, args.curves)
        found, sec = timed(lambda: curve_fit_loop(t, y[:n], m[:n], t1[:n]))
        row("scipy curve_fit loop (start: truth)", n, sec, t1_error(found, t1[:n]))
        n = min(args.check_curves, args.curves)
        singles, sec = timed(lambda: [sorvane.fit_recovery(t, y[i], kind="inversion",
                                                           n_components=1) for i in range(n)])
        row("sorvane fit_recovery loop", n, sec,
            t1_error(np.array([s.t1[0] for s in singles]), t1[:n]))
    differ = sum(s.t1[0] != results[1].t1[i, 0] for i, s in enumerate(singles))
    print(f"1 and 2 threads equal: {results[1] == results[2]}; curves differing from their "
          f"one-curve fit: {differ} of {n}")


if __name__ == "__main__":
    main()
