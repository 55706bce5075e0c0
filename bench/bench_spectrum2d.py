"""decay_spectrum_2d: time on a T1–T2 data set of NMR size, and agreement with the full
Kronecker NNLS where that fits in memory.

Data: inversion recovery × CPMG decay, two log-normal peaks (σ of ln τ 0.3) at SNR 100
(max|Y|/σ).

1. 50 recovery delays × 4,000 echoes onto a 100 × 100 grid, one thread: the whole call with
   GCV over its α grid, with the BRD rule, and at a fixed α. (The full Kronecker kernel would
   be 200,000 × 10,000 doubles, 16 GB.)
2. 16 × 300 data onto a 25 × 25 grid at the α that GCV picks: the same Tikhonov problem
   [K1 ⊗ K2, baseline ±; αI, 0] x ≈ [vec Y; 0] solved by scipy.optimize.nnls on the full
   system, against decay_spectrum_2d at that α (every singular value kept, and the default
   truncation): largest difference over the largest amplitude, and the speed-up.
3. ilt-py-lib, when it is installed in the environment.

    nice .venv/bin/python bench/bench_spectrum2d.py
"""

from __future__ import annotations

import importlib.util
import time
from collections.abc import Callable

import numpy as np
import scipy.optimize

import sorvane

SNR = 100.0
WIDTH = 0.3
PEAKS = [(0.05, 0.02, 1.0), (0.8, 0.2, 0.7)]  # τ1, τ2, volume


def profile(kind: str, t: np.ndarray, centre: float) -> np.ndarray:
    u = np.linspace(np.log(centre) - 8 * WIDTH, np.log(centre) + 8 * WIDTH, 801)
    g = np.exp(-((u - np.log(centre)) ** 2) / (2 * WIDTH**2)) / (np.sqrt(2 * np.pi) * WIDTH)
    e = np.exp(-np.multiply.outer(t, np.exp(-u)))
    k = 1.0 - 2.0 * e if kind == "inversion_recovery" else e
    return np.asarray(k @ g * (u[1] - u[0]))


def simulate(t1: np.ndarray, t2: np.ndarray, seed: int) -> np.ndarray:
    y = sum(v * np.outer(profile("inversion_recovery", t1, a), profile("exponential", t2, b))
            for a, b, v in PEAKS)
    y = np.asarray(y)
    return y + np.abs(y).max() / SNR * np.random.default_rng(seed).standard_normal(y.shape)


def best_time(fn: Callable[[], object], repeats: int = 3) -> float:
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def full_kronecker(t1: np.ndarray, t2: np.ndarray, y: np.ndarray, tau1: np.ndarray,
                   tau2: np.ndarray, alpha: float) -> np.ndarray:
    k1 = 1.0 - 2.0 * np.exp(-np.multiply.outer(t1, 1.0 / tau1))
    k2 = np.exp(-np.multiply.outer(t2, 1.0 / tau2))
    k = np.kron(k1, k2)
    # The free baseline: one column per echo, constant down the recovery axis, either sign.
    base = np.kron(np.ones((t1.size, 1)), np.eye(t2.size))
    top = np.hstack([k, base, -base])
    pen = np.hstack([alpha * np.eye(k.shape[1]), np.zeros((k.shape[1], 2 * t2.size))])
    x, _ = scipy.optimize.nnls(np.vstack([top, pen]),
                               np.concatenate([y.reshape(-1), np.zeros(k.shape[1])]),
                               maxiter=50 * top.shape[1])
    return np.asarray(x[:k.shape[1]].reshape(tau1.size, tau2.size))


def main() -> None:
    print("1. 50 x 4,000 onto 100 x 100, one thread")
    t1 = np.geomspace(1e-3, 5.0, 50)
    t2 = np.arange(1, 4001) * 2.5e-4
    y = simulate(t1, t2, 1)
    tau = np.geomspace(1e-3, 10.0, 100)
    for label, kw in [("gcv", {}), ("brd", {"regularization": "brd"})]:
        r = sorvane.decay_spectrum_2d(t1, t2, y, tau1=tau, tau2=tau, threads=1, **kw)
        sec = best_time(lambda: sorvane.decay_spectrum_2d(t1, t2, y, tau1=tau, tau2=tau,
                                                          threads=1, **kw))
        p = r.peaks()
        found = ", ".join(f"({a:.3g}, {b:.3g}) vol {v:.3f}"
                          for (a, b), v in zip(p["position"], p["volume"]))
        print(f"   {label:5s} {sec:7.3f} s  alpha {r.alpha:.3g}  ranks {r.rank1} x {r.rank2}  "
              f"peaks {found}")
    alpha = sorvane.decay_spectrum_2d(t1, t2, y, tau1=tau, tau2=tau).alpha
    sec = best_time(lambda: sorvane.decay_spectrum_2d(t1, t2, y, tau1=tau, tau2=tau,
                                                      regularization=alpha, threads=1))
    print(f"   fixed {sec:7.3f} s  (true peaks: " +
          ", ".join(f"({a}, {b}) vol {v}" for a, b, v in PEAKS) + ")")

    print("2. 16 x 300 onto 25 x 25 at the GCV alpha, against scipy.optimize.nnls on the full "
          "Kronecker system")
    s1 = np.geomspace(1e-3, 5.0, 16)
    s2 = np.arange(1, 301) * 3e-3
    ys = simulate(s1, s2, 2)
    g = np.geomspace(1e-3, 10.0, 25)
    a = sorvane.decay_spectrum_2d(s1, s2, ys, tau1=g, tau2=g).alpha
    start = time.perf_counter()
    ref = full_kronecker(s1, s2, ys, g, g, a)
    t_full = time.perf_counter() - start
    for tol in (1e-13, 1e-4):
        got = sorvane.decay_spectrum_2d(s1, s2, ys, tau1=g, tau2=g, regularization=a,
                                        rank_tolerance=tol)
        sec = best_time(lambda: sorvane.decay_spectrum_2d(s1, s2, ys, tau1=g, tau2=g,
                                                          regularization=a, rank_tolerance=tol,
                                                          threads=1))
        diff = float(np.max(np.abs(got.amplitudes - ref)) / ref.max())
        print(f"   rank_tolerance {tol:g}: ranks {got.rank1} x {got.rank2}, max diff / max "
              f"{diff:.2e}, {sec * 1e3:.1f} ms vs scipy {t_full:.2f} s "
              f"(x{t_full / sec:.0f})")

    print("3. ilt-py-lib:", "installed" if importlib.util.find_spec("ilt") else
          "not installed in this environment: no comparison")


if __name__ == "__main__":
    main()
