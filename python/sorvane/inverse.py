"""Numerical inverse Laplace transforms of a callable F(s), vectorised over time points."""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

from . import _limits, _native, _warnings
from . import _validate as v

__all__ = ["AUTO_RTOL", "METHODS", "invert"]

METHODS = ("talbot", "dehoog", "euler", "stehfest")

# method="auto": Talbot's values are kept when they agree with de Hoog's to this fraction of
# max(1, the largest |f|) at the probe times. Both reach 1e-12 where Talbot works; where it
# fails (oscillations, steps) they differ by far more than 1e-6.
AUTO_RTOL = 1e-6
# Probe points x / t_mid for the symmetry check F(conj s) = conj F(s), away from the real axis
# and on both sides of the usual poles.
_PROBES = np.array([0.5 + 1.0j, 2.0 + 0.3j, 1.0 + 3.0j, 10.0 + 10.0j])
_SYMMETRY_RTOL = 1e-8
# Bytes per node: the node, F's value and one temporary of F's numpy expression, complex each.
_BYTES_PER_NODE = 48

# Nodes per time point each method accepts: lowest, highest, and the parity it needs.
_TERMS: dict[str, tuple[int, int, str | None]] = {
    "talbot": (2, 200, None),
    "dehoog": (3, 401, "odd"),
    "euler": (3, 10001, None),
    "stehfest": (2, 18, "even"),
}
_WHY = {"dehoog": " (2M + 1 Fourier terms)", "stehfest": ""}


def _terms(method: str, terms: Any, func: str) -> int:
    if terms is None:
        return int(_native.inverse_default_terms(method))
    lo, hi, parity = _TERMS[method]
    n = v.int_scalar(terms, "terms", func, lo=lo, hi=hi)
    if parity is not None:
        v.check_parity(n, "terms", func, odd=parity == "odd",
                       why=f" for method {method!r}{_WHY.get(method, '')}")
    return n


def _scalar_hint(exc: TypeError, func: str) -> TypeError:
    return TypeError(
        f"{func}: F could not take an array of s ({exc}); F seems to use scalar functions such "
        "as math.exp: use numpy's (np.exp), or pass vectorized=False to call F once per "
        "complex number")


def _call_F(F: Callable[[Any], Any], s: Any, vec: bool, func: str) -> Any:
    """F at the points s as a flat complex array; F's non-numbers are a TypeError naming F."""
    try:
        with np.errstate(all="ignore"):
            results = [F(s)] if vec else [F(complex(x)) for x in s]
    except TypeError as exc:
        if vec and "converted to Python scalars" in str(exc):
            raise _scalar_hint(exc, func) from exc
        raise
    for i, r in enumerate(results):
        if np.asarray(r).dtype.kind not in "biufc":
            raise TypeError(f"{func}: F must return {'numbers' if vec else 'a number'}, "
                            f"got {type(r).__name__}"
                            + (f" of {r.dtype}" if isinstance(r, np.ndarray) else "")
                            + f" at s={complex(s[i])!r}")
    out = np.asarray(results[0] if vec else results, dtype=np.complex128)
    return (np.broadcast_to(out, np.shape(s)) if out.ndim == 0 else out).ravel()


def _check_symmetry(F: Callable[[Any], Any], t: Any, vec: bool, func: str) -> None:
    """F must be the transform of a real f: F(conj s) = conj F(s) at a few probe points."""
    s = _PROBES / float(np.median(t))
    vals = _call_F(F, np.concatenate([s, s.conj()]), vec, func).ravel()
    if vals.size != 2 * s.size:
        return  # a wrong count is reported by the call on the nodes
    up, down = vals[:s.size], vals[s.size:]
    for k in range(s.size):
        a, b = up[k], down[k]
        if not (np.isfinite(a) and np.isfinite(b)):
            continue
        if abs(b - np.conj(a)) > _SYMMETRY_RTOL * (abs(a) + abs(b)):
            raise ValueError(
                f"{func}: F must satisfy F(conj(s)) = conj(F(s)), as the transform of a real "
                f"function of time does; F({s[k]:.6g}) = {complex(a):.6g} but "
                f"F({s[k].conjugate():.6g}) = {complex(b):.6g}")


def _run(F: Callable[[Any], Any], flat: Any, m: str, n_terms: int, vec: bool, func: str) -> Any:
    try:
        with np.errstate(all="ignore"):
            return _native.invert(F, flat, m, n_terms, vec)
    except TypeError as exc:
        if vec and "converted to Python scalars" in str(exc):
            raise _scalar_hint(exc, func) from exc
        raise


def _auto(F: Callable[[Any], Any], flat: Any, talbot: int, vec: bool, func: str) -> tuple[str, int]:
    """Talbot when it agrees with de Hoog at up to five probe times, else de Hoog (with a warning)."""
    probe = np.unique(np.quantile(flat, [0.0, 0.25, 0.5, 0.75, 1.0], method="nearest"))
    dehoog = _native.inverse_default_terms("dehoog")
    ft = _run(F, probe, "talbot", talbot, vec, func)[0]
    fd = _run(F, probe, "dehoog", dehoog, vec, func)[0]
    both = np.isfinite(ft) & np.isfinite(fd)
    scale = max(1.0, float(np.max(np.abs(fd[both])))) if np.any(both) else 1.0
    gap = np.where(both, np.abs(ft - fd), 0.0)
    one_sided = np.isfinite(ft) != np.isfinite(fd)
    if not np.any(one_sided) and float(np.max(gap)) <= AUTO_RTOL * scale:
        return "talbot", int(talbot)
    k = int(np.argmax(one_sided)) if np.any(one_sided) else int(np.argmax(gap))
    _warnings.emit([_warnings.Warning(
        "invert-auto-dehoog",
        f"{func}: method='auto' chose de Hoog: Talbot and de Hoog disagree at t={probe[k]:.6g} "
        f"({ft[k]:.6g} against {fd[k]:.6g}, more than {AUTO_RTOL:g} of {scale:.6g}); F likely "
        "oscillates, jumps or has singularities off the negative real axis, where Talbot's "
        "contour fails; pass method='dehoog' to choose it directly")], stacklevel=3)
    return "dehoog", int(dehoog)


