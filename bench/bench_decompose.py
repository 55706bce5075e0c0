"""decompose with its defaults beside two ways of computing the wavelet plane alone.

On N = 1000 log-spaced samples of a three-exponential decay:
  decompose          the whole call: resampling, transform, ridges, refinement, model order;
  numpy direct sum   the same 512 x 64 Mexican-hat plane written with numpy broadcasting;
  pywt.cwt 'mexh'    PyWavelets on the same 512-point grid and 64 scales (in samples).
Prints the best of several runs of each and the ratios to decompose.

    .venv/bin/python bench/bench_decompose.py   (after scripts/test.sh or scripts/demo.sh)
"""

import math
import time

import numpy as np
import pywt

import _sorvane as s

TRUE = [(1.0, 0.01), (0.6, 1.0), (0.3, 100.0)]  # (amplitude, decay time)


def best_time(fn, repeats):
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_plane(x, g, scales):
    dx = x[1] - x[0]
    diff = x[None, :] - x[:, None]  # [j, k] = x_k - x_j
    rows = []
    for a in scales:
        u2 = (diff / a) ** 2
        rows.append(dx / math.sqrt(a) * (((1.0 - u2) * np.exp(-u2 / 2.0)) @ g))
    return np.array(rows)


def main():
    t = np.logspace(-3, 3, 1000)
    f = sum(a * np.exp(-t / tau) for a, tau in TRUE)
    cfg = s.DecomposeConfig()
    x, g = (np.array(v) for v in s.utils.to_log_plane(t, f, cfg.n_log_points))
    scales = np.exp(np.linspace(math.log(cfg.scale_min), math.log(cfg.scale_max), cfg.n_scales))
    dx = x[1] - x[0]

    # The two planes agree up to PyWavelets' normalising constant and its sampled wavelet.
    ours = numpy_plane(x, g, scales)
    theirs, _ = pywt.cwt(g, scales / dx, "mexh")
    print(f"N = {len(t)}, grid {cfg.n_log_points} points x {cfg.n_scales} scales; "
          f"components found: {len(s.decompose(t, f))}; "
          f"peak row of |plane|: numpy {int(np.argmax(np.abs(ours).max(axis=1)))}, "
          f"pywt {int(np.argmax(np.abs(theirs).max(axis=1)))}")

    timings = [
        ("decompose (defaults)", best_time(lambda: s.decompose(t, f), 50)),
        ("numpy direct sum, plane only", best_time(lambda: numpy_plane(x, g, scales), 5)),
        ("pywt.cwt mexh, plane only", best_time(lambda: pywt.cwt(g, scales / dx, "mexh"), 20)),
    ]
    base = timings[0][1]
    for name, sec in timings:
        print(f"  {name:<30} {sec * 1e3:9.2f} ms   x{sec / base:7.1f} of decompose")


if __name__ == "__main__":
    main()
