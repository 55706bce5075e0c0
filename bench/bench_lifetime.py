"""Fits per second of a photon-counting lifetime image through a measured IRF: sorvane's batch
(1 and 2 threads) against the fits a user would write instead, with the accuracy of each.

    .venv/bin/python bench/bench_lifetime.py                    # 64 x 64 pixels of 256 bins
    .venv/bin/python bench/bench_lifetime.py --size 32 --peer-pixels 50 --repeats 1

The image: two decay times per pixel (0.3-0.6 ns and 2-4 ns, amplitude fractions varying),
a Gaussian IRF of 0.25 ns FWHM at 1.5 ns, one 12.5 ns pulse period over 256 bins, peaks of
1e3-1e4 counts over a few counts of background, Poisson counts; the IRF handed to the fits is
50 ps early, so every fit should find an IRF shift of +0.05 ns. The histograms are made
independently of the package: the exact Gaussian ⊛ exponential (exponentially modified
Gaussian), summed over the pulses, averaged over each bin by Gauss-Legendre quadrature.

sorvane fits with Poisson likelihood and no start. The peers run on the first --peer-pixels
pixels, weighted by 1/sqrt(max(counts, 1)) and started from the truth x 1.2:
  - curve_fit tail: a biexponential plus background from the peak bin on, no IRF (the naive way);
  - curve_fit reconvolution: the IRF moved by linear interpolation, np.convolve with the
    exponentials sampled at the bins and made periodic by 1/(1 - exp(-T/tau)), plus background
    (the model written by hand; its decay, sampled at whole-bin lags, starts half a bin early,
    and its fitted shift comes out about half a bin, 24 ps, late to make up for it);
  - lmfit: the same hand-written model.
"""

from __future__ import annotations

import argparse
import math
import os
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
from scipy.optimize import curve_fit
from scipy.special import erf, erfc, erfcx

import sorvane

PERIOD = 12.5
N = 256
WIDTH = PERIOD / N
T = (np.arange(N) + 0.5) * WIDTH
CENTRE = 1.5
FWHM = 0.25
SD = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))
SHIFT = 0.05
TAU1 = (0.3, 0.6)
TAU2 = (2.0, 4.0)
TEMPLATES = 32  # decay times drawn per range; every pixel pairs one of each
_GL_X, _GL_W = np.polynomial.legendre.leggauss(5)


# -- independent simulation ---------------------------------------------------------------------

def emg(x: np.ndarray, sd: float, tau: float) -> np.ndarray:
    """(Gaussian of unit area at 0, s.d. sd) ⊛ e^(−t/τ) for t ≥ 0, at x."""
    b = (sd / tau - x / sd) / math.sqrt(2.0)
    with np.errstate(over="ignore", invalid="ignore"):
        pos = 0.5 * np.exp(-x * x / (2 * sd * sd)) * erfcx(np.maximum(b, 0.0))
        neg = 0.5 * np.exp(np.minimum(sd * sd / (2 * tau * tau) - x / tau, 0.0)) * erfc(np.minimum(b, 0.0))
    return np.where(b > 0, pos, neg)