def invert(F: Callable[[Any], Any], t: Any, *, method: str = "auto", terms: int | None = None,
           vectorized: bool = True) -> Any:
    """f(t) from its Laplace transform F(s), at every element of ``t``.

    Returns an array shaped like ``t``, or a float for a scalar ``t``. Every t must be finite
    and > 0. Each method samples F at ``terms`` complex nodes per time point, all of the form
    x_k / t, and combines the values:

    - ``"auto"`` (default): Talbot's values when Talbot and de Hoog (default terms each)
      agree at up to five probe times (the smallest, largest and quartiles of ``t``) to
      ``AUTO_RTOL`` = 1e-6 of max(1, largest |f| there); otherwise de Hoog's, with a
      SorvaneWarning (code ``invert-auto-dehoog``) saying where they differ. ``terms`` are
      Talbot's; de Hoog keeps its default.
    - ``"talbot"`` (22 terms, 2 to 200): the fixed Talbot contour of Abate and
      Valkó. 1e-14 to 3e-13 for transforms whose singularities lie on or near the negative
      real axis (decays, diffusion, log and power laws); fails on oscillations and steps.
    - ``"dehoog"`` (41 terms, odd counts 3 to 401): de Hoog, Knight and Stokes' accelerated
      Fourier series. 1e-13 to 3e-12 on smooth and oscillating functions, 2e-6 at a tenth of
      a step's time from its jump (1e-10 with 101 terms).
    - ``"euler"`` (401 terms, 3 to 10001): Abate and Whitt's Euler summation of the Fourier
      series. 1e-10 to 1e-9; the many terms resolve steps to 1e-4 at a tenth of their time
      from the jump (41 terms do as well on smooth functions).
    - ``"stehfest"`` (16 terms, even counts 2 to 18): Gaver–Stehfest on the real axis, with
      exact weights. 5e-8 to 7e-4 on smooth decays; fails on oscillations and steps.

    Errors are the largest |error| / max(1, |f|) over t = 0.5 … 15 on the test functions of
    docs/guide-inversion.md.

    ``F`` is called with complex numbers. It is first called on four probe points and their
    conjugates: f must be real, so F(conj s) = conj F(s) is required (``ValueError``
    otherwise). With ``vectorized=True`` it is then called once, with a one-dimensional
    complex array of every node of every t (``len(t) * terms`` values), and must return one
    number per element (or a single number for all); a numpy expression costs one Python
    call. With ``vectorized=False`` it is called once per node with a Python complex and must
    return a number (use it for F written with ``math`` functions). F returning anything but
    numbers is a ``TypeError``. Where F returns NaN or an infinity, the time points that use
    those nodes get NaN and one ``RuntimeWarning`` gives the counts; numpy's own
    floating-point warnings inside F are silenced. The nodes and F's values need about
    48 bytes per node; beyond ``sorvane.set_limits(max_bytes=...)`` the call is refused
    before anything is allocated.

    >>> import numpy as np, sorvane
    >>> f = sorvane.invert(lambda s: 1 / (s + 1), [0.5, 1.0, 2.0])
    >>> bool(np.allclose(f, np.exp(-np.array([0.5, 1.0, 2.0])), rtol=0, atol=1e-12))
    True
    """
    func = "invert"
    if not callable(F):
        raise TypeError(f"{func}: F must be callable, got {type(F).__name__}")
    m = v.choice(method, "method", func, (*METHODS, "auto"))
    # With "auto", terms are Talbot's (de Hoog, the fallback, keeps its default).
    n_terms = _terms("talbot" if m == "auto" else m, terms, func)
    vec = v.bool_scalar(vectorized, "vectorized", func)
    tv = v.as_real_array(t, "t", func)
    flat = tv.ravel()
    v.check_times(flat, "t", func, positive=True, increasing=False)
    most = n_terms if m != "auto" else max(n_terms, int(_native.inverse_default_terms("dehoog")))
    _limits.check_bytes(func, f"len(t)={flat.size} times {most} nodes",
                        _BYTES_PER_NODE * flat.size * most)
    if flat.size == 0:
        return np.empty(tv.shape)
    _check_symmetry(F, flat, vec, func)
    if m == "auto":
        m, n_terms = _auto(F, flat, n_terms, vec, func)
    f, bad_nodes, bad_times = _run(F, flat, m, n_terms, vec, func)
    if bad_times:
        warnings.warn(
            f"{func}: F returned NaN or inf at {bad_nodes} of {flat.size * n_terms} nodes; "
            f"f(t) is NaN at the {bad_times} time point(s) that use them",
            RuntimeWarning, stacklevel=2)
    if tv.ndim == 0:
        return float(f[0])
    return f.reshape(tv.shape)
