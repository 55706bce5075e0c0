"""How often confidence intervals of fits cover the true decay times.

A seeded study on simulated data (numpy only: exact exponentials and recovery curves with
Gaussian noise, Poisson counts), the number of terms K given to the fit:

  2exp r=R snr=S   y = e^(−t/1) + e^(−t/R), R = 2 or 3, Gaussian noise σ = 2/S (S the SNR
                   of the peak, 30 or 300), σ given; 100 samples on [0, 5R]
  ... estimated    the same with R = 3, S = 100 and σ not given (the noise estimated from the
                   residuals: the profiles' F threshold)
  poisson 1        counts of 1000·e^(−t/1) on 64 bins over [0, 6]
  poisson 2        counts of 600·e^(−t/1) + 400·e^(−t/3) on 64 bins over [0, 12]
  recovery         1 − e^(−t/1.5) (saturation), σ = 0.02 given, 30 samples on [0, 8]

Each set is fitted ``--fits`` times on fresh noise; every fit gets profile, Wald and bootstrap
(``--n-boot`` replicas, percentile) intervals at 68.3 % and 95 %, and the study counts how
often they hold the true decay time, per term. A method is well calibrated for a set when its
coverage lies within the central 99 % range of Binomial(fits, level)/fits, printed beside it.
Fits that fail (or intervals left undefined) are counted and left out.

    .venv/bin/python bench/study_coverage.py [--fits N] [--n-boot B] [--seed S] [--sets ...]
"""

from __future__ import annotations

import argparse
import math
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import sorvane

LEVELS = (0.683, 0.95)
METHODS = ("profile", "wald", "bootstrap")


def binomial_range(n: int, p: float, mass: float = 0.99) -> tuple[float, float]:
    """The central ``mass`` range of Binomial(n, p)/n, from the exact distribution."""
    k = np.arange(n + 1)
    logpmf = np.array([math.lgamma(n + 1) - math.lgamma(i + 1) - math.lgamma(n - i + 1)
                       for i in k]) + k * math.log(p) + (n - k) * math.log1p(-p)
    cdf = np.cumsum(np.exp(logpmf))
    lo = int(np.searchsorted(cdf, (1 - mass) / 2))
    hi = int(np.searchsorted(cdf, 1 - (1 - mass) / 2))
    return lo / n, hi / n


Simulate = Callable[[np.random.Generator], tuple[Any, np.ndarray]]


def two_exponentials(ratio: float, snr: float, sigma_given: bool = True) -> Simulate:
    t = np.linspace(0.0, 5.0 * ratio, 100)
    taus = np.array([1.0, ratio])
    clean = np.exp(-t / taus[0]) + np.exp(-t / taus[1])
    sigma = 2.0 / snr

    def make(rng: np.random.Generator) -> tuple[Any, np.ndarray]:
        y = clean + rng.normal(0.0, sigma, t.size)
        return sorvane.fit_exponentials(t, y, n_components=2,
                                        sigma=sigma if sigma_given else None), taus
    return make


def poisson(amps: list[float], taus_: list[float], span: float) -> Simulate:
    t = (np.arange(64) + 0.5) * (span / 64)
    taus = np.array(taus_)
    mean = sum(a * np.exp(-t / tau) for a, tau in zip(amps, taus))

    def make(rng: np.random.Generator) -> tuple[Any, np.ndarray]:
        y = rng.poisson(mean).astype(float)
        return sorvane.fit_exponentials(t, y, n_components=len(amps), noise="poisson"), taus
    return make


def recovery() -> Simulate:
    t = np.linspace(0.0, 8.0, 30)
    taus = np.array([1.5])
    clean = 1.0 - np.exp(-t / taus[0])

    def make(rng: np.random.Generator) -> tuple[Any, np.ndarray]:
        y = clean + rng.normal(0.0, 0.02, t.size)
        return sorvane.fit_recovery(t, y, n_components=1, sigma=0.02), taus
    return make


