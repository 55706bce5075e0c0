"""Times forward() against scipy.integrate.quad at comparable accuracy, and measures the
per-evaluation overhead of forward() beyond calling the same Python callable in a loop.

Run: .venv/bin/python bench/bench_module.py
"""

import cmath
import math
import timeit

import numpy as np
from scipy import integrate

import _sorvane as sv

S = 1.0 + 2.0j
EXACT = 1.0 / (S + 0.5)


def f(t):
    return math.exp(-0.5 * t)


def best_of(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def quad_transform(epsabs, epsrel):
    re = integrate.quad(lambda t: f(t) * math.exp(-S.real * t) * math.cos(S.imag * t),
                        0, math.inf, epsabs=epsabs, epsrel=epsrel, limit=200)[0]
    im = integrate.quad(lambda t: -f(t) * math.exp(-S.real * t) * math.sin(S.imag * t),
                        0, math.inf, epsabs=epsabs, epsrel=epsrel, limit=200)[0]
    return complex(re, im)


def count_calls(run):
    calls = 0
    global f
    plain = f

    def counted(t):
        nonlocal calls
        calls += 1
        return plain(t)

    f = counted
    try:
        value = run()
    finally:
        f = plain
    return value, calls


def main():
    ours, ours_calls = count_calls(lambda: sv.forward(f, S))
    t_ours = best_of(lambda: sv.forward(f, S), number=20)
    print(f"forward            F(1+2i) error {abs(ours - EXACT):8.1e}  calls {ours_calls:6d}  "
          f"time {t_ours * 1e3:8.3f} ms")

    # quad at a tolerance that reaches (at least) the same accuracy.
    for eps in (1e-8, 1e-10, 1e-12):
        theirs, theirs_calls = count_calls(lambda: quad_transform(eps, eps))
        t_quad = best_of(lambda: quad_transform(eps, eps), number=20)
        print(f"scipy quad eps={eps:.0e} error {abs(theirs - EXACT):8.1e}  calls {theirs_calls:6d}  "
              f"time {t_quad * 1e3:8.3f} ms  (forward/quad time ratio {t_ours / t_quad:5.2f})")

    ts = [float(x) for x in np.linspace(1e-6, 50.0, ours_calls)]

    def loop():
        for t in ts:
            f(t)

    t_loop = best_of(loop, number=20)
    per_ours = t_ours / ours_calls * 1e9
    per_loop = t_loop / ours_calls * 1e9
    print(f"per evaluation: forward {per_ours:6.1f} ns, plain Python loop {per_loop:6.1f} ns, "
          f"overhead {per_ours - per_loop:6.1f} ns ({per_ours / per_loop:4.2f}x)")


if __name__ == "__main__":
    main()
