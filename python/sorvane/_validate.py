"""Checks at the public boundary, shared by every function of the package.

Every check raises ``ValueError`` (or ``TypeError`` for a value of the wrong kind) whose
message names the public function, the argument and what was wrong with it, before any
numerical work starts.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable
from typing import Any, cast

import numpy as np
import numpy.typing as npt

from ._types import Criterion, Noise

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]


def _fail(func: str, name: str, problem: str) -> ValueError:
    return ValueError(f"{func}: {name} {problem}")


def _describe(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def refuse_masked(value: Any, name: str, func: str) -> None:
    """A numpy masked array fails: converting it would drop its mask silently."""
    if isinstance(value, np.ma.MaskedArray):
        raise _fail(func, name, "is a numpy masked array, whose mask would be ignored; pass "
                                f"an ordinary array ({name}.filled(...) or the unmasked values)")


def as_real_array(
    value: Any,
    name: str,
    func: str,
    *,
    ndim: int | None = None,
    min_ndim: int = 0,
    min_size: int = 0,
    finite: bool = True,
) -> FloatArray:
    """``value`` as a C-ordered float64 array; complex, masked, non-numeric or non-finite
    input fails."""
    refuse_masked(value, name, func)
    try:
        arr = np.asarray(value)
    except Exception as exc:  # ragged lists and the like
        raise _fail(func, name, f"cannot be read as an array: {exc}") from None
    if arr.dtype.kind == "c":
        if np.any(arr.imag != 0):
            raise _fail(func, name, "must be real, got complex values")
        arr = arr.real
    if arr.dtype.kind == "b" or arr.dtype.kind not in "iuf":
        raise TypeError(f"{func}: {name} must hold real numbers, got dtype {arr.dtype}")
    out = np.asarray(arr, dtype=np.float64, order="C")
    if ndim is not None and out.ndim != ndim:
        raise _fail(func, name, f"must be {ndim}-dimensional, got shape {out.shape}")
    if out.ndim < min_ndim:
        raise _fail(func, name, f"must have at least {min_ndim} dimension(s), got shape {out.shape}")
    if out.size < min_size:
        raise _fail(func, name, f"needs at least {min_size} values, got {out.size}")
    if finite and not np.all(np.isfinite(out)):
        bad = int(np.flatnonzero(~np.isfinite(out.ravel()))[0])
        raise _fail(func, name, f"must be finite, got {out.ravel()[bad].item()!r} at index {bad}")
    return out


def as_complex_array(value: Any, name: str, func: str, *, finite: bool = True,
                     nonnegative_real: bool = False, max_abs: float | None = None,
                     why: str = "") -> ComplexArray:
    """``value`` as a C-ordered complex128 array of finite values, |value| <= ``max_abs``."""
    refuse_masked(value, name, func)
    try:
        arr = np.asarray(value)
    except Exception as exc:
        raise _fail(func, name, f"cannot be read as an array: {exc}") from None
    if arr.dtype.kind not in "iufc" or arr.dtype.kind == "b":
        raise TypeError(f"{func}: {name} must hold numbers, got dtype {arr.dtype}")
    out = np.asarray(arr, dtype=np.complex128, order="C")
    if finite and not np.all(np.isfinite(out)):
        bad = int(np.flatnonzero(~np.isfinite(out.ravel()))[0])
        raise _fail(func, name, f"must be finite, got {out.ravel()[bad].item()!r} at index {bad}")
    if nonnegative_real and np.any(out.real < 0):
        bad = int(np.flatnonzero(out.ravel().real < 0)[0])
        raise _fail(func, name, f"must have Re(s) >= 0, got {out.ravel()[bad].item()!r} at index {bad}")
    if max_abs is not None and np.any(np.abs(out) > max_abs):
        bad = int(np.flatnonzero(np.abs(out.ravel()) > max_abs)[0])
        raise _fail(func, name, f"must have |{name}| <= {max_abs:g}{why}, got "
                                f"{out.ravel()[bad].item()!r} at index {bad}")
    return out


def check_times(t: FloatArray, name: str, func: str, *, positive: bool = False,
                nonnegative: bool = False, increasing: bool = True, strict: bool = True) -> None:
    """Order and sign of a time axis (already finite)."""
    if positive and np.any(t <= 0):
        bad = int(np.flatnonzero(t <= 0)[0])
        raise _fail(func, name, f"must be > 0, got {t[bad].item()!r} at index {bad}")
    if nonnegative and np.any(t < 0):
        bad = int(np.flatnonzero(t < 0)[0])
        raise _fail(func, name, f"must be >= 0, got {t[bad].item()!r} at index {bad}")
    if increasing and t.size > 1:
        step = np.diff(t)
        wrong = step <= 0 if strict else step < 0
        if np.any(wrong):
            i = int(np.flatnonzero(wrong)[0])
            order = "strictly increasing" if strict else "non-decreasing"
            raise _fail(func, name, f"must be {order}, got {t[i].item()!r} then {t[i + 1].item()!r} at index {i + 1}")


# Times whose differences the fits invert (rates reach 30/step, the grids 1/span): a span or
# step below this overflows them. A span below _REL_SPAN of the times' magnitude holds too few
# representable steps to tell the samples apart.
MIN_TIME_STEP = 1e-300
_REL_SPAN = 2.0**-40


def check_time_scale(t: FloatArray, name: str, func: str) -> None:
    """A time axis (already finite, not all equal, any order) whose span and steps are
    resolvable: span >= 1e-300 and >= 2^-40 of its largest |t|; distinct times >= 1e-300
    apart."""
    if t.size < 2:
        return
    span = float(np.ptp(t))
    magnitude = float(np.max(np.abs(t)))
    limit = max(MIN_TIME_STEP, _REL_SPAN * magnitude)
    if not span >= limit:
        raise _fail(func, name, f"must span at least {limit:.3g} (2^-40 of its largest value "
                                f"{magnitude!r}, and 1e-300), got a span of {span!r}")
    # Ascending times (the usual case) are checked in pieces without a sort, so that a long
    # record costs no copy and Ctrl-C is seen between the pieces.
    ordered = t if _ascending(t) else np.sort(t)
    for start in range(0, t.size - 1, _PIECE):
        steps = np.diff(ordered[start:start + _PIECE + 1])
        close = (steps > 0) & (steps < MIN_TIME_STEP)
        if np.any(close):
            i = start + int(np.flatnonzero(close)[0])
            raise _fail(func, name, f"must not hold distinct times closer than "
                                    f"{MIN_TIME_STEP:g}, got {ordered[i].item()!r} and "
                                    f"{ordered[i + 1].item()!r}")


# Elements per piece of a pass over a long array.
_PIECE = 1 << 22


def _ascending(t: FloatArray) -> bool:
    """Whether the values never decrease, checked in pieces."""
    for s in range(0, t.size - 1, _PIECE):
        piece = t[s:s + _PIECE + 1]
        if not np.all(piece[1:] >= piece[:-1]):
            return False
    return True


def check_span(t: FloatArray, name: str, func: str) -> None:
    """A sorted time axis that covers a range: its last value above its first."""
    if t.size and not t[-1] > t[0]:
        raise _fail(func, name, f"must span a range (last value > first), got all values {t[0].item()!r}")


def uniform_step(t: FloatArray, name: str, func: str, what: str) -> float:
    """The step of evenly spaced, ascending values (within 0.1 % of a step); ``what`` says
    what they must be, for the message."""
    if t.size < 2:
        raise _fail(func, name, f"must be {what}: needs at least 2 values, got {t.size}")
    step = float(t[-1] - t[0]) / (t.size - 1)
    off = np.abs(t - (t[0] + step * np.arange(t.size)))
    if not step > 0 or np.any(off > 1e-3 * step):
        bad = int(np.argmax(off)) if step > 0 else 1
        raise _fail(func, name, f"must be {what} (value {bad} is off the uniform grid)")
    return step


def check_magnitude(arr: FloatArray, name: str, func: str, limit: float, why: str) -> None:
    """Every |value| <= limit (already finite); ``why`` says what larger values would break."""
    flat = arr.reshape(-1)
    over = np.abs(flat) > limit
    if np.any(over):
        bad = int(np.flatnonzero(over)[0])
        raise _fail(func, name, f"must lie within ±{limit:g} ({why}), got {flat[bad].item()!r} at index {bad}")


def check_cost(func: str, what: str, cost: int, limit: int, why: str) -> None:
    """Option values whose product ``cost`` (described by ``what``) must stay within ``limit``."""
    if cost > limit:
        raise ValueError(f"{func}: {what} must be <= {limit} ({why}), got {cost}")


def finite_output(out: npt.NDArray[Any], func: str, hint: str) -> None:
    """Results that overflowed (finite input, non-finite output) raise instead of returning."""
    if not np.all(np.isfinite(out)):
        bad = int(np.flatnonzero(~np.isfinite(np.asarray(out).ravel()))[0])
        raise ValueError(f"{func}: the result overflows double precision at index {bad}; {hint}")


def check_same_length(func: str, **arrays: npt.NDArray[Any]) -> None:
    """All arrays have the same length along their last axis."""
    names = list(arrays)
    first = arrays[names[0]].shape[-1] if arrays[names[0]].ndim else 1
    for other in names[1:]:
        n = arrays[other].shape[-1] if arrays[other].ndim else 1
        if n != first:
            raise ValueError(f"{func}: {names[0]} and {other} differ in length ({first} and {n})")


def real_scalar(value: Any, name: str, func: str, *, lo: float | None = None,
                hi: float | None = None, lo_open: bool = False, hi_open: bool = False) -> float:
    """A finite real number inside [lo, hi] (ends open where asked)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{func}: {name} must be a real number, got {_describe(value)}")
    v = float(value)
    if not math.isfinite(v):
        raise _fail(func, name, f"must be finite, got {v!r}")
    if lo is not None and (v < lo or (lo_open and v == lo)):
        raise _fail(func, name, f"must be {'>' if lo_open else '>='} {lo:g}, got {v!r}")
    if hi is not None and (v > hi or (hi_open and v == hi)):
        raise _fail(func, name, f"must be {'<' if hi_open else '<='} {hi:g}, got {v!r}")
    return v