SETS: dict[str, Simulate] = {
    "2exp r=2 snr=30": two_exponentials(2.0, 30.0),
    "2exp r=2 snr=300": two_exponentials(2.0, 300.0),
    "2exp r=3 snr=30": two_exponentials(3.0, 30.0),
    "2exp r=3 snr=300": two_exponentials(3.0, 300.0),
    "2exp r=3 snr=100 sigma estimated": two_exponentials(3.0, 100.0, sigma_given=False),
    "poisson 1": poisson([1000.0], [1.0], 6.0),
    "poisson 2": poisson([600.0, 400.0], [1.0, 3.0], 12.0),
    "recovery": recovery(),
}


def decay_rows(fit: Any) -> list[str]:
    if isinstance(fit, sorvane.RecoveryFit):
        return [f"t1_{i + 1}" for i in range(fit.n_components)]
    return [f"decay_time{i + 1}" for i in range(fit.n_components)]


def study(name: str, make: Simulate, fits: int, n_boot: int, seed: int) -> dict[str, Any]:
    rng = np.random.default_rng(seed)
    hits: dict[tuple[str, float, int], int] = {}
    counted: dict[tuple[str, float, int], int] = {}
    failed = 0
    seconds = dict.fromkeys(METHODS, 0.0)
    k = 0
    for i in range(fits):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", sorvane.SorvaneWarning)
            fit, taus = make(rng)
            if not fit.success:
                failed += 1
                continue
            rows = decay_rows(fit)
            k = len(rows)
            params = [r.replace("decay_time", "rate") for r in rows]
            for level in LEVELS:
                for method in METHODS:
                    start = time.perf_counter()
                    iv = fit.confidence_intervals(level=level, method=method, parameters=params,
                                                  n_boot=n_boot, seed=seed * 100003 + i)
                    seconds[method] += time.perf_counter() - start
                    for j, row in enumerate(rows):
                        lo, hi = iv[row]
                        key = (method, level, j)
                        if math.isnan(lo) or math.isnan(hi):
                            continue
                        counted[key] = counted.get(key, 0) + 1
                        hits[key] = hits.get(key, 0) + int(lo <= taus[j] <= hi)
    return {"name": name, "hits": hits, "counted": counted, "failed": failed, "terms": k,
            "seconds": seconds, "fits": fits}


def report(res: dict[str, Any]) -> None:
    n = res["fits"] - res["failed"]
    print(f"\n{res['name']}: {res['fits']} fits, {res['failed']} failed; "
          + ", ".join(f"{m} {s:.1f} s" for m, s in res["seconds"].items()))
    ranges = {lvl: binomial_range(max(n, 1), lvl) for lvl in LEVELS}
    head = "  ".join(f"{100 * lvl:.1f} % [{100 * ranges[lvl][0]:.1f}-{100 * ranges[lvl][1]:.1f}]"
                     for lvl in LEVELS)
    print(f"    {'term':>4}  {'method':>9}  {head}")
    for j in range(res["terms"]):
        for method in METHODS:
            cells = []
            for lvl in LEVELS:
                c = res["counted"].get((method, lvl, j), 0)
                h = res["hits"].get((method, lvl, j), 0)
                cov = h / c if c else math.nan
                lo, hi = binomial_range(max(c, 1), lvl)
                flag = " " if lo <= cov <= hi else "*"
                undefined = n - c
                extra = f" ({undefined} undef.)" if undefined else ""
                cells.append(f"{100 * cov:6.1f} %{flag}{extra}".ljust(21))
            print(f"    {j + 1:>4}  {method:>9}  " + "  ".join(cells))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fits", type=int, default=1000, help="fits per set (default 1000)")
    ap.add_argument("--n-boot", type=int, default=200, help="bootstrap replicas a fit")
    ap.add_argument("--seed", type=int, default=20261218)
    ap.add_argument("--sets", nargs="*", default=list(SETS), choices=list(SETS), metavar="SET")
    args = ap.parse_args()
    print(f"coverage of the true decay times; * outside the binomial 99 % range "
          f"(threads: {sorvane.available_threads()})")
    for s, name in enumerate(args.sets):
        res = study(name, SETS[name], args.fits, args.n_boot, args.seed + s)
        report(res)


if __name__ == "__main__":
    main()
