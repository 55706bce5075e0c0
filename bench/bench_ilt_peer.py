"""Decay-time spectra beside ilt-py-lib (module iltpy): residual rms against the noise, peak
positions and time, in one and two dimensions.

1-D: a two-peak decay, log-normal peaks (σ of ln τ 0.3) at τ = 0.05 and 1.0 with areas 0.6
and 0.4, 300 samples on [0.002, 5], noise σ = 0.01, 0.003 and 0.001 (SNR 100 … 1000), a
60-point τ grid on [1e-3, 50] for both. sorvane.decay_spectrum with its default (GCV, σ
given) against iltpy's inversion with its defaults (alpha_00 = 1) and with alpha_00 tuned
by the discrepancy principle (the value of a grid of decades whose residual rms is closest
to σ; the time given is that of the chosen inversion alone). iltpy expects data scaled to
unit noise variance (its documentation says so): it gets y/σ, and its residuals are scaled
back.

2-D: a T1–T2 map, saturation recovery × decay, peaks at (T1, T2) = (0.1, 0.05) and
(1.0, 0.4), areas 1 and 0.7 (σ of ln τ 0.25 on both axes), 16 delays log-spaced on
[1e-3, 5] by 200 echoes on [1e-3, 1.5], σ = 0.01, a 30 × 30 grid. iltpy takes the recovery
kernel 1 − e^(−t/τ) as a user-defined kernel (iltpy.iltkernel); sorvane's
"saturation_recovery" kernel also fits a free baseline per echo.

Peak positions: the amplitude-weighted geometric mean of τ on each side of the geometric
mean of the two true positions (the same rule for every method; negative amplitudes,
which iltpy allows, count as zero).

    nice .venv/bin/python bench/bench_ilt_peer.py
"""

from __future__ import annotations

import os
import time
import warnings
from typing import Any

import numpy as np

import sorvane

WIDTH = 0.3
PEAKS_1D = [(0.05, 0.6), (1.0, 0.4)]
T = np.linspace(0.002, 5.0, 300)
TAU = np.geomspace(1e-3, 50.0, 60)
ALPHAS = [1e-2, 1e-1, 1.0, 10.0, 100.0]


def lognormal_decay(t: np.ndarray, centre: float, width: float, kind: str = "decay") -> np.ndarray:
    """∫ g(ln τ)·k(t, τ) d ln τ for a log-normal g of unit area, by quadrature."""
    u = np.linspace(np.log(centre) - 8 * width, np.log(centre) + 8 * width, 801)
    g = np.exp(-((u - np.log(centre)) ** 2) / (2 * width**2)) / (np.sqrt(2 * np.pi) * width)
    e = np.exp(-np.multiply.outer(t, np.exp(-u)))
    k = 1.0 - e if kind == "saturation" else e
    return np.asarray(k @ g * (u[1] - u[0]))


def positions(tau: np.ndarray, amp: np.ndarray, truth: list[float]) -> list[float]:
    split = np.sqrt(truth[0] * truth[1])
    a = np.maximum(amp, 0.0)
    out = []
    for side in (tau < split, tau >= split):
        w = a[side]
        out.append(float(np.exp(np.sum(w * np.log(tau[side])) / np.sum(w))) if w.sum() > 0
                   else float("nan"))
    return out


def ilt_1d(y: np.ndarray, sigma: float,
           alpha: float | None) -> tuple[np.ndarray, np.ndarray, float]:
    """iltpy's distribution, residuals (in units of y) and time, on y scaled to unit noise."""
    import iltpy

    d = iltpy.iltload(data=y / sigma, t=T)
    t0 = time.perf_counter()
    params: dict[str, Any] | None = None if alpha is None else {"alpha_00": alpha}
    d.init(tau=TAU, kernel=iltpy.Exponential(), parameters=params, verbose=0)
    d.invert(verbose=0)
    seconds = time.perf_counter() - t0
    return np.asarray(d.g).ravel(), sigma * np.asarray(d.residuals).ravel(), seconds


def row(name: str, sigma: float, resid: np.ndarray, pos: list[float], seconds: float) -> str:
    return (f"| {name} | {np.sqrt(np.mean(resid**2)) / sigma:.2f} | "
            + " | ".join(f"{p:.3g}" for p in pos) + f" | {1e3 * seconds:.0f} |")


