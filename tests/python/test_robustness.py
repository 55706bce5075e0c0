"""Unusable input, endless runs, the interpreter lock and Ctrl-C at the public entry points.

The reproducer table holds inputs that, given to the low-level module, run for minutes,
return garbage or hold the lock; through the public package each must give a clear error
(or, where the input is valid, the right answer) at once. Long valid work must stop on
Ctrl-C instead, and let other Python threads run meanwhile.
"""

from __future__ import annotations

import math
import os
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import _sorvane
import sorvane
from _interrupt import interrupt_during

T = np.logspace(-2, 2, 200)
Y = np.exp(-T) + 0.5 * np.exp(-T / 10.0)
TS = np.linspace(0.0, 30.0, 301)
YS = np.exp(-TS)
NAN, INF = float("nan"), float("inf")


def _with(arr: np.ndarray, index: int, value: Any) -> np.ndarray:
    out = arr.astype(np.result_type(arr, type(value)))
    out[index] = value
    return out


def _exp(t: float) -> float:
    return math.exp(-t)


# (id, call, expected): expected is (exception type, message fragment), or a predicate on the
# value for inputs that are valid.
REPRODUCERS: list[tuple[str, Callable[[], Any], Any]] = [
    # Endless runs in the low-level module.
    ("one NaN sample", lambda: sorvane.laplace_sampled(TS, _with(YS, 7, NAN), 1.0),
     (ValueError, "laplace_sampled: y must be finite, got nan at index 7")),
    ("callable returns NaN", lambda: sorvane.laplace(lambda t: NAN, 1.0),
     (ValueError, "laplace: f returned nan at t=")),
    ("callable returns inf", lambda: sorvane.laplace(lambda t: -INF, [1.0, 2.0]),
     (ValueError, "laplace: f returned -inf at t=")),
    ("NaN frequency", lambda: sorvane.laplace(_exp, [1.0, NAN]),
     (ValueError, "laplace: s must be finite, got (nan+0j) at index 1")),
    ("NaN frequency, sampled", lambda: sorvane.laplace_sampled(TS, YS, complex(0, NAN)),
     (ValueError, "laplace_sampled: s must be finite")),
    ("tol 0", lambda: sorvane.laplace(_exp, 1.0, tol=0.0), (ValueError, "laplace: tol must be > 0")),
    ("tol NaN", lambda: sorvane.laplace(_exp, 1.0, tol=NAN), (ValueError, "laplace: tol must be finite")),
    ("tol below 0", lambda: sorvane.laplace(_exp, 1.0, tol=-1e-3), (ValueError, "laplace: tol must be > 0")),
    ("rel_tol 0", lambda: sorvane.laplace(_exp, 1.0, rel_tol=0.0),
     (ValueError, "laplace: rel_tol must be >= 1e-15")),
    ("rel_tol NaN", lambda: sorvane.laplace_sampled(TS, YS, 1.0, rel_tol=NAN),
     (ValueError, "laplace_sampled: rel_tol must be finite")),
    ("rel_tol below rounding", lambda: sorvane.laplace(_exp, 1.0, rel_tol=1e-17),
     (ValueError, "laplace: rel_tol must be >= 1e-15")),
    ("s = 1e300i", lambda: sorvane.laplace(_exp, 1e300j),
     (ValueError, "laplace: s must have |s| <= 1e+15")),
    ("non-decaying callable, Re(s) = 0", lambda: sorvane.laplace(math.cos, 1j),
     (ValueError, "laplace: no convergence within max_calls=1000000 calls of f at s=1j")),
    ("n_log_points 10^6", lambda: sorvane.decompose(T, Y, n_log_points=10**6),
     (ValueError, "decompose: n_log_points must be <= 65536, got 1000000")),
    ("n_scales 2^31-1", lambda: sorvane.decompose(T, Y, n_scales=2**31 - 1),
     (ValueError, "decompose: n_scales must be <= 1024")),
    ("wavelet cost", lambda: sorvane.decompose(T, Y, n_log_points=65536),
     (ValueError, "decompose: n_scales·n_log_points² must be <= 4294967296")),
    ("ridges past the refinement's reach",
     lambda: sorvane.decompose(T, np.sin(np.arange(T.size) * 2.3), scale_min=0.01, scale_max=0.02,
                               noise_sigma=0.0, snr_threshold=0.0, ridge_threshold=0.0,
                               min_ridge_len=1, use_aic=False),
     (ValueError, "the refinement takes on")),
    # Silent garbage in the low-level module.
    ("inf data", lambda: sorvane.decompose(T, _with(Y, 3, INF)), (ValueError, "decompose: y must be finite")),
    ("NaN time", lambda: sorvane.decompose(_with(T, 0, NAN), Y), (ValueError, "decompose: t must be finite")),
    ("descending times", lambda: sorvane.decompose(T[::-1], Y, method="deflate"),
     (ValueError, "decompose: t must be non-decreasing")),
    ("shuffled times", lambda: sorvane.decompose(np.random.default_rng(1).permutation(T), Y, method="deflate"),
     (ValueError, "decompose: t must be non-decreasing")),
    ("negative times", lambda: sorvane.decompose(T - 1.0, Y, method="deflate"), (ValueError, "decompose: t must be > 0")),
    ("one repeated time", lambda: sorvane.decompose(np.full(8, 2.0), np.ones(8)),
     (ValueError, "decompose: t must span a range")),
    ("huge data", lambda: sorvane.decompose(T, Y * 1e200, method="deflate"),
     (ValueError, "decompose: y must lie within ±1e+150")),
    ("scale_min 0", lambda: sorvane.decompose(T, Y, scale_min=0.0), (ValueError, "decompose: scale_min must be > 0")),
    ("scale_min NaN", lambda: sorvane.decompose(T, Y, scale_min=NAN), (ValueError, "decompose: scale_min must be finite")),
    ("scale_max below scale_min", lambda: sorvane.decompose(T, Y, scale_min=2.0, scale_max=1.0),
     (ValueError, "decompose: scale_max must be > 2")),
    ("n_scales 1", lambda: sorvane.decompose(T, Y, n_scales=1), (ValueError, "decompose: n_scales must be >= 3")),
    ("n_scales 2", lambda: sorvane.decompose(T, Y, n_scales=2), (ValueError, "decompose: n_scales must be >= 3")),
    ("ridge_threshold NaN", lambda: sorvane.decompose(T, Y, ridge_threshold=NAN),
     (ValueError, "decompose: ridge_threshold must be finite")),
    ("t_max below 0", lambda: sorvane.laplace(_exp, 1.0, t_max=-1.0), (ValueError, "laplace: t_max must be > 0")),
    ("t_max 0, sampled", lambda: sorvane.laplace_sampled(TS, YS, 1.0, t_max=0.0),
     (ValueError, "laplace_sampled: t_max must be > 0")),
    ("negative sample time", lambda: sorvane.laplace_sampled(TS - 1.0, YS, 1.0),
     (ValueError, "laplace_sampled: t must be >= 0")),
    ("repeated sample time", lambda: sorvane.laplace_sampled(np.repeat(TS, 2)[1:-1], np.repeat(YS, 2)[1:-1], 1.0),
     (ValueError, "laplace_sampled: t must be strictly increasing")),
    ("reconstruct_laplace at NaN", lambda: sorvane.reconstruct_laplace(([1.0], [2.0]), NAN),
     (ValueError, "reconstruct_laplace: s must be finite")),
    ("reconstruct at NaN", lambda: sorvane.reconstruct(([1.0], [2.0]), [1.0, NAN]),
     (ValueError, "reconstruct: t must be finite")),
    ("NaN component", lambda: sorvane.reconstruct([_nan_component()], T),
     (ValueError, "reconstruct: components[0].rate must be finite")),
    ("complex data", lambda: sorvane.decompose(T, Y + 1e-3j), (ValueError, "decompose: y must be real")),
    ("complex samples", lambda: sorvane.laplace_sampled(TS, YS * (1 + 1j), 1.0),
     (ValueError, "laplace_sampled: y must be real")),
    ("complex times", lambda: sorvane.signals.exp_sum(T + 1j, [1.0], [1.0]), (ValueError, "signals.exp_sum: t must be real")),
    ("overflowing signal", lambda: sorvane.signals.exp_sum(T, [1.0], [-10.0]),
     (ValueError, "signals.exp_sum: the result overflows")),
    ("overflowing model", lambda: sorvane.reconstruct(([1.0], [-1.0]), [1e3]),
     (ValueError, "reconstruct: the result overflows")),
    # Valid input: the right answer.
    ("t_max below 1/|s|", lambda: sorvane.laplace(_exp, 1.0, t_max=0.5),
     lambda v: abs(v - (1.0 - math.exp(-2.0)) / 2.0) < 1e-12),  # range ends at τ = 1
    ("s = 1e300i, sampled", lambda: sorvane.laplace_sampled(TS, YS, 1e300j),
     lambda v: np.isfinite(v) and abs(v) <= 2e-300),  # |F| <= 2·max|y|/|s|
    ("nothing in the data", lambda: sorvane.decompose(T, np.zeros_like(T), method="deflate"),
     lambda r: r.success and r.n_components == 0 and "no components" in r.message),
]


