"""Test signals and reproducible Gaussian noise, as numpy arrays shaped like their input.

Every input must be finite; a signal that overflows double precision (a negative rate at
large t, say) raises ``ValueError`` rather than returning inf or NaN.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native
from . import _validate as v
from ._types import ArrayLike

__all__ = ["step", "damped_sine", "exp_sum", "diffusion", "add_noise"]

Array = npt.NDArray[np.float64]


def _times(t: ArrayLike, func: str) -> Array:
    return v.as_real_array(t, "t", func)


def _finite(out: Any, func: str, hint: str) -> Array:
    arr = np.asarray(out)
    v.finite_output(arr, func, hint)
    return arr


def step(t: ArrayLike, t0: float = 1.0, amplitude: float = 1.0) -> Array:
    """``amplitude`` where t >= t0, else 0."""
    func = "signals.step"
    return np.asarray(_native.gen_step(_times(t, func), v.real_scalar(t0, "t0", func),
                                       v.real_scalar(amplitude, "amplitude", func)))


def damped_sine(t: ArrayLike, amplitude: float = 1.0, rate: float = 0.5, omega: float = 2.0,
                phi: float = 0.0) -> Array:
    """amplitude·e^(−rate·t)·cos(omega·t + phi), omega in radians per unit of t."""
    func = "signals.damped_sine"
    return _finite(_native.gen_damped_sine(
        _times(t, func), v.real_scalar(amplitude, "amplitude", func),
        v.real_scalar(rate, "rate", func), v.real_scalar(omega, "omega", func),
        v.real_scalar(phi, "phi", func)), func,
        "amplitude·e^(−rate·t) exceeds it, or omega·t + phi does")


def exp_sum(t: ArrayLike, amplitudes: ArrayLike, rates: ArrayLike) -> Array:
    """Σ_j amplitudes[j]·e^(−rates[j]·t)."""
    func = "signals.exp_sum"
    a = v.as_real_array(amplitudes, "amplitudes", func, ndim=1)
    r = v.as_real_array(rates, "rates", func, ndim=1)
    v.check_same_length(func, amplitudes=a, rates=r)
    return _finite(_native.gen_exp_sum(_times(t, func), a, r), func,
                   "amplitudes·e^(−rates·t) or their sum exceeds it")


def diffusion(t: ArrayLike, amplitude: float = 1.0) -> Array:
    """amplitude/√t where t > 0, else 0."""
    func = "signals.diffusion"
    return _finite(_native.gen_diffusion(_times(t, func),
                                         v.real_scalar(amplitude, "amplitude", func)), func,
                   "amplitude/√t exceeds it at the smallest t")


def add_noise(y: ArrayLike, sigma: float, seed: int | None = None) -> Array:
    """y + sigma·z with standard normal z; the same ``seed`` gives the same noise everywhere.

    ``seed=None`` draws fresh noise from the system's random source.
    """
    func = "signals.add_noise"
    yv = v.as_real_array(y, "y", func)
    s = v.real_scalar(sigma, "sigma", func, lo=0.0)
    sd = -1 if seed is None else v.int_scalar(seed, "seed", func, lo=0, hi=2**31 - 1)
    return _finite(_native.add_noise(yv, s, sd), func, "y + sigma·z exceeds it")