def one_dimension() -> None:
    truth = [c for c, _ in PEAKS_1D]
    clean = sum(a * lognormal_decay(T, c, WIDTH) for c, a in PEAKS_1D)
    print("### One dimension: two-peak decay (true peaks 0.05 and 1)\n")
    print("| method | σ | residual rms / σ | peak 1 | peak 2 | time (ms) |")
    print("|---|---|---|---|---|---|")
    for sigma in (0.01, 0.003, 0.001):
        y = clean + sigma * np.random.default_rng(int(1e4 * sigma)).standard_normal(T.size)
        t0 = time.perf_counter()
        s = sorvane.decay_spectrum(T, y, tau=TAU, sigma=sigma)
        dt = time.perf_counter() - t0
        assert isinstance(s, sorvane.DecaySpectrum)
        lines = [row("sorvane (GCV)", sigma, s.residuals, positions(TAU, s.amplitudes, truth), dt)]
        g, r, dt = ilt_1d(y, sigma, None)
        lines.append(row("iltpy defaults", sigma, r, positions(TAU, g, truth), dt))
        best: tuple[float, str] | None = None
        for alpha in ALPHAS:
            g, r, dt = ilt_1d(y, sigma, alpha)
            gap = abs(np.log(np.sqrt(np.mean(r**2)) / sigma))
            if best is None or gap < best[0]:
                best = (gap, row(f"iltpy alpha_00={alpha:g}", sigma, r,
                                 positions(TAU, g, truth), dt))
        assert best is not None
        lines.append(best[1])
        for line in lines:
            cells = line.split(" | ", 1)
            print(f"{cells[0]} | {sigma:g} | {cells[1]}")
    print()


def two_dimensions() -> None:
    t1 = np.geomspace(1e-3, 5.0, 16)
    t2 = np.linspace(1e-3, 1.5, 200)
    peaks = [(0.1, 0.05, 1.0), (1.0, 0.4, 0.7)]
    width = 0.25
    y = sum(a * np.outer(lognormal_decay(t1, p1, width, "saturation"),
                         lognormal_decay(t2, p2, width)) for p1, p2, a in peaks)
    sigma = 0.01
    y = y + sigma * np.random.default_rng(2).standard_normal(y.shape)
    tau1 = np.geomspace(1e-3, 20.0, 30)
    tau2 = np.geomspace(1e-3, 10.0, 30)
    print("### Two dimensions: T1–T2 map (true peaks (0.1, 0.05) and (1, 0.4)), σ = 0.01\n")
    print("| method | residual rms / σ | T1 peaks | T2 peaks | time (ms) |")
    print("|---|---|---|---|---|")

    def report(name: str, amp: np.ndarray, resid: np.ndarray, seconds: float) -> None:
        p1 = positions(tau1, amp.sum(axis=1), [0.1, 1.0])
        p2 = positions(tau2, amp.sum(axis=0), [0.05, 0.4])
        print(f"| {name} | {np.sqrt(np.mean(resid**2)) / sigma:.2f} | "
              f"{p1[0]:.3g}, {p1[1]:.3g} | {p2[0]:.3g}, {p2[1]:.3g} | {1e3 * seconds:.0f} |")

    t0 = time.perf_counter()
    s = sorvane.decay_spectrum_2d(t1, t2, y, kernels=("saturation_recovery", "exponential"),
                                  tau1=tau1, tau2=tau2, sigma=sigma)
    report("sorvane (GCV)", np.asarray(s.amplitudes), np.asarray(s.residuals),
           time.perf_counter() - t0)
    try:
        import iltpy
    except ImportError:
        print("| iltpy | not installed | | | |\n")
        return
    saturation = iltpy.iltkernel("saturation_recovery", lambda t, tau: 1.0 - np.exp(-t / tau),
                                 "1 - exp(-t/tau)")
    best: tuple[float, str, np.ndarray, np.ndarray, float] | None = None
    for alpha in (None, 0.1, 10.0):
        d = iltpy.iltload(data=y / sigma, t=[t1, t2])
        t0 = time.perf_counter()
        name = "iltpy defaults" if alpha is None else f"iltpy alpha_00={alpha:g}"
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                d.init(tau=[tau1, tau2], kernel=[saturation(), iltpy.Exponential()],
                       parameters=None if alpha is None else {"alpha_00": alpha}, verbose=0)
                d.invert(verbose=0)
        except Exception as exc:  # noqa: BLE001 - the peer's failure is the finding
            print(f"| {name} | failed: {exc} | | | |")
            continue
        seconds = time.perf_counter() - t0
        resid = sigma * np.asarray(d.residuals)
        if alpha is None:
            report(name, np.asarray(d.g), resid, seconds)
        gap = abs(np.log(np.sqrt(np.mean(resid**2)) / sigma))
        if alpha is not None and (best is None or gap < best[0]):
            best = (gap, name, np.asarray(d.g), resid, seconds)
    if best is not None:
        report(best[1] + " (tuned)", best[2], best[3], best[4])
    print()


def main() -> None:
    print(f"load average at start: {os.getloadavg()[0]:.2f}\n")
    try:
        import iltpy  # noqa: F401
    except ImportError:
        print("iltpy is not installed: only sorvane's rows are shown")
    one_dimension()
    two_dimensions()
    print(f"load average at end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
