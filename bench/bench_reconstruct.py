"""reconstruct on 10^6 points x 5 components beside the equivalent numpy expression.

The numpy side includes its .tolist(), since reconstruct returns a Python list.
Run: PYTHONPATH=<build dir> .venv/bin/python bench/bench_reconstruct.py
"""

import math
import timeit

import numpy as np

import _sorvane as sv

N_POINTS = 1_000_000
MODES = [  # amplitude, rate, frequency, phase
    (1.0, 0.5, 0.0, 0.0),
    (0.7, 2.0, 0.0, 0.0),
    (-0.3, 0.05, 0.0, 0.0),
    (0.5, 1.0, 3.0, 0.2),
    (0.2, 0.1, 0.7, -1.0),
]


def components():
    out = []
    for a, r, w, p in MODES:
        c = sv.ExponentialComponent()
        c.amplitude, c.rate, c.frequency, c.phase = a, r, w, p
        c.decay_time, c.log_time = 1 / r, math.log(1 / r)
        out.append(c)
    return out


def numpy_reconstruct(t):
    v = np.zeros_like(t)
    for a, r, w, p in MODES:
        term = a * np.exp(-(r * t))
        if w != 0.0:
            term = term * np.cos(w * t + p)
        v += term
    return v.tolist()


def best(fn, repeat=7):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    t = np.linspace(0.0, 50.0, N_POINTS)
    comps = components()
    ours = sv.reconstruct(comps, t)
    ref = numpy_reconstruct(t)
    worst = max(abs(x - y) for x, y in zip(ours, ref))
    assert worst < 1e-12, worst

    t_ours = best(lambda: sv.reconstruct(comps, t))
    t_numpy = best(lambda: numpy_reconstruct(t))
    print(f"points={N_POINTS} components={len(comps)} max|diff|={worst:.2e}")
    print(f"sorvane reconstruct       : {t_ours * 1e3:8.2f} ms")
    print(f"numpy expression + tolist : {t_numpy * 1e3:8.2f} ms")
    print(f"ratio sorvane / numpy     : {t_ours / t_numpy:8.3f}")


if __name__ == "__main__":
    main()
