"""Recover the exponential components of a noisy decay with both decompositions."""

import math
import time

import numpy as np

import _sorvane as sv

TRUE = [(2.0, 0.05), (1.0, 2.0)]  # (amplitude, decay time)
SIGMA, SEED = 1e-3, 42

t = np.logspace(-3, 3, 1000)
f = sv.utils.add_noise(sv.utils.gen_exp_sum(t, [a for a, _ in TRUE],
                                            [1.0 / tau for _, tau in TRUE]), SIGMA, SEED)

fine = sv.DecomposeConfig()
fine.scale_min, fine.scale_max = 0.2, 1.0  # a finer ladder keeps nearby decays apart

METHODS = [
    ("decompose, default scales 0.5-4", lambda: sv.decompose(t, f)),
    ("decompose, scales 0.2-1", lambda: sv.decompose(t, f, fine)),
    ("decompose_deflate, defaults", lambda: sv.decompose_deflate(t, f)),
]


def nearest_true(c):
    """The true component closest in log decay time (None for a non-finite decay time)."""
    if not (c.decay_time > 0 and math.isfinite(c.decay_time)):
        return None
    return min(TRUE, key=lambda p: abs(math.log(p[1]) - math.log(c.decay_time)))


print(f"{len(t)} samples, t = {t[0]:g} to {t[-1]:g}, Gaussian noise sigma = {SIGMA:g} "
      f"(seed {SEED})")
print("true components: " + "; ".join(f"A = {a:g}, tau = {tau:g}" for a, tau in TRUE))
print("With the default scales, decays less than about two decades apart can merge; "
      "the finer ladder separates them.")
for name, run in METHODS:
    start = time.perf_counter()
    found = run()
    ms = (time.perf_counter() - start) * 1e3
    rms = math.sqrt(np.mean((np.asarray(sv.reconstruct(found, t)) - f) ** 2))
    print(f"\n{name}: {len(found)} component(s) in {ms:.1f} ms, "
          f"rms residual {rms:.3g} (noise {SIGMA:g})")
    print(f"  {'tau found':>10} {'A found':>9} {'signif.':>7} | "
          f"{'nearest true tau':>16} {'its A':>6} {'tau error':>9}")
    for c in found:
        near = nearest_true(c)
        if near is None:
            match = f"{'-':>16} {'-':>6} {'-':>9}"
        else:
            match = (f"{near[1]:16g} {near[0]:6g} "
                     f"{(c.decay_time - near[1]) / near[1]:+9.2%}")
        osc = f"   oscillates, omega = {c.frequency:.4g}" if c.frequency else ""
        print(f"  {c.decay_time:10.5g} {c.amplitude:9.5g} {c.significance:7.3f} | {match}{osc}")
