"""Recover the exponential components of a noisy decay with both decompositions."""

import math
import time

import numpy as np

import _sorvane as sv

TRUE = [(2.0, 0.05), (1.0, 2.0)]  # (amplitude, decay time)
SIGMA, SEED = 1e-3, 42

t = np.logspace(-3, 3, 1000)
amplitudes = [a for a, _ in TRUE]
rates = [1.0 / tau for _, tau in TRUE]
if hasattr(sv.utils, "gen_exp_sum"):
    f = sv.utils.add_noise(sv.utils.gen_exp_sum(t, amplitudes, rates), SIGMA, SEED)
else:
    f = sum(a * np.exp(-r * t) for a, r in zip(amplitudes, rates))
    f = f + SIGMA * np.random.default_rng(SEED).standard_normal(t.shape)

fine = sv.DecomposeConfig()
fine.scale_min, fine.scale_max = 0.2, 1.0  # a finer ladder keeps nearby decays apart

METHODS = [
    ("decompose, defaults", lambda: sv.decompose(t, f)),
    ("decompose, scales 0.2-1.0", lambda: sv.decompose(t, f, fine)),
    ("decompose_deflate, defaults", lambda: sv.decompose_deflate(t, f)),
]

print(f"{len(t)} samples from t = {t[0]:g} to {t[-1]:g}, Gaussian noise sigma = {SIGMA:g} "
      f"(seed {SEED})")
print("true components: " + "; ".join(f"A = {a:g}, tau = {tau:g}" for a, tau in TRUE))
for name, run in METHODS:
    start = time.perf_counter()
    try:
        found = run()
    except Exception as exc:  # a method that is not available in this build
        print(f"\n{name}: unavailable ({exc})")
        continue
    ms = (time.perf_counter() - start) * 1e3
    print(f"\n{name}: {len(found)} component(s) in {ms:.2f} ms")
    print(f"  {'tau found':>11} {'A found':>10} {'signif.':>8} | {'nearest tau':>11} {'its A':>7}")
    for c in found:
        a_true, tau_true = min(TRUE, key=lambda p: abs(math.log(p[1] / c.decay_time))
                               if c.decay_time > 0 else math.inf)
        osc = f"  (omega = {c.frequency:.3g})" if c.frequency else ""
        print(f"  {c.decay_time:11.5g} {c.amplitude:10.5g} {c.significance:8.3f} | "
              f"{tau_true:11.5g} {a_true:7.5g}{osc}")