def _nan_component() -> _sorvane.ExponentialComponent:
    c = _sorvane.ExponentialComponent()
    c.amplitude, c.rate = 1.0, NAN
    return c


@pytest.mark.parametrize("call, expected", [(c, e) for _, c, e in REPRODUCERS],
                         ids=[name for name, _, _ in REPRODUCERS])
def test_reproducer_answers_at_once(call: Callable[[], Any], expected: Any) -> None:
    start = time.monotonic()
    if isinstance(expected, tuple):
        kind, fragment = expected
        with pytest.raises(kind) as info:
            call()
        assert fragment in str(info.value)
        assert "sorvane::" not in str(info.value)
    else:
        assert expected(call())
    # An answer within a second, not minutes.
    assert time.monotonic() - start < 1.0


def test_first_non_finite_value_ends_the_transform() -> None:
    calls: list[float] = []

    def f(t: float) -> float:
        calls.append(t)
        return NAN if t > 2.0 else math.exp(-t)

    with pytest.raises(ValueError, match=r"laplace: f returned nan at t=") as info:
        sorvane.laplace(f, [1.0, 2.0])
    assert all(t <= 2.0 for t in calls[:-1]) and calls[-1] > 2.0
    assert repr(calls[-1]) in str(info.value)


@pytest.mark.parametrize("result, kind", [("1j", TypeError), ("'x'", TypeError), ("None", TypeError),
                                          ("1e308", ValueError)])
