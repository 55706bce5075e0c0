"""Fits per second of many two-exponential decays: sorvane's batch against a loop of
scipy's curve_fit from a near start and against xarray's curvefit; 1 thread against 2; and
the global fit with shared decay times.

    .venv/bin/python bench/bench_batch.py            # 100,000 decays of 256 samples
    .venv/bin/python bench/bench_batch.py --curves 20000

The peers are timed on a subset (--peer-curves) and given the true parameters times 1.1 as
their start; sorvane is given no start. Every method's median relative error of the two
decay times is shown beside its speed.
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import sorvane

TAUS = (0.5, 3.0)


def make_data(curves: int, samples: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 10.0, samples)
    amps = np.column_stack([rng.uniform(0.5, 1.5, curves), rng.uniform(0.25, 0.75, curves)])
    y = (amps[:, :1] * np.exp(-t / TAUS[0]) + amps[:, 1:] * np.exp(-t / TAUS[1])
         + 0.01 * rng.standard_normal((curves, samples)))
    return t, y, amps


def model(t: np.ndarray, a1: float, tau1: float, a2: float, tau2: float) -> np.ndarray:
    return a1 * np.exp(-t / tau1) + a2 * np.exp(-t / tau2)


def timed(fn: Callable[[], Any]) -> tuple[Any, float]:
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def tau_error(taus: np.ndarray) -> float:
    """Median relative error of both decay times (ascending), over all curves."""
    taus = np.sort(np.asarray(taus, dtype=np.float64), axis=-1)
    return float(np.nanmedian(np.abs(taus - np.array(TAUS)) / np.array(TAUS)))


def curve_fit_loop(t: np.ndarray, y: np.ndarray, amps: np.ndarray) -> np.ndarray:
    from scipy.optimize import curve_fit

    out = np.full((y.shape[0], 2), np.nan)
    for i in range(y.shape[0]):
        p0 = 1.1 * np.array([amps[i, 0], TAUS[0], amps[i, 1], TAUS[1]])
        try:
            p, _ = curve_fit(model, t, y[i], p0=p0)
            out[i] = p[1], p[3]
        except RuntimeError:
            pass
    return out


def xarray_curvefit(t: np.ndarray, y: np.ndarray, amps: np.ndarray) -> np.ndarray:
    import xarray as xr

    da = xr.DataArray(y, dims=("pixel", "time"), coords={"time": t})
    p0 = {"a1": 1.1, "tau1": 1.1 * TAUS[0], "a2": 0.55, "tau2": 1.1 * TAUS[1]}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = da.curvefit("time", model, p0=p0)
    p = fit.curvefit_coefficients
    return np.column_stack([p.sel(param="tau1").values, p.sel(param="tau2").values])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--curves", type=int, default=100_000)
    ap.add_argument("--samples", type=int, default=256)
    ap.add_argument("--peer-curves", type=int, default=2_000)
    ap.add_argument("--seed", type=int, default=12)
    args = ap.parse_args()
    t, y, amps = make_data(args.curves, args.samples, args.seed)
    sub = slice(0, min(args.peer_curves, args.curves))
    rows: list[tuple[str, int, float, float]] = []

    def add(name: str, n: int, seconds: float, err: float) -> None:
        rows.append((name, n, seconds, err))
        print(f"  {name}: {n / seconds:,.0f} fits/s", flush=True)

    print(f"{args.curves:,} decays of {args.samples} samples, two exponentials "
          f"(decay times {TAUS[0]} and {TAUS[1]}) plus noise; "
          f"{sorvane.available_threads()} threads available", flush=True)
    fits = {}
    for threads in (1, 2):
        r, s = timed(lambda: sorvane.fit_exponentials_batch(t, y, n_components=2, threads=threads))
        fits[threads] = r
        add(f"sorvane batch, K=2, {threads} thread{'s' if threads > 1 else ''}", args.curves, s,
            tau_error(r.decay_times))
    identical = fits[1] == fits[2]
    for threads in (1, 2):
        r, s = timed(lambda: sorvane.fit_exponentials_batch(t[:], y[sub], threads=threads))
        add(f"sorvane batch, K auto (BIC), {threads} thread{'s' if threads > 1 else ''}",
            y[sub].shape[0], s,
            tau_error(np.where(r.n_components[:, None] == 2, r.decay_times[:, :2], np.nan)))
    ks = np.bincount(r.n_components, minlength=5)
    out, s = timed(lambda: curve_fit_loop(t, y[sub], amps[sub]))
    add("scipy curve_fit loop, near start, 1 thread", y[sub].shape[0], s, tau_error(out))
    try:
        out, s = timed(lambda: xarray_curvefit(t, y[sub], amps[sub]))
        add("xarray curvefit, near start, 1 thread", y[sub].shape[0], s, tau_error(out))
    except ImportError:
        print("  xarray is not installed: skipped")
    g, s = timed(lambda: sorvane.fit_exponentials_batch(t, y, n_components=2, shared_rates=True,
                                                         threads=2))
    add("sorvane global fit (shared decay times), 2 threads", args.curves, s,
        tau_error(g.shared_decay_times[None, :]))

    print()
    print(f"{'method':<52} {'curves':>8} {'seconds':>8} {'fits/s':>10} {'tau error':>10}")
    for name, n, sec, err in rows:
        print(f"{name:<52} {n:>8,} {sec:>8.2f} {n / sec:>10,.0f} {err:>10.2e}")
    rate = {name: n / sec for name, n, sec, _ in rows}
    one = rate["sorvane batch, K=2, 1 thread"]
    two = rate["sorvane batch, K=2, 2 threads"]
    loop = rate["scipy curve_fit loop, near start, 1 thread"]
    print()
    print(f"2 threads / 1 thread:            {two / one:.2f}x  (results identical: {identical})")
    print(f"sorvane (2 threads) / curve_fit: {two / loop:.1f}x")
    for threads, fixed in ((1, one), (2, two)):
        auto = rate[f"sorvane batch, K auto (BIC), {threads} thread{'s' if threads > 1 else ''}"]
        print(f"K auto / K=2, {threads} thread{'s' if threads > 1 else ''}:        "
              f"{auto / fixed:.2f}x")
    print(f"automatic choice of K on the subset: " +
          ", ".join(f"{k}: {int(c)}" for k, c in enumerate(ks) if c))
    if g.shared_decay_times is not None and g.shared_decay_times_stderr is not None:
        print("global fit decay times: " + ", ".join(
            f"{a:.5f} ± {e:.5f}" for a, e in zip(g.shared_decay_times, g.shared_decay_times_stderr)))


if __name__ == "__main__":
    main()
