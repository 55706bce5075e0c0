"""decompose_deflate beside scipy.optimize.curve_fit on a noisy three-exponential signal.

curve_fit is what a user would do instead when the number of terms is known: it fits a
three-exponential model started from the true values +-30 %. decompose_deflate gets no start
values and no model order. Prints time and accuracy of both for N = 1000 and N = 10000.

    .venv/bin/python bench/bench_deflate.py   (after scripts/test.sh or scripts/demo.sh)
"""

import math
import time

import numpy as np
from scipy.optimize import curve_fit

import _sorvane as s

TRUE = [(1.0, 0.1), (0.6, 2.0), (0.3, 50.0)]  # (amplitude, decay time)
SIGMA = 1e-3


def model(t, a1, tau1, a2, tau2, a3, tau3):
    return (a1 * np.exp(-t / tau1) + a2 * np.exp(-t / tau2) + a3 * np.exp(-t / tau3))


def best_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def describe(pairs):
    """Amplitude-weighted decay time and summed amplitude of the terms nearest each true one."""
    out = []
    for amp, tau in TRUE:
        near = [(a, d) for a, d in pairs
                if min(TRUE, key=lambda p: abs(math.log(d / p[1])))[1] == tau]
        if not near:
            out.append((math.nan, 0.0))
            continue
        total = sum(a for a, _ in near)
        out.append((sum(a * d for a, d in near) / total, total))
    return out


def report(name, seconds, pairs, t, clean):
    fitted = sum(a * np.exp(-t / d) for a, d in pairs)
    rms = float(np.sqrt(np.mean((fitted - clean) ** 2)))
    rows = describe(pairs)
    tau_err = max(abs(d / tau - 1.0) for (d, _), (_, tau) in zip(rows, TRUE))
    amp_err = max(abs(a / amp - 1.0) for (_, a), (amp, _) in zip(rows, TRUE))
    found = ", ".join(f"{d:.4g}:{a:.4f}" for d, a in rows)
    print(f"  {name:<20} {seconds * 1e3:9.2f} ms  terms={len(pairs)}  "
          f"max|dtau|={tau_err:.2%}  max|dA|={amp_err:.2%}  rms(fit-clean)={rms:.2e}  "
          f"[tau:A {found}]")


def main():
    rng = np.random.default_rng(2024)
    for n in (1000, 10000):
        t = np.logspace(np.log10(0.005), np.log10(500.0), n)
        clean = model(t, *[v for pair in TRUE for v in pair])
        f = clean + SIGMA * rng.standard_normal(n)
        print(f"N = {n}, noise sigma = {SIGMA}, true tau:A "
              + ", ".join(f"{tau:g}:{a:g}" for a, tau in TRUE))

        repeats = 5 if n == 1000 else 2
        no_aic = s.DecomposeConfig()
        no_aic.use_aic = False
        variants = [("deflate defaults", {}),
                    ("deflate no AIC", {"cfg": no_aic}),
                    ("deflate 3 terms", {"cfg": no_aic, "max_components": 3})]
        for name, kwargs in variants:
            sec, comps = best_time(lambda: s.decompose_deflate(t, f, **kwargs), repeats)
            report(name, sec, [(c.amplitude, c.decay_time) for c in comps], t, clean)

        for sign in (+1, -1):
            p0 = []
            for k, (amp, tau) in enumerate(TRUE):
                flip = sign if k % 2 == 0 else -sign
                p0 += [amp * (1 + 0.3 * flip), tau * (1 - 0.3 * flip)]
            sec, (popt, _) = best_time(lambda: curve_fit(model, t, f, p0=p0, maxfev=20000),
                                       repeats)
            pairs = [(popt[2 * k], popt[2 * k + 1]) for k in range(3)]
            report(f"curve_fit start {'+-'[sign < 0]}30%", sec, pairs, t, clean)
        print()


if __name__ == "__main__":
    main()