def test_callable_returning_no_usable_number(result: str, kind: type[Exception]) -> None:
    f = eval(f"lambda t: {result}")  # noqa: S307 - fixed literals
    with pytest.raises(kind, match="laplace: "):
        sorvane.laplace(f, 1e-3)


# -- laplace_sampled against exact transforms ------------------------------------------------------

S_VALUES = np.array([1e-3, 0.5, 1.0, 2.0 + 3.0j, 0.1 - 7.0j, 5j, 40.0])


@pytest.mark.parametrize("signal, exact, tol", [
    (lambda t: np.exp(-t), lambda s: 1.0 / (s + 1.0), 1e-7),
    (lambda t: t * np.exp(-t), lambda s: 1.0 / (s + 1.0) ** 2, 1e-7),
    # The unit step from 0 is reproduced exactly by the spline; over the range of the
    # transform, [1e-15, max(t_max, 1/|s|)], its transform is (e^(−s·1e-15) − e^(−s·hi))/s.
    (lambda t: np.ones_like(t), None, 1e-13),
], ids=["exp", "t_exp", "step"])
def test_sampled_transform_is_exact_for_its_spline(signal: Callable[[np.ndarray], np.ndarray],
                                                   exact: Callable[[Any], Any] | None,
                                                   tol: float) -> None:
    t = np.linspace(0.0, 40.0, 4001)
    got = sorvane.laplace_sampled(t, signal(t), S_VALUES, t_max=1e3)
    if exact is None:
        hi = np.maximum(1e3, 1.0 / np.abs(S_VALUES))
        want = (np.exp(-S_VALUES * 1e-15) - np.exp(-S_VALUES * hi)) / S_VALUES
    else:
        want = exact(S_VALUES)
    np.testing.assert_allclose(got, want, rtol=tol, atol=tol)