def int_scalar(value: Any, name: str, func: str, *, lo: int | None = None,
               hi: int | None = None) -> int:
    """An integer (not a bool, not a float) inside [lo, hi]."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{func}: {name} must be an integer, got {_describe(value)}")
    v = int(value)
    if lo is not None and v < lo:
        raise _fail(func, name, f"must be >= {lo}, got {v}")
    if hi is not None and v > hi:
        raise _fail(func, name, f"must be <= {hi}, got {v}")
    return v


def check_parity(value: int, name: str, func: str, *, odd: bool, why: str = "") -> None:
    """An integer that must be odd (or even); ``why`` follows the rule in the message."""
    if (value % 2 == 1) != odd:
        raise _fail(func, name, f"must be {'odd' if odd else 'even'}{why}, got {value}")


def bool_scalar(value: Any, name: str, func: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{func}: {name} must be True or False, got {_describe(value)}")
    return bool(value)


def choice(value: Any, name: str, func: str, options: Iterable[str]) -> str:
    opts = tuple(options)
    if not isinstance(value, str) or value not in opts:
        listed = ", ".join(repr(o) for o in opts)
        raise _fail(func, name, f"must be one of {listed}, got {_describe(value)}")
    return value


def threads(value: Any, func: str) -> int:
    """``threads=``: None (the automatic count, as 0) or a positive integer."""
    if value is None:
        return 0
    return int_scalar(value, "threads", func, lo=1, hi=4096)


def no_unknown_options(func: str, given: Iterable[str], allowed: Iterable[str], what: str) -> None:
    allowed_set = set(allowed)
    for key in given:
        if key not in allowed_set:
            names = ", ".join(sorted(allowed_set))
            raise TypeError(f"{func}: {what} does not take the option {key!r} (it takes {names})")


def check_positive(arr: FloatArray, name: str, func: str) -> None:
    """Every value > 0 (already finite)."""
    flat = arr.reshape(-1)
    if np.any(flat <= 0):
        bad = int(np.flatnonzero(flat <= 0)[0])
        raise _fail(func, name, f"must be > 0, got {flat[bad].item()!r} at index {bad}")


def check_nonnegative(arr: FloatArray, name: str, func: str, *, what: str = "values") -> None:
    """Every value >= 0 (already finite); ``what`` says what the values are."""
    flat = arr.reshape(-1)
    if np.any(flat < 0):
        bad = int(np.flatnonzero(flat < 0)[0])
        raise _fail(func, name, f"must be >= 0 ({what}), got {flat[bad].item()!r} at index {bad}")


# -- the data of fits and spectra: noise, σ, counts, sample times, histogram bins ---------------

NOISES = ("gaussian", "poisson")
# The fits without an instrument response also take Rician magnitudes.
MAGNITUDE_NOISES = ("gaussian", "poisson", "rician")
CRITERIA = ("bic", "aicc", "aic")


def noise(value: Any, func: str, choices: tuple[str, ...] = NOISES) -> Noise:
    """``noise=``: one of ``choices`` ("gaussian" or "poisson" unless given)."""
    return cast(Noise, choice(value, "noise", func, choices))


def check_rician(y: FloatArray, sig: FloatArray | None, func: str, name: str = "y") -> None:
    """Magnitudes under Rician noise: σ (each channel's) given and every value >= 0."""
    if sig is None:
        raise ValueError(f"{func}: noise='rician' needs sigma= (the standard deviation of the "
                         "noise in each channel before the magnitude, a scalar or one per sample)")
    check_nonnegative(y, name, func, what="magnitudes under noise='rician'")


def criterion(value: Any, func: str) -> Criterion:
    """``criterion=``: the information criterion that chooses the number of terms."""
    return cast(Criterion, choice(value, "criterion", func, CRITERIA))


def sigma(value: Any, func: str, *, shape: tuple[int, ...], poisson: bool = False,
          curves: str = "none", data: str = "y") -> FloatArray | None:
    """``sigma=`` for data of ``shape`` (samples on the last axis), checked and positive; None
    when not given. Besides a scalar or one value per sample, ``curves`` allows "none" else,
    "same" (σ shaped like the data) or "broadcast" (any shape that broadcasts against the data,
    named ``data`` in the message). Under Poisson noise the counts set their own variance."""
    if value is None:
        return None
    if poisson:
        raise ValueError(f"{func}: sigma cannot be given with noise='poisson' "
                         "(the counts set their own variance)")
    sig = as_real_array(value, "sigma", func)
    n = shape[-1]
    if curves == "broadcast":
        try:
            full: tuple[int, ...] | None = np.broadcast_shapes(sig.shape, shape)
        except ValueError:
            full = None
        if full != shape:
            raise ValueError(f"{func}: sigma of shape {sig.shape} does not broadcast against "
                             f"{data} of shape {shape}")
    elif curves == "same":
        if not (sig.ndim == 0 or sig.shape == (n,) or sig.shape == shape):
            raise ValueError(f"{func}: sigma must be a scalar, one value per sample ({n}) or "
                             f"shaped like {data} {shape}, got shape {sig.shape}")
    elif sig.ndim > 1 or (sig.ndim == 1 and sig.size != n):
        raise ValueError(f"{func}: sigma must be a scalar or hold one value per sample ({n}), "
                         f"got shape {sig.shape}")
    check_positive(sig, "sigma", func)
    return sig


def check_counts(y: FloatArray, name: str, func: str) -> None:
    """Photon counts under Poisson noise: every value >= 0 (already finite)."""
    check_nonnegative(y, name, func, what="counts under noise='poisson'")


def check_interval(t: FloatArray, func: str) -> None:
    """Sample times (already finite, any order) that are not all equal."""
    if not np.ptp(t) > 0:
        raise ValueError(f"{func}: t must span an interval, got {t.size} equal times")
    check_time_scale(t, "t", func)


def check_sample_count(n: int, need: int, func: str, what: str = "") -> None:
    """At least ``need`` samples for the model; ``what`` (" for 2 components", ...) says why."""
    if n < need:
        raise ValueError(f"{func}: too few samples: {n} given, {need} needed{what}")


def bin_width(t: FloatArray, func: str, why: str = "with an IRF") -> float:
    """The width of histogram bins given by their uniform, ascending centres ``t``."""
    return uniform_step(t, "t", func, f"the uniform, ascending bin centres of the histogram {why}")


def check_per_bin(arr: FloatArray, n: int, name: str, func: str, *, stack: bool = False) -> None:
    """One value per bin of t on the last axis (several curves' worth only with ``stack``)."""
    if arr.shape[-1] != n or (arr.ndim > 1 and not stack):
        raise ValueError(f"{func}: {name} must hold one value per bin of t ({n}), got shape "
                         f"{arr.shape}")
