"""Checks that the exponential batch fit keeps its answers: fits seeded sets of decays and
compares them with results saved from a reference build.

    .venv/bin/python bench/check_batch_answers.py --save ref.npz     # with the reference build
    .venv/bin/python bench/check_batch_answers.py --check ref.npz    # with the build under test

Per curve it requires, for each set: the same number of terms and the same success; every
decay time within 0.01 of its standard error of the reference's; chi-square (−2 log-likelihood
up to a constant, for a given noise model) never higher than the reference's by more than
1e-6 relative. It also requires that 2 threads give the 1-thread results bit for bit and that
a second run repeats the first. Exit status 1 when any check fails.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np

import sorvane


def decays(taus: tuple[float, ...], curves: int, samples: int, span: float,
           seed: int, poisson: bool = False) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, span, samples)
    amps = rng.uniform(0.5, 1.5, (curves, len(taus)))
    clean = np.einsum("ck,kn->cn", amps, np.exp(-t[None, :] / np.array(taus)[:, None]))
    if poisson:
        return t, rng.poisson(200.0 * clean).astype(np.float64)
    return t, clean + 0.01 * rng.standard_normal((curves, samples))


def sets(curves: int) -> dict[str, tuple[np.ndarray, np.ndarray, dict[str, object]]]:
    t2, y2 = decays((0.5, 3.0), curves, 256, 10.0, 12)
    t3, y3 = decays((0.2, 1.0, 5.0), curves, 256, 25.0, 15)
    tp, yp = decays((0.5, 3.0), curves // 4, 256, 10.0, 21, poisson=True)
    to, yo = decays((0.5, 3.0), curves // 4, 256, 10.0, 22)
    tl, yl = decays((0.5, 3.0), 8, 16_384, 10.0, 23)
    return {
        "k2": (t2, y2, {"n_components": 2}),
        "k3": (t3, y3, {"n_components": 3}),
        "auto": (t2, y2[: curves // 4], {}),
        "poisson": (tp, yp, {"n_components": 2, "noise": "poisson"}),
        "offset": (to, yo + 0.1, {"n_components": 2, "offset": True}),
        "long": (tl, yl, {"n_components": 2}),
    }


FIELDS = ("decay_times", "decay_times_stderr", "amplitudes", "chisqr", "n_components",
          "success", "nfev")


def run(curves: int) -> tuple[dict[str, np.ndarray], list[str]]:
    out: dict[str, np.ndarray] = {}
    problems: list[str] = []
    for name, (t, y, kw) in sets(curves).items():
        one = sorvane.fit_exponentials_batch(t, y, threads=1, **kw)  # type: ignore[arg-type]
        two = sorvane.fit_exponentials_batch(t, y, threads=2, **kw)  # type: ignore[arg-type]
        again = sorvane.fit_exponentials_batch(t, y, threads=1, **kw)  # type: ignore[arg-type]
        for f in FIELDS:
            a = np.asarray(getattr(one, f))
            if not np.array_equal(a, np.asarray(getattr(two, f)), equal_nan=a.dtype.kind == "f"):
                problems.append(f"{name}: {f} differs between 1 and 2 threads")
            if not np.array_equal(a, np.asarray(getattr(again, f)), equal_nan=a.dtype.kind == "f"):
                problems.append(f"{name}: {f} differs between two runs")
            out[f"{name}/{f}"] = a
    return out, problems


def compare(new: dict[str, np.ndarray], ref: dict[str, np.ndarray]) -> list[str]:
    problems: list[str] = []
    names = sorted({k.split("/")[0] for k in ref})
    print(f"{'set':<8} {'curves':>7} {'max |dtau|/se':>14} {'max rel dchi2':>14} "
          f"{'nfev new/ref':>13}")
    for name in names:
        def g(src: dict[str, np.ndarray], f: str) -> np.ndarray:
            return src[f"{name}/{f}"]

        k_new, k_ref = g(new, "n_components"), g(ref, "n_components")
        ok_new, ok_ref = g(new, "success"), g(ref, "success")
        same = (k_new == k_ref) & (ok_new == ok_ref)
        if not same.all():
            problems.append(f"{name}: {int((~same).sum())} curves changed their number of "
                            "terms or success")
        both = same & ok_ref
        se = g(ref, "decay_times_stderr")[both]
        d = np.abs(g(new, "decay_times")[both] - g(ref, "decay_times")[both])
        with np.errstate(invalid="ignore", divide="ignore"):
            z = np.where(np.isnan(d) & np.isnan(se), 0.0, d / se)
        z = np.where(np.isfinite(z) | ~np.isnan(d), z, np.inf)
        zmax = float(np.nanmax(z)) if z.size else 0.0
        c_new, c_ref = g(new, "chisqr")[both], g(ref, "chisqr")[both]
        rel = (c_new - c_ref) / np.abs(c_ref)
        rmax = float(rel.max()) if rel.size else 0.0
        fe = g(new, "nfev").sum() / max(g(ref, "nfev").sum(), 1)
        print(f"{name:<8} {k_ref.size:>7} {zmax:>14.2e} {rmax:>14.2e} {fe:>13.3f}")
        if zmax > 0.01:
            problems.append(f"{name}: a decay time moved by {zmax:.3g} standard errors")
        if rmax > 1e-6:
            problems.append(f"{name}: chi-square rose by {rmax:.3g} relative")
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--save", metavar="NPZ")
    mode.add_argument("--check", metavar="NPZ")
    ap.add_argument("--curves", type=int, default=2_000)
    args = ap.parse_args()
    new, problems = run(args.curves)
    if args.save:
        np.savez_compressed(args.save, **new)
        print(f"saved {len(new)} arrays to {args.save}")
    else:
        with np.load(args.check) as z:
            ref = {k: z[k] for k in z.files}
        problems += compare(new, ref)
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("all checks passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