def test_step_after_zero_converges_like_the_samples() -> None:
    # A step at t0 = 1 sampled every h: the spline rings over a few samples around the jump,
    # so the transform approaches e^(−s)/s as h shrinks, at first order in h.
    errors = []
    for n in (401, 4001):
        t = np.linspace(0.0, 40.0, n)
        got = sorvane.laplace_sampled(t, sorvane.signals.step(t, t0=1.0), [0.5, 1.0 + 2j], t_max=1e3)
        errors.append(np.max(np.abs(got - np.exp(-np.array([0.5, 1.0 + 2j])) / np.array([0.5, 1.0 + 2j]))))
    assert errors[1] < errors[0] / 5 and errors[1] < 5e-3


def test_sampled_transform_matches_the_quadrature_within_its_tolerance() -> None:
    t = np.linspace(0.0, 25.0, 500) ** 1.3 / 25.0**0.3
    y = np.exp(-0.4 * t) * np.cos(1.3 * t) + 0.2 * np.exp(-0.05 * t)
    s = [0.0, 0.01, 0.3, 1.0 + 1.0j, 4.0 - 2.0j, 0.2j, 12.0]
    cfg = _sorvane.TransformConfig()
    cfg.t_max = 100.0
    quad = np.array(_sorvane.forward_discrete(t, y, s, cfg))
    got = sorvane.laplace_sampled(t, y, s, t_max=100.0)
    np.testing.assert_allclose(got, quad, rtol=1e-8, atol=1e-9)
    assert sorvane.laplace_sampled(t, y, 0.3, t_max=100.0) == got[2]  # scalar in, complex out


def test_sampled_transform_same_for_any_thread_count() -> None:
    t = np.linspace(0.0, 10.0, 3000)
    s = np.linspace(0.0, 5.0, 24) + 1j * np.linspace(-30.0, 30.0, 24)
    one = sorvane.laplace_sampled(t, np.sin(t) / (1 + t), s.reshape(4, 6), threads=1)
    assert one.shape == (4, 6)
    np.testing.assert_array_equal(sorvane.laplace_sampled(t, np.sin(t) / (1 + t), s.reshape(4, 6), threads=3), one)
    with pytest.raises(ValueError, match="laplace_sampled: threads must be >= 1"):
        sorvane.laplace_sampled(t, np.sin(t), s, threads=0)


# -- Ctrl-C and the interpreter lock ----------------------------------------------------------

