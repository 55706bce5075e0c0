"""forward_discrete beside a SciPy spline + QUADPACK transform, and inverse_weeks beside
mpmath's Stehfest inversion, each with its error against an exact answer.

Run: PYTHONPATH=<build dir> .venv/bin/python bench/bench_transforms.py
"""

import math
import os
import time
import warnings

import mpmath
import numpy as np
from scipy import integrate, interpolate

import _sorvane as sv

T_END = 30.0


def signal(t):
    return np.exp(-t) * np.cos(3.0 * t)


def exact_transform(s):
    return (s + 1.0) / ((s + 1.0) ** 2 + 9.0)


def frequencies():
    # 256 frequencies: Re(s) from 0.1 to 10, Im(s) from 0 to 50.
    re = np.linspace(0.1, 10.0, 16)
    im = np.linspace(0.0, 50.0, 16)
    return (re[None, :] + 1j * im[:, None]).ravel()


def best_time(fn, repeats):
    best, out = math.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def scipy_transform(t, f, s_vals):
    """What a user would write: a natural cubic spline, then QUADPACK's Fourier-weighted
    rule for the cosine and sine parts, at the tolerances forward_discrete uses."""
    spline = interpolate.CubicSpline(t, f, bc_type="natural")
    out = np.empty(len(s_vals), dtype=complex)
    warned = 0
    for i, s in enumerate(s_vals):
        def damped(x, sigma=s.real):
            return spline(x) * math.exp(-sigma * x)

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", integrate.IntegrationWarning)
            re, _ = integrate.quad(damped, t[0], t[-1], weight="cos", wvar=s.imag,
                                   epsabs=1e-10, epsrel=1e-8, limit=200)
            im, _ = integrate.quad(damped, t[0], t[-1], weight="sin", wvar=s.imag,
                                   epsabs=1e-10, epsrel=1e-8, limit=200)
        warned += len(caught)
        out[i] = complex(re, -im)
    return out, warned


def bench_discrete():
    s_vals = frequencies()
    exact = exact_transform(s_vals)
    tight = sv.TransformConfig()
    tight.tol, tight.rel_tol = 1e-12, 1e-10
    print(f"forward_discrete: e^(-t)cos(3t) sampled on [0, {T_END:g}], 256 frequencies "
          "(Re 0.1..10, Im 0..50); error = max |F - exact|; sorvane best of 5")
    for n in (1000, 100000):
        t = np.linspace(0.0, T_END, n)
        f = signal(t)
        peer_time, (peer, warned) = best_time(lambda: scipy_transform(t, f, s_vals), 1)
        print(f"  {n:>6} knots  scipy CubicSpline + quad cos/sin  {peer_time:8.4f} s  "
              f"error {np.max(np.abs(peer - exact)):.2e}  ({warned} IntegrationWarnings)")
        for label, cfg in (("default cfg", sv.TransformConfig()),
                           ("tol 1e-12, rel_tol 1e-10", tight)):
            ours_time, ours = best_time(
                lambda: np.array(sv.forward_discrete(t, f, s_vals, cfg)), 5)
            print(f"  {n:>6} knots  sorvane {label:<25} {ours_time:8.4f} s  "
                  f"error {np.max(np.abs(ours - exact)):.2e}  "
                  f"|diff to scipy| {np.max(np.abs(ours - peer)):.2e}  "
                  f"-> {peer_time / ours_time:.0f}x")


def bench_threads():
    # The worker count follows the machine's thread count, not the affinity mask; pinning
    # the process to one CPU makes the same workers share it, which is the one-core time.
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2:
        print("\nthread speed-up: needs two CPUs")
        return
    cpus = sorted(os.sched_getaffinity(0))
    s_vals = frequencies()
    print("\nforward_discrete, one CPU vs two CPUs (best of 7):")
    try:
        for n in (1000, 100000):
            t = np.linspace(0.0, T_END, n)
            f = signal(t)
            times = []
            for mask in ({cpus[0]}, set(cpus[:2])):
                os.sched_setaffinity(0, mask)
                times.append(best_time(lambda: sv.forward_discrete(t, f, s_vals), 7)[0])
            print(f"{n:>7} knots: 1 CPU {times[0]:.4f} s, 2 CPUs {times[1]:.4f} s, "
                  f"speed-up {times[0] / times[1]:.2f}")
    finally:
        os.sched_setaffinity(0, set(cpus))


def bench_inverse():
    times = np.linspace(0.1, 10.0, 100)
    exact = np.exp(-times)
    ours_time, ours = best_time(lambda: sv.inverse_weeks(lambda s: 1 / (s + 1), times), 5)
    mpmath.mp.dps = 15

    def peer():
        return [float(mpmath.invertlaplace(lambda s: 1 / (s + 1), float(x), method="stehfest"))
                for x in times]

    peer_time, theirs = best_time(peer, 1)
    print("\ninverse_weeks: F(s) = 1/(s+1) at 100 times in [0.1, 10]; error = max |f - e^(-t)|")
    print(f"  sorvane  {ours_time:.5f} s  error {np.max(np.abs(np.array(ours) - exact)):.2e}")
    print(f"  mpmath   {peer_time:.5f} s  error {np.max(np.abs(np.array(theirs) - exact)):.2e}"
          f"  (dps {mpmath.mp.dps})  -> {peer_time / ours_time:.0f}x")


if __name__ == "__main__":
    bench_discrete()
    bench_threads()
    bench_inverse()
