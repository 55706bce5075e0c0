"""How often the distribution of relaxation times finds its peaks, over many noise draws.

Seeded RC sums (R_inf = 10 plus two or three RC elements a decade or more apart, 10 points a
decade over 1e-2 … 1e6 Hz), Gaussian noise of a fraction of |Z| on the real and on the
imaginary part. A seed passes when the largest peaks of sorvane.relaxation_spectrum (as many
as there are elements, in ascending τ) lie within 10 % of the true τ and their resistances
within 5 % of the true R. The table gives, per case, noise level and α rule, the fraction of
seeds that pass and the median and largest |R_inf − 10|.

Rules: the names relaxation_spectrum takes, plus
- ``discrepancy_sigma``: the discrepancy principle with the true noise given as sigma=;
- ``gcv_x10``: ten times the GCV α (a fixed α), an earlier stop-gap kept for comparison;
- ``parametric``: not a distribution: a least-squares fit of the true number of RC elements
  started at the truth (scipy), the ceiling that the information in the data sets.

    .venv/bin/python bench/study_drt_seeds.py
    .venv/bin/python bench/study_drt_seeds.py --seeds 30 --levels 0.001 0.003 0.01 \\
        --rules gcv discrepancy lcurve re_im_cv parametric
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable

import numpy as np

import sorvane

FREQ = np.geomspace(1e-2, 1e6, 81)
OMEGA = 2 * np.pi * FREQ
R_INF = 10.0
CASES: dict[str, list[tuple[float, float]]] = {
    "two_rc_two_decades": [(100.0, 1e-4), (200.0, 1e-2)],
    "two_rc_unequal": [(300.0, 1e-5), (100.0, 1e-2)],
    "three_rc_two_decades": [(100.0, 1e-4), (200.0, 1e-2), (50.0, 1.0)],
    "three_rc_one_and_a_half_decades": [(80.0, 1e-3), (120.0, 3e-2), (60.0, 1.0)],
}


def clean(parts: list[tuple[float, float]]) -> np.ndarray:
    """R_inf + Σ R/(1 + iωτ)."""
    return R_INF + sum(r / (1 + 1j * OMEGA * t) for r, t in parts)


def noisy(z: np.ndarray, level: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return z + level * np.abs(z) * (rng.standard_normal(z.size) + 1j * rng.standard_normal(z.size))


def passes(tau: np.ndarray, area: np.ndarray, parts: list[tuple[float, float]]) -> bool:
    """The len(parts) largest peaks, in ascending τ, against the true (R, τ)."""
    if tau.size < len(parts):
        return False
    keep = np.sort(np.argsort(area)[::-1][:len(parts)])
    truth = sorted(parts, key=lambda x: x[1])
    return all(abs(t_hat / t - 1) <= 0.10 and abs(r_hat / r - 1) <= 0.05
               for (r, t), t_hat, r_hat in zip(truth, tau[keep], area[keep]))


Result = tuple[np.ndarray, np.ndarray, float]  # peak τ, peak R, R_inf


def by_rule(rule: str) -> Callable[[np.ndarray, float, list[tuple[float, float]]], Result]:
    def drt(z: np.ndarray, level: float, parts: list[tuple[float, float]]) -> Result:
        if rule == "discrepancy_sigma":
            s = sorvane.relaxation_spectrum(FREQ, z, regularization="discrepancy",
                                            sigma=level * np.abs(clean(parts)))
        elif rule == "gcv_x10":
            first = sorvane.relaxation_spectrum(FREQ, z, regularization="gcv")
            s = sorvane.relaxation_spectrum(FREQ, z, regularization=10 * first.alpha)
        else:
            s = sorvane.relaxation_spectrum(FREQ, z, regularization=rule)  # type: ignore[arg-type]
        p = s.peaks()
        return p["tau"], p["resistance"], s.high_frequency

    def parametric(z: np.ndarray, level: float, parts: list[tuple[float, float]]) -> Result:
        from scipy.optimize import least_squares

        k = len(parts)

        def residuals(p: np.ndarray) -> np.ndarray:
            model = p[0] + sum(p[1 + 2 * j] / (1 + 1j * OMEGA * np.exp(p[2 + 2 * j]))
                               for j in range(k))
            d = (model - z) / np.abs(z)
            return np.concatenate((d.real, d.imag))

        start = [R_INF] + [v for r, t in parts for v in (r, np.log(t))]
        p = least_squares(residuals, start).x
        return np.exp(p[2::2]), p[1::2], float(p[0])

    return parametric if rule == "parametric" else drt


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", type=int, default=30)
    ap.add_argument("--levels", type=float, nargs="+", default=[0.001, 0.003, 0.01])
    ap.add_argument("--rules", nargs="+",
                    default=["gcv", "discrepancy", "discrepancy_sigma", "gcv_x10", "lcurve",
                             "re_im_cv", "parametric"])
    ap.add_argument("--cases", nargs="+", default=list(CASES), choices=list(CASES))
    args = ap.parse_args()
    warnings.simplefilter("ignore")  # α at the edge of its grid is counted, not shown

    print(f"{args.seeds} seeds per row; pass: every element's peak τ within 10 %, R within 5 %")
    print(f"{'case':33s} {'noise':>6s} {'rule':18s} {'pass':>5s} "
          f"{'|dR_inf| med':>12s} {'max':>6s} {'ms':>6s}")
    for case in args.cases:
        parts = CASES[case]
        for level in args.levels:
            for rule in args.rules:
                run = by_rule(rule)
                ok, err = [], []
                t0 = time.perf_counter()
                for seed in range(args.seeds):
                    tau, area, r_inf = run(noisy(clean(parts), level, seed), level, parts)
                    ok.append(passes(tau, area, parts))
                    err.append(abs(r_inf - R_INF))
                ms = 1e3 * (time.perf_counter() - t0) / args.seeds
                print(f"{case:33s} {100 * level:5.1f}% {rule:18s} {np.mean(ok):5.2f} "
                      f"{np.median(err):12.3f} {np.max(err):6.3f} {ms:6.1f}", flush=True)


if __name__ == "__main__":
    main()