def bin_means(f: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
    """Mean of f over each bin [i·Δ, (i+1)·Δ): Gauss–Legendre, 5 nodes on 4 pieces per bin."""
    pieces = 4
    h = WIDTH / pieces
    starts = (np.arange(N)[:, None] * WIDTH + np.arange(pieces)[None, :] * h).reshape(-1)
    x = starts[:, None] + 0.5 * h * (_GL_X[None, :] + 1.0)
    vals = f(x) @ (0.5 * _GL_W)
    return np.asarray(vals.reshape(N, pieces).sum(axis=1) / pieces)


def binned_gaussian(centre: float, sd: float) -> np.ndarray:
    edges = np.arange(N + 1) * WIDTH
    return np.asarray(0.5 * np.diff(erf((edges - centre) / (sd * math.sqrt(2.0)))))


def template(tau: float) -> np.ndarray:
    """Mean counts per bin of the IRF ⊛ e^(−t/τ) over the pulse train, height 1 after a pulse."""
    def decay(x: np.ndarray) -> np.ndarray:
        out = np.zeros_like(x)
        for m in range(int(40 * tau / PERIOD) + 2):
            out += emg(x - CENTRE + m * PERIOD, SD, tau)
        return out

    return bin_means(decay)


def make_image(size: int, seed: int) -> dict[str, np.ndarray]:
    """Counts (size, size, N), the IRF handed to the fits, and each pixel's true parameters
    (amplitudes as heights right after a pulse, in counts per bin)."""
    rng = np.random.default_rng(seed)
    grid1 = np.sort(rng.uniform(*TAU1, TEMPLATES))
    grid2 = np.sort(rng.uniform(*TAU2, TEMPLATES))
    shapes1 = np.stack([template(tau) for tau in grid1])
    shapes2 = np.stack([template(tau) for tau in grid2])
    pixels = size * size
    i1 = rng.integers(0, TEMPLATES, pixels)
    i2 = rng.integers(0, TEMPLATES, pixels)
    frac = rng.uniform(0.3, 0.9, pixels)  # amplitude fraction of the short decay
    mean = frac[:, None] * shapes1[i1] + (1.0 - frac)[:, None] * shapes2[i2]
    peak = np.exp(rng.uniform(math.log(1e3), math.log(1e4), pixels))
    scale = peak / mean.max(axis=1)
    background = rng.uniform(2.0, 5.0, pixels)
    counts = rng.poisson(scale[:, None] * mean + background[:, None]).astype(np.float64)
    return {
        "counts": counts.reshape(size, size, N),
        "irf": binned_gaussian(CENTRE - SHIFT, SD),
        "taus": np.column_stack([grid1[i1], grid2[i2]]),
        "amps": np.column_stack([scale * frac, scale * (1.0 - frac)]),
        "background": background,
    }


# -- peers ----------------------------------------------------------------------------------

def reconvolution(irf: np.ndarray) -> Callable[..., np.ndarray]:
    """The hand-written model: IRF moved by linear interpolation (wrapping over the period),
    circular discrete convolution with the periodic exponentials at the bins, background."""
    lags = np.arange(N) * WIDTH

    def model(t: np.ndarray, a1: float, tau1: float, a2: float, tau2: float, b: float,
              shift: float) -> np.ndarray:
        moved = np.interp(T - shift, T, irf, period=PERIOD)
        decay = (a1 * np.exp(-lags / tau1) / -math.expm1(-PERIOD / tau1)
                 + a2 * np.exp(-lags / tau2) / -math.expm1(-PERIOD / tau2))
        full = np.convolve(moved, decay)
        out = full[:N].copy()
        out[:N - 1] += full[N:]  # the wrap-around of the circular convolution
        return out + b

    return model


def tail(t: np.ndarray, a1: float, tau1: float, a2: float, tau2: float, b: float) -> np.ndarray:
    return a1 * np.exp(-t / tau1) + a2 * np.exp(-t / tau2) + b


Fits = dict[str, np.ndarray]


def empty(pixels: int) -> Fits:
    nan2 = np.full((pixels, 2), np.nan)
    return {"taus": nan2, "taus_err": nan2.copy(), "shift": np.full(pixels, np.nan),
            "success": np.zeros(pixels, dtype=bool)}


def store(out: Fits, i: int, p: np.ndarray, err: np.ndarray, shift: float = math.nan) -> None:
    order = np.argsort([p[1], p[3]])
    taus = np.array([p[1], p[3]])[order]
    errs = np.array([err[1], err[3]])[order]
    if np.all(np.isfinite(taus)) and np.all(np.isfinite(errs)) and np.all(taus > 0):
        out["taus"][i], out["taus_err"][i], out["shift"][i] = taus, errs, shift
        out["success"][i] = True


def curve_fit_tail(data: dict[str, np.ndarray], pixels: int) -> Fits:
    counts = data["counts"].reshape(-1, N)
    out = empty(pixels)
    for i in range(pixels):
        y = counts[i]
        start = int(np.argmax(y))
        tt, yy = T[start:] - T[start], y[start:]
        a, taus = data["amps"][i], data["taus"][i]
        p0 = 1.2 * np.array([a[0], taus[0], a[1], taus[1], data["background"][i]])
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p, cov = curve_fit(tail, tt, yy, p0=p0, sigma=np.sqrt(np.maximum(yy, 1.0)),
                                   absolute_sigma=True, maxfev=5000)
        except (RuntimeError, ValueError):
            continue
        store(out, i, p, np.sqrt(np.diag(cov)))
    return out


def curve_fit_reconvolution(data: dict[str, np.ndarray], pixels: int) -> Fits:
    counts = data["counts"].reshape(-1, N)
    model = reconvolution(data["irf"])
    out = empty(pixels)
    for i in range(pixels):
        y = counts[i]
        a, taus = data["amps"][i], data["taus"][i]
        p0 = 1.2 * np.array([a[0], taus[0], a[1], taus[1], data["background"][i], SHIFT])
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p, cov = curve_fit(model, T, y, p0=p0, sigma=np.sqrt(np.maximum(y, 1.0)),
                                   absolute_sigma=True, maxfev=5000)
        except (RuntimeError, ValueError):
            continue
        store(out, i, p, np.sqrt(np.diag(cov)), p[5])
    return out


def lmfit_reconvolution(data: dict[str, np.ndarray], pixels: int) -> Fits:
    import lmfit  # imported before the timing by main

    counts = data["counts"].reshape(-1, N)
    lm = lmfit.Model(reconvolution(data["irf"]))
    names = ("a1", "tau1", "a2", "tau2", "b", "shift")
    out = empty(pixels)
    for i in range(pixels):
        y = counts[i]
        a, taus = data["amps"][i], data["taus"][i]
        p0 = 1.2 * np.array([a[0], taus[0], a[1], taus[1], data["background"][i], SHIFT])
        params = lm.make_params(**dict(zip(names, p0)))
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                r = lm.fit(y, params, t=T, weights=1.0 / np.sqrt(np.maximum(y, 1.0)),
                           scale_covar=False)
        except (RuntimeError, ValueError):
            continue
        if not r.success:
            continue
        p = np.array([r.params[n].value for n in names])
        err = np.array([r.params[n].stderr if r.params[n].stderr is not None else math.nan
                        for n in names], dtype=float)
        store(out, i, p, err, p[5])
    return out


# -- measuring ----------------------------------------------------------------------------

def best_of(repeats: int, fn: Callable[[], Any]) -> tuple[Any, float]:
    best = math.inf
    out = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return out, best


def accuracy(fits: Fits, truth: np.ndarray) -> dict[str, float]:
    """Median |relative error| of each decay time, the fraction of decay times within three
    standard errors and the median |shift error| (ps), over the fitted pixels; the fraction
    fitted over all."""
    ok = fits["success"]
    taus, errs = fits["taus"][ok], fits["taus_err"][ok]
    rel = np.abs(taus - truth[ok]) / truth[ok]
    shift = fits["shift"][ok]
    return {
        "tau1": float(np.median(rel[:, 0])) if ok.any() else math.nan,
        "tau2": float(np.median(rel[:, 1])) if ok.any() else math.nan,
        "within": float(np.mean(np.abs(taus - truth[ok]) <= 3 * errs)) if ok.any() else math.nan,
        "shift": float(np.median(np.abs(shift - SHIFT))) * 1e3 if np.isfinite(shift).any() else math.nan,
        "success": float(np.mean(ok)),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=64, help="image side in pixels (default 64)")
    ap.add_argument("--peer-pixels", type=int, default=100,
                    help="pixels the peers fit (default 100)")
    ap.add_argument("--repeats", type=int, default=3, help="best of this many runs (default 3)")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    start = time.perf_counter()
    data = make_image(args.size, args.seed)
    made = time.perf_counter() - start
    pixels = args.size * args.size
    peers = min(args.peer_pixels, pixels)
    print(f"{args.size}x{args.size} pixels of {N} bins over {PERIOD} ns, IRF {FWHM} ns FWHM at "
          f"{CENTRE} ns handed over {SHIFT * 1e3:.0f} ps early; made in {made:.2f} s; "
          f"{sorvane.available_threads()} threads available, load average "
          f"{os.getloadavg()[0]:.2f}", flush=True)
    rows: list[tuple[str, int, float, dict[str, float]]] = []

    def add(name: str, n: int, seconds: float, acc: dict[str, float]) -> None:
        rows.append((name, n, seconds, acc))
        print(f"  {name}: {n / seconds:,.0f} fits/s", flush=True)

    results = {}
    for threads in (1, 2):
        r, s = best_of(args.repeats, lambda: sorvane.fit_exponentials_batch(
            T, data["counts"], irf=data["irf"], period=PERIOD, noise="poisson", offset=True,
            n_components=2, threads=threads))
        results[threads] = r
        fits = {"taus": np.asarray(r.decay_times).reshape(-1, 2),
                "taus_err": np.asarray(r.decay_times_stderr).reshape(-1, 2),
                "shift": np.asarray(r.irf_shift).reshape(-1),
                "success": np.asarray(r.success).reshape(-1)}
        add(f"sorvane batch, {threads} thread{'s' if threads > 1 else ''}", pixels, s,
            accuracy(fits, data["taus"]))
    identical = results[1] == results[2]
    # The accuracy on the peers' pixels alone, so that the columns compare like with like.
    rows.append((f"sorvane batch, 2 threads, the peers' {peers} pixels", peers,
                 peers * rows[1][2] / pixels,
                 accuracy({k: v[:peers] for k, v in fits.items()}, data["taus"][:peers])))
    one = {"counts": data["counts"].reshape(-1, N)[:peers], "irf": data["irf"],
           **{k: data[k][:peers] for k in ("taus", "amps", "background")}}
    peer_runs = (("scipy curve_fit, tail from the peak", curve_fit_tail),
                 ("scipy curve_fit, hand-written reconvolution", curve_fit_reconvolution),
                 ("lmfit, hand-written reconvolution", lmfit_reconvolution))
    try:
        import lmfit  # noqa: F401  (the import stays out of the timing)
    except ImportError:
        print("  lmfit is not installed: skipped")
        peer_runs = peer_runs[:2]
    for name, fn in peer_runs:
        out, s = best_of(args.repeats, lambda: fn(one, peers))
        add(name, peers, s, accuracy(out, data["taus"][:peers]))

    ref = rows[1][1] / rows[1][2]
    print()
    print("| method | pixels | fits/s | vs sorvane 2 threads | median rel. error τ1 | "
          "median rel. error τ2 | within 3 SE | median shift error (ps) | fitted |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, n, sec, acc in rows:
        shift = "—" if math.isnan(acc["shift"]) else f"{acc['shift']:.1f}"
        print(f"| {name} | {n:,} | {n / sec:,.0f} | {n / sec / ref:.3g}x | {acc['tau1']:.2%} | "
              f"{acc['tau2']:.2%} | {acc['within']:.1%} | {shift} | {acc['success']:.1%} |")
    print()
    print(f"sorvane 1 and 2 threads give identical results: {identical}; load average now "
          f"{os.getloadavg()[0]:.2f} (other work on the machine slows the 2-thread run most)")


if __name__ == "__main__":
    main()