_DATA = "import math, numpy as np, sorvane\n"
INTERRUPTIBLE = [
    ("decompose, 10^6 samples",
     _DATA + "t = np.linspace(1e-3, 50.0, 10**6); y = np.exp(-t) + 0.5 * np.exp(-t / 7)",
     "sorvane.decompose(t, y)"),
    ("decompose deflate, 10^7 samples",
     _DATA + "t = np.linspace(1e-3, 50.0, 10**7); y = np.exp(-t) + 0.5 * np.exp(-t / 7)",
     "sorvane.decompose(t, y, method='deflate')"),
    ("laplace_sampled, 10^6 samples x 2000 frequencies",
     _DATA + "t = np.linspace(0.0, 50.0, 10**6); y = np.exp(-t); s = np.linspace(0.1, 9.0, 2000) * (1 + 1j)",
     "sorvane.laplace_sampled(t, y, s)"),
    ("laplace of a builtin that never converges",
     _DATA, "sorvane.laplace(math.cos, 1j, max_calls=10**9)"),
    ("fit_exponentials, 1.5*10^6 samples, up to 4 terms",
     _DATA + "t = np.linspace(0, 10, 1_500_000); "
     "y = sorvane.signals.exp_sum(t, [1.0, 0.5, 0.2], [9.0, 1.0, 0.1]) "
     "+ np.random.default_rng(1).normal(0, 1e-3, t.size)",
     "sorvane.fit_exponentials(t, y, max_components=4)"),
    ("fit_exponentials_batch through an IRF, 256 x 256 pixels",
     _DATA + "t = (np.arange(256) + 0.5) * 12.5 / 256; irf = np.exp(-0.5 * ((t - 1.5) / 0.1) ** 2); "
     "shape = np.convolve(irf, np.exp(-t / 2.0))[:256]; "
     "Y = np.random.default_rng(2).poisson(1e3 * shape / shape.max() + 5, (256, 256, 256)).astype(float)",
     "sorvane.fit_exponentials_batch(t, Y, irf=irf, period=12.5, noise='poisson', offset=True, "
     "n_components=2)"),
    # The compression of a 20000 x 2000 kernel, seconds of factorisation before the α search.
    ("decay_spectrum, 2*10^4 samples x 2000 decay times",
     _DATA + "t = np.linspace(1e-3, 50.0, 20_000); y = np.exp(-t) + 0.5 * np.exp(-t / 7); "
     "tau = np.logspace(-3, 3, 2000)",
     "sorvane.decay_spectrum(t, y, tau=tau)"),
    # Validation, copies and the sample order of 10^8 samples before any fitting.
    ("fit_exponentials, 10^8 samples",
     _DATA + "t = np.linspace(0.0, 10.0, 10**8); y = np.exp(-t / 2.0); "
     "sorvane.set_limits(max_bytes=2**50)",
     "sorvane.fit_exponentials(t, y, max_components=2)"),
    ("reconstruct at 10^8 times",
     _DATA + "t = np.linspace(0.0, 10.0, 10**8)",
     "sorvane.reconstruct(([1.0, 0.5, 0.2], [1.0, 0.3, 7.0], [0.0, 2.0, 0.0], [0.0, 0.1, 0.0]), t)"),
]


@pytest.mark.parametrize("setup, call", [(s, c) for _, s, c in INTERRUPTIBLE],
                         ids=[name for name, _, _ in INTERRUPTIBLE])
def test_ctrl_c_stops_long_work_within_a_second(setup: str, call: str) -> None:
    run = interrupt_during(setup, call, delay=0.7)
    assert run.outcome == "INTERRUPTED", (run.outcome, run.lines, run.stderr[-2000:])
    assert run.latency < 1.0


def test_other_threads_run_while_decompose_works() -> None:
    # A second thread counts to a fixed number and says so; the lock is free during the
    # decomposition exactly when that happens while the decomposition still runs (it takes
    # seconds; the count alone, about half a second).
    setup = _DATA + """
import threading
t = np.linspace(1e-3, 50.0, 10**6); y = np.exp(-t) + 0.5 * np.exp(-t / 7)
started = threading.Event()
def count():
    started.wait()
    n = 0
    for _ in range(10_000_000):
        n += 1
    print("COUNTED", flush=True)
threading.Thread(target=count, daemon=True).start()
started.set()
"""
    run = interrupt_during(setup, "sorvane.decompose(t, y)", wait_for="COUNTED", timeout=60.0)
    assert run.outcome == "INTERRUPTED", (run.outcome, run.lines, run.stderr[-2000:])
    assert run.lines.index("COUNTED") < run.lines.index("INTERRUPTED")


# -- worker-thread counts --------------------------------------------------------------------

@pytest.mark.parametrize("env, before_import, expected", [
    ({"SORVANE_NUM_THREADS": "3"}, "", 3),
    ({"SORVANE_NUM_THREADS": "not a number"}, "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})", 1),
    ({}, "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})", 1),
    ({}, "", len(os.sched_getaffinity(0))),
], ids=["environment", "bad environment, one CPU", "affinity one CPU", "affinity"])
def test_thread_count_from_environment_and_affinity(env: dict[str, str], before_import: str,
                                                    expected: int) -> None:
    code = f"import os\n{before_import}\nimport sorvane\nprint(sorvane.available_threads())"
    clean = {k: v for k, v in os.environ.items() if k != "SORVANE_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", code], env={**clean, **env}, capture_output=True,
                         text=True, check=True)
    # A cgroup quota can only lower the affinity count.
    got = int(out.stdout.strip())
    assert got == expected if env or expected == 1 else 1 <= got <= expected
