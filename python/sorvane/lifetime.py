"""Lifetime data as instruments record them.

Photon-counting histograms (TCSPC, lifetime imaging) are the decay convolved with the
instrument response (IRF), excited by a train of pulses. Here: the preparation of a measured
IRF shared by every fit through it (``fit_exponentials(..., irf=)``, ``fit_exponentials_batch``,
:func:`fit_stretched`), the stretched exponential A·exp(−(t/τ)^β) and its result
:class:`StretchedFit`, phasor coordinates (:func:`phasor`), and the reconvolved columns
themselves (:func:`reconvolve`), for simulating histograms.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, cast, overload

import numpy as np
import numpy.typing as npt

from . import _format, _native
from . import _validate as v
from . import _fix, _warnings
from ._results import Result
from ._types import ArrayLike, FloatArray, IrfBackground, IrfShift, Noise
from .intervals import HasIntervals, keep_options

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["StretchedFit", "fit_stretched", "phasor", "reconvolve"]

Array = npt.NDArray[np.float64]


class Response:
    """A checked instrument setting: the IRF (background removed, unit sum) on the bins of
    ``t``, the pulse period (0: one pulse) and the IRF shift (fitted, or fixed in units of t)."""

    def __init__(self, irf: Array | None, period: float, fit_shift: bool, shift: float,
                 bin_width: float, notes: tuple[_warnings.Warning, ...] = ()) -> None:
        self.irf = irf
        self.period = period
        self.fit_shift = fit_shift
        self.shift = shift
        self.bin_width = bin_width
        self.notes = notes  # what the IRF's preparation found that may spoil a fit

    def annotate(self, result: Result) -> None:
        """Adds the IRF's remarks to a result's warnings and, for a single fit, its message."""
        if not self.notes:
            return
        have = {w.code for w in result.warnings}
        result.warnings = (*result.warnings, *(w for w in self.notes if w.code not in have))
        if isinstance(getattr(result, "message", None), str):
            result.message = "; ".join([result.message, *(w.text for w in self.notes)])

    def options(self, fit: _native.ExpFitOptions, *,
                 with_irf: bool = True) -> _native.ReconvolutionOptions:
        """The options of a fit through this setting (a batch passes its IRFs beside them)."""
        out = _native.ReconvolutionOptions(fit=fit, period=self.period,
                                           fit_shift=self.fit_shift, shift=self.shift)
        if with_irf and self.irf is not None:
            out.irf = self.irf
        return out


# -- the IRF's floor -------------------------------------------------------------------------

# A measured IRF sits on a floor of dark counts. Left in, the floor is a flat response that
# lasts the whole window and the model convolves every decay with it; subtracted but kept, its
# counting noise (±√floor a bin over thousands of bins) becomes a response of random sign that
# can make the model negative. So the floor is estimated, taken off the IRF's support, and the
# bins outside the support are set to zero: there the IRF is its estimate, exactly.

_GAP = 4             # below-floor bins in a row that end the IRF's tail
_GUARD = 8           # bins beside the support left out of the floor's estimate
_MIN_FLOOR_BINS = 8  # fewer bins outside the support: no floor can be estimated


class IrfFloor:
    """The floor under IRFs (rows of a 2-D array): level and spread per bin, the support, and
    how many bins the estimate used."""

    def __init__(self, level: Array, spread: Array, support: npt.NDArray[np.bool_],
                 used: npt.NDArray[Any], lo: npt.NDArray[Any], hi: npt.NDArray[Any],
                 peak: npt.NDArray[Any], order: npt.NDArray[Any] | None,
                 flat: npt.NDArray[np.bool_]) -> None:
        self.order = order  # circular: the bins with the peak in the middle
        self.flat = flat    # the bins clear of the peak look like a constant floor
        self.level = level
        self.spread = spread
        self.support = support
        self.used = used
        self.lo = lo
        self.hi = hi
        self.peak = peak


def estimate_floor(irf: Array, *, circular: bool = False, level: Array | None = None) -> IrfFloor:
    """The constant floor under each row of ``irf`` (M, N) and the IRF's support above it.

    The support is the run of bins around the peak that stand more than 3 standard deviations
    of the floor above it (√floor for counts): from the peak back to its first bin and on to
    its last, where the tail may cross the threshold for up to _GAP - 1 bins at a time. Its ends
    are then bins above the floor: a bin at the floor kept before the rise would, once the
    floor is subtracted, be a negative response ahead of the pulse, a negative model where
    there are counts. The floor bins are the rest, less _GUARD bins beside the support and
    less outliers beyond 6 standard deviations, and the floor is their mean. Support and floor
    are found together, from all bins, until the floor bins stop changing.

    Why the mean and not the median: for counts with a mean below a few the median is an
    integer (Poisson(0.65) has median 0) and its bias is up to half a count, the whole floor.
    The mean of the floor bins is unbiased; what the outlier cut removes is the upper tail, and
    at 6 standard deviations that is below 0.4 % of the floor for means from 0.3 up (a
    3-deviation cut takes 23 % off a floor of 0.3 counts, a 5-deviation one up to 4 %: counts
    are integers, so the cut falls between them). The standard deviation is measured, not
    taken as √mean, so an IRF scaled from counts or without noise is read as well.

    ``circular`` reads the window as one period (the IRF may wrap from its end to its start);
    ``level`` fixes the floor (its spread is still measured).
    """
    m, n = irf.shape
    idx = np.arange(n)
    peak = np.argmax(irf, axis=1)
    if circular:
        # Work with the peak in the middle, so the support may cross the window's ends.
        order = (idx[None, :] + peak[:, None] - n // 2) % n
        x = np.take_along_axis(irf, order, axis=1)
        p = np.full(m, n // 2)
    else:
        x, p, order = irf, peak, None
    height = x[np.arange(m), p]
    fixed = None if level is None else np.broadcast_to(np.asarray(level, dtype=np.float64), (m,))

    def step(rows: npt.NDArray[np.intp], bins: npt.NDArray[np.bool_]) -> tuple[Any, ...]:
        """Floor and spread from the floor bins given, then the support and floor bins they
        give (for the IRFs ``rows``)."""
        xr, pr = x[rows], p[rows]
        used = bins.sum(axis=1)
        if fixed is None:
            b = np.where(used > 0, (xr * bins).sum(axis=1) / np.maximum(used, 1), 0.0)
        else:
            b = fixed[rows]
        dev = np.where(bins, xr - b[:, None], 0.0)
        s = np.sqrt((dev * dev).sum(axis=1) / np.maximum(used - 1, 1))
        # A noise-free IRF has no spread: its support ends where it falls below 1e-9 of the peak.
        least = 1e-9 * np.abs(height[rows] - b)
        above = xr - b[:, None] > np.maximum(3.0 * s, least)[:, None]
        above[np.arange(rows.size), pr] = True
        below = ~above
        lo = np.max(np.where(below & (idx < pr[:, None]), idx, -1), axis=1) + 1
        # The tail ends before the first _GAP bins in a row below the threshold.
        run = below.copy()
        for k in range(1, _GAP):
            run[:, :n - k] &= below[:, k:]
            run[:, n - k:] = False
        hi = np.min(np.where(run & (idx > pr[:, None]), idx, n), axis=1) - 1
        hi = np.max(np.where(above & (idx <= hi[:, None]), idx, 0), axis=1)
        guard = (idx >= lo[:, None] - _GUARD) & (idx <= hi[:, None] + _GUARD)
        new = ~guard & (np.abs(xr - b[:, None]) <= 6.0 * s[:, None])
        return b, s, lo, hi, new

    floor_bins = np.ones_like(x, dtype=bool)
    b, s, lo, hi = np.zeros(m), np.zeros(m), p.copy(), p.copy()
    active = np.arange(m)
    # Each IRF until its floor bins stop changing (a few rounds; a bin that keeps flipping
    # in and out stops it at the cap).
    for _ in range(30):
        b[active], s[active], lo[active], hi[active], new = step(active, floor_bins[active])
        moved = np.any(new != floor_bins[active], axis=1)
        floor_bins[active] = new
        active = active[moved]
        if active.size == 0:
            break
    support = (idx >= lo[:, None]) & (idx <= hi[:, None])
    used = floor_bins.sum(axis=1)
    # A floor is flat: the means of four consecutive groups of its bins may not differ by more
    # than 5 standard errors and a quarter of the floor (a wide IRF's flanks are no floor).
    rank = np.cumsum(floor_bins, axis=1) - 1
    group = np.where(floor_bins, 4 * rank // np.maximum(used, 1)[:, None], -1)
    means = np.stack([np.sum(np.where(group == g, x, 0.0), axis=1)
                      / np.maximum(np.sum(group == g, axis=1), 1) for g in range(4)], axis=1)
    jump = np.ptp(means, axis=1)
    flat = ~((jump > 5.0 * s * np.sqrt(8.0 / np.maximum(used, 1)))
             & (jump > 0.25 * np.abs(b)) & (jump > 1e-6 * np.abs(height)))
    if circular:
        back = np.empty_like(support)
        np.put_along_axis(back, order, support, axis=1)
        support = back
    return IrfFloor(b, s, support, used, lo, hi, peak, order, flat)


def _background_mode(background: Any, func: str) -> str | float | None:
    """irf_background read: None (the IRF as given), "auto" or a level to subtract."""
    if background is None:
        return None
    if isinstance(background, str):
        if background == "none":
            return None
        if background != "auto":
            raise ValueError(f"{func}: irf_background must be 'auto', None or a number, "
                             f"got {background!r}")
        return "auto"
    return v.real_scalar(background, "irf_background", func)


def _prepare_irf(irf: Array, background: Any, func: str,
                 circular: bool) -> tuple[Array, tuple[_warnings.Warning, ...]]:
    """The IRF (last axis the bins) with its floor handled as ``irf_background`` says, and the
    remarks on it: what may make a fit through it fail."""
    mode = _background_mode(background, func)
    rows = np.ascontiguousarray(irf.reshape(-1, irf.shape[-1]))
    given = None if mode is None or mode == "auto" else np.full(rows.shape[0], float(mode))
    floor = estimate_floor(rows, circular=circular, level=given)
    # Inside the support the floor is subtracted and nothing clipped: clipping bins of mean ≈ 0
    # at zero would put back about half their spread.
    net = np.where(floor.support, rows - floor.level[:, None], 0.0)
    unknown = (floor.used < _MIN_FLOOR_BINS) | ~floor.flat
    if mode == "auto":
        out = np.where(unknown[:, None], rows, net)
    else:
        out = rows if mode is None else net
        unknown[:] = False
    notes = _irf_notes(rows, net, floor, mode, unknown, circular)
    return np.asarray(out.reshape(irf.shape), dtype=np.float64), notes


def _irf_notes(raw: Array, net: Array, floor: IrfFloor, mode: str | float | None,
               unknown: npt.NDArray[np.bool_], circular: bool) -> tuple[_warnings.Warning, ...]:
    """The IRF's remarks, one per kind; with several IRFs, how many of them gave it. ``net`` is
    the IRF less its estimated floor, whether or not the fit uses it so."""
    m, n = raw.shape
    rows = np.arange(m)
    total = net.sum(axis=1)
    height = net[rows, floor.peak]
    width = floor.hi - floor.lo + 1
    subtracted = mode is not None
    found: list[tuple[str, npt.NDArray[np.bool_], list[str]]] = []

    def note(code: str, where: Any, text: Callable[[int], str]) -> None:
        where = np.asarray(where, dtype=bool)
        if where.any():
            found.append((code, where, [text(int(np.argmax(where)))]))

    note("irf-background-unknown", unknown,
         lambda i: "no floor could be estimated under the IRF (too few bins clear of its peak, "
                   "or they are not flat): it is used as given; pass irf_background= the "
                   "floor per bin")
    significant = (floor.level > 3.0 * floor.spread / np.sqrt(np.maximum(floor.used, 1))) \
        & (floor.level * n > 1e-3 * np.abs(raw.sum(axis=1))) & (floor.used >= _MIN_FLOOR_BINS) \
        & floor.flat
    note("irf-floor-kept", significant & (not subtracted),
         lambda i: f"the IRF stands on a floor of about {floor.level[i]:.3g} a bin, kept as "
                   "part of the response (irf_background=None): irf_background='auto' removes it")
    if not circular:
        outside = (floor.peak == 0) | (floor.peak == n - 1)
        note("irf-peak-outside", outside,
             lambda i: "the IRF's maximum is in the window's "
                       f"{'first' if floor.peak[i] == 0 else 'last'} bin: its peak lies outside "
                       "the window")
        edge = 1e-3 * np.abs(height)
        start = (floor.lo == 0) & (np.abs(net[:, 0]) > edge)
        end = (floor.hi == n - 1) & (np.abs(net[:, -1]) > edge)
        note("irf-truncated", (start | end) & ~outside,
             lambda i: f"the IRF is cut off at the {'start' if start[i] else 'end'} of the "
                       "window: the part outside is missing from the model")
    # Counts are whole numbers; a unit impulse or a 0/1 mask is a shape, not one count.
    counts = np.all(raw == np.round(raw), axis=1) & np.all(raw >= 0, axis=1) \
        & (raw.max(axis=1) >= 2)
    note("irf-few-counts", counts & (total < 100),
         lambda i: f"the IRF holds only {total[i]:.0f} counts above its floor: its shape is "
                   "mostly noise; record at least some thousands")
    large = ~unknown & ((floor.level * width > total) | (height < 5.0 * floor.spread))
    if mode is None:
        large[:] = False
    note("irf-floor-large", large,
         lambda i: f"the IRF's floor ({floor.level[i]:.3g} a bin) holds more counts under its "
                   "peak than the peak itself, or hides it: record the IRF longer or with "
                   "less background")
    # The central 99 % of the IRF's content.
    shape = np.where(unknown[:, None], raw, net)
    view = shape if floor.order is None else np.take_along_axis(shape, floor.order, axis=1)
    cum = np.cumsum(np.maximum(view, 0.0), axis=1)
    whole = np.maximum(cum[:, -1:], 1e-300)
    spread = np.argmax(cum >= 0.995 * whole, axis=1) - np.argmax(cum > 0.005 * whole, axis=1) + 1
    note("irf-wide", spread > n // 2,
         lambda i: f"99 % of the IRF spreads over {spread[i]} of the window's {n} bins: "
                   "is it the instrument's response?")
    out = []
    for code, where, text in found:
        k = int(where.sum())
        out.append(_warnings.Warning(code, text[0] if m == 1 else f"{k} of {m} IRFs: {text[0]}"))
    return tuple(out)


def prepare_response(t: Array, irf: Any, irf_shift: Any, period: Any, irf_background: Any,
                     func: str, *, stack: bool = False) -> Response | None:
    """The IRF options of a fit, checked: None when neither an IRF nor a period is given.

    ``stack`` allows one IRF per curve (shape (..., N)) as well as one for all (N,).
    ``irf_background`` is "auto" (the floor estimated), a number (that floor), or None / "none"
    (the IRF as given); see :func:`estimate_floor`.
    """
    per = 0.0
    if period is not None:
        per = v.real_scalar(period, "period", func, lo=0.0, lo_open=True)
    if irf is None:
        if not (isinstance(irf_shift, str) and irf_shift == "fit"):
            raise ValueError(f"{func}: irf_shift applies to fits with an irf")
        if _background_mode(irf_background, func) not in (None, "auto"):
            raise ValueError(f"{func}: irf_background applies to fits with an irf")
        if per == 0.0:
            return None
        if np.any(t < 0) or np.max(t) > per * (1 + 1e-9):
            raise ValueError(f"{func}: with a period and no irf, t is the time since the pulse "
                             f"and must lie in [0, period], got {float(np.min(t))!r} to "
                             f"{float(np.max(t))!r}")
        return Response(None, per, False, 0.0, 0.0)
    width = v.bin_width(t, func)
    arr = v.as_real_array(irf, "irf", func, min_ndim=1)
    v.check_per_bin(arr, t.size, "irf", func, stack=stack)
    span = width * t.size
    if per and per < span * (1 - 1e-6):
        raise ValueError(f"{func}: period must be at least the span of the bins "
                         f"({t.size} × {width:g} = {span:g}), got {per!r}")
    # A window of one period: the IRF may run over its end into its start.
    circular = bool(per) and per < span + 0.5 * width
    arr, notes = _prepare_irf(arr, irf_background, func, circular)
    total = arr.sum(axis=-1, keepdims=True)
    if np.any(~(total > 0)):
        raise ValueError(f"{func}: irf must have a positive sum"
                         + ("" if _background_mode(irf_background, func) is None
                            else " after its floor is subtracted"))
    arr = np.ascontiguousarray(arr / total)
    limit = width * max(2, t.size // 4)
    if isinstance(irf_shift, str):
        if irf_shift != "fit":
            raise ValueError(f"{func}: irf_shift must be 'fit' or a number, got {irf_shift!r}")
        return Response(arr, per, True, 0.0, width, notes)
    shift = v.real_scalar(irf_shift, "irf_shift", func, lo=-limit, hi=limit)
    return Response(arr, per, False, shift, width, notes)


# -- phasors ---------------------------------------------------------------------------------

def phasor(t: ArrayLike, counts: ArrayLike, *, frequency: float | None = None,
           harmonic: int | Sequence[int] = 1, irf: ArrayLike | None = None,
           reference: ArrayLike | None = None, reference_lifetime: float | None = None,
           ) -> tuple[float, float] | tuple[FloatArray, FloatArray]:
    """Phasor coordinates (g, s) of decay histograms.

    The normalised Fourier transform of each curve (its Laplace transform F(s) = ∫ y·e^(−st) dt
    at s = −iω, over F(0)) at ω = 2π·harmonic·``frequency``: g = Σ y·cos(ωt)/Σ y, s = Σ y·sin(ωt)/Σ y. ``counts`` has the bins on its last
    axis (one curve, or a stack such as an image: the result then has the stack's shape, a map).
    ``t`` are the uniform, ascending bin centres; ``frequency`` defaults to one period per
    span of the bins (the laser period when the histogram covers one). With ``irf`` (one
    for all curves, or one per curve) each phasor is divided by the IRF's own, which removes
    the instrument: a single exponential then lies on the universal semicircle
    g = 1/(1 + ω²τ²), s = ωτ/(1 + ω²τ²). Instead of the IRF, ``reference`` (the histogram of
    a sample of known single ``reference_lifetime``, recorded like the others) calibrates by
    turning and scaling every phasor so that the reference lands on the semicircle at its
    lifetime. ``harmonic`` may be a list: g and s then gain a leading axis, one entry per
    harmonic. A curve with no counts gives NaN. Returns floats for one curve and one
    harmonic, arrays otherwise (the return type says either: narrow it with isinstance). The
    mean intensity that phasor maps are usually shown with is ``counts.mean(axis=-1)``.
    """
    func = "phasor"
    tv = v.as_real_array(t, "t", func, ndim=1, min_size=2)
    y = v.as_real_array(counts, "counts", func, min_ndim=1)
    v.check_same_length(func, t=tv, counts=y)
    width = v.bin_width(tv, func, why="for a phasor")
    many = not isinstance(harmonic, (int, np.integer)) or isinstance(harmonic, bool)
    if many:
        if isinstance(harmonic, (str, bytes)) or not isinstance(harmonic, (Sequence, np.ndarray)):
            raise TypeError(f"{func}: harmonic must be an integer or a list of integers")
        if len(harmonic) == 0:
            raise ValueError(f"{func}: harmonic must hold at least one harmonic")
        harmonics = [v.int_scalar(h, "harmonic", func, lo=1) for h in harmonic]
    else:
        harmonics = [v.int_scalar(harmonic, "harmonic", func, lo=1)]
    f = 1.0 / (width * tv.size) if frequency is None else \
        v.real_scalar(frequency, "frequency", func, lo=0.0, lo_open=True)
    if (reference is None) != (reference_lifetime is None):
        raise ValueError(f"{func}: reference and reference_lifetime go together")
    if reference is not None and irf is not None:
        raise ValueError(f"{func}: calibrate by irf or by reference, not both")
    ref = None
    tau_ref = 0.0
    if reference is not None:
        ref = v.as_real_array(reference, "reference", func, ndim=1)
        v.check_per_bin(ref, tv.size, "reference", func)
        tau_ref = v.real_scalar(reference_lifetime, "reference_lifetime", func, lo=0.0)
    ir = None
    if irf is not None:
        ir = v.as_real_array(irf, "irf", func, min_ndim=1)
        v.check_per_bin(ir, tv.size, "irf", func, stack=True)
        try:
            np.broadcast_shapes(ir.shape[:-1], y.shape[:-1])
        except ValueError:
            raise ValueError(f"{func}: irf of shape {ir.shape} does not broadcast against "
                             f"counts of shape {y.shape}") from None

    def transform(values: Array, omega: float) -> Any:
        total = values.sum(axis=-1)
        with np.errstate(invalid="ignore", divide="ignore"):
            return (values @ np.exp(1j * omega * tv)) / np.where(total != 0, total, np.nan)

    gs, ss = [], []
    for h in harmonics:
        omega = 2.0 * math.pi * f * h
        p = transform(y, omega)
        if ir is not None:
            q = transform(ir, omega)
            if np.any(np.abs(q) == 0):
                raise ValueError(f"{func}: the IRF's phasor at this frequency is zero")
            p = p / q
        if ref is not None:
            q = transform(ref, omega)
            if not np.isfinite(q) or abs(q) == 0:
                raise ValueError(f"{func}: the reference has no phasor at this frequency "
                                 "(no counts?)")
            # The reference's true place on the semicircle over where it was measured.
            p = p * (1.0 / (1.0 - 1j * omega * tau_ref)) / q
        gs.append(np.real(p))
        ss.append(np.imag(p))
    if not many:
        g, s = gs[0], ss[0]
        if np.ndim(g) == 0:
            return float(g), float(s)
        return np.asarray(g, dtype=np.float64), np.asarray(s, dtype=np.float64)
    return np.asarray(gs, dtype=np.float64), np.asarray(ss, dtype=np.float64)


def phasor_lifetimes(g: ArrayLike, s: ArrayLike, frequency: float, *,
                     harmonic: int = 1) -> tuple[FloatArray, FloatArray]:
    """Apparent lifetimes of calibrated phasors: the phase lifetime τ_φ = s/(ωg) and the
    modulation lifetime τ_m = √(1/(g² + s²) − 1)/ω, ω = 2π·harmonic·``frequency`` (t's units
    are those of 1/frequency). Both equal τ on the semicircle; for mixtures τ_φ < τ_m. A
    phasor outside the unit circle has no modulation lifetime (NaN); NaN stays NaN."""
    func = "phasor_lifetimes"
    gv = v.as_real_array(g, "g", func, finite=False)
    sv = v.as_real_array(s, "s", func, finite=False)
    try:
        gv, sv = np.broadcast_arrays(gv, sv)
    except ValueError:
        raise ValueError(f"{func}: g of shape {gv.shape} and s of shape {sv.shape} do not "
                         "broadcast") from None
    f = v.real_scalar(frequency, "frequency", func, lo=0.0, lo_open=True)
    h = v.int_scalar(harmonic, "harmonic", func, lo=1)
    omega = 2.0 * math.pi * f * h
    with np.errstate(invalid="ignore", divide="ignore"):
        tau_phi = sv / (omega * gv)
        m2 = gv * gv + sv * sv
        tau_m = np.sqrt(np.where(m2 > 0, 1.0 / m2 - 1.0, np.nan)) / omega
    return np.asarray(tau_phi, dtype=np.float64), np.asarray(tau_m, dtype=np.float64)


def plot_phasor(g: ArrayLike, s: ArrayLike, *, frequency: float | None = None,
                harmonic: int = 1, ticks: Sequence[float] | None = None,
                intensity: ArrayLike | None = None, threshold: float = 0.0,
                ax: Axes | None = None) -> Axes:
    """The phasors on the universal semicircle: a scatter of up to 1,000 points, a 2-D
    histogram (log colour scale) of more, such as an image's map. With ``frequency`` the
    semicircle carries lifetime ticks (``ticks``, in t's units; by default 1-2-5 steps over
    the decades the phasors span). ``intensity`` (the same shape as g) with ``threshold``
    leaves out dim pixels. Returns the Axes."""
    from .plotting import pyplot

    func = "plot_phasor"
    gv = v.as_real_array(g, "g", func, finite=False).reshape(-1)
    sv = v.as_real_array(s, "s", func, finite=False).reshape(-1)
    if gv.shape != sv.shape:
        raise ValueError(f"{func}: g and s must have the same size, got {gv.size} and {sv.size}")
    keep = np.isfinite(gv) & np.isfinite(sv)
    if intensity is not None:
        iv = v.as_real_array(intensity, "intensity", func, finite=False).reshape(-1)
        if iv.shape != gv.shape:
            raise ValueError(f"{func}: intensity must have the size of g, got {iv.size}")
        keep &= iv > v.real_scalar(threshold, "threshold", func)
    if ax is None:
        _, ax = pyplot().subplots(figsize=(5.5, 3.6))
    phi = np.linspace(0.0, math.pi, 361)
    ax.plot(0.5 + 0.5 * np.cos(phi), 0.5 * np.sin(phi), color="0.3", lw=1.0)
    gk, sk = gv[keep], sv[keep]
    if gk.size > 1000:
        from matplotlib.colors import LogNorm

        ax.hist2d(gk, sk, bins=200, range=[[-0.05, 1.05], [-0.02, 0.62]], cmap="viridis",
                  norm=LogNorm(), cmin=1)
    elif gk.size:
        ax.scatter(gk, sk, s=12, color="C0", zorder=3)
    if frequency is not None:
        f = v.real_scalar(frequency, "frequency", func, lo=0.0, lo_open=True)
        omega = 2.0 * math.pi * f * v.int_scalar(harmonic, "harmonic", func, lo=1)
        if ticks is None:
            lo, hi = 0.05 / omega, 20.0 / omega
            ticks = [m * 10.0 ** e for e in range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1)
                     for m in (1, 2, 5) if lo <= m * 10.0 ** e <= hi]
        for tau in ticks:
            wt = omega * float(tau)
            gt, st = 1 / (1 + wt * wt), wt / (1 + wt * wt)
            # A short tick pointing out of the circle, at the lifetime's place on it.
            dx, dy = gt - 0.5, st
            norm = math.hypot(dx, dy) or 1.0
            ax.plot([gt, gt + 0.03 * dx / norm], [st, st + 0.03 * dy / norm], color="0.3", lw=1.0)
            ax.annotate(f"{float(tau):g}", (gt + 0.05 * dx / norm, st + 0.05 * dy / norm),
                        ha="center", va="center", fontsize="x-small")
    ax.set_xlim(-0.05, 1.05)
    ax.set_ylim(-0.02, 0.65)
    ax.set_aspect("equal")
    ax.set_xlabel("g")
    ax.set_ylabel("s")
    ax.set_title("phasors" + (f" ({int(keep.sum())} of {gv.size})" if gv.size > 1 else ""))
    return ax


# -- reconvolved columns ---------------------------------------------------------------------

def reconvolve(t: ArrayLike, irf: ArrayLike, decay_times: ArrayLike, *,
               amplitudes: ArrayLike | None = None, irf_shift: float = 0.0,
               period: float | None = None) -> Array:
    """The decay Σ_k A_k·(IRF ⊛ e^(−t/τ_k)) on the histogram's bins, as the fits model it.

    ``t`` are the uniform ascending bin centres, ``irf`` one value per bin (normalised here to
    unit sum, so A_k is the height a term would have right after an instantaneous pulse),
    ``irf_shift`` moves the IRF (units of t, positive later) and ``period`` makes the model
    periodic. Without ``amplitudes`` the unit columns come back, shape (N, K). The IRF is used
    exactly as given: no floor is estimated or removed (the fits' ``irf_background="auto"``
    does that), so a floor in it is part of the response.
    """
    func = "reconvolve"
    tv = v.as_real_array(t, "t", func, ndim=1)
    response = prepare_response(tv, irf, irf_shift, period, None, func)
    assert response is not None and response.irf is not None
    taus = v.as_real_array(decay_times, "decay_times", func, ndim=1, min_size=1)
    v.check_positive(taus, "decay_times", func)
    cols = np.asarray(_native.reconvolve(response.irf, response.bin_width, response.period,
                                         response.shift, 1.0 / taus))
    if amplitudes is None:
        return cols
    amps = v.as_real_array(amplitudes, "amplitudes", func, ndim=1)
    v.check_same_length(func, decay_times=taus, amplitudes=amps)
    return np.asarray(cols @ amps, dtype=np.float64)


# -- plotting through the instrument ----------------------------------------------------------

def plot_histogram_fit(t: Array, y: Array, model: Array, irf: Array | None,
                       parts: list[tuple[str, Array]], *, ax: Any = None, residuals: bool = True,
                       scale: Array | None = None, title: str = "") -> Axes:
    """Counts, model and IRF on a log count axis, with (weighted) residuals below."""
    from .plotting import data_and_residual_axes

    ax, rax = data_and_residual_axes(ax, residuals)
    ax.plot(t, y, ".", ms=3, color="0.45", label="data")
    ax.plot(t, model, "-", color="C3", lw=1.4, label="fit")
    for name, values in parts:
        ax.plot(t, values, "--", lw=1.0, label=name)
    positive = y[y > 0]
    floor = max(0.5, float(positive.min()) * 0.5) if positive.size else 0.5
    if irf is not None:
        scaled = irf * (float(np.max(y)) / float(np.max(irf)))
        ax.plot(t, np.where(scaled > floor, scaled, np.nan), "-", color="0.2", lw=0.8,
                alpha=0.6, label="IRF (scaled)")
    ax.set_yscale("log")
    ax.set_ylim(bottom=floor)
    ax.set_ylabel("counts")
    if title:
        ax.set_title(title)
    ax.legend(loc="best", fontsize="small")
    if rax is not None:
        res = y - model
        if scale is not None:
            res = res / scale
            rax.set_ylabel("residual / σ")
        else:
            rax.set_ylabel("residual")
        rax.axhline(0.0, color="0.3", lw=0.8)
        rax.plot(t, res, ".", ms=3, color="C0")
        rax.set_xlabel("t")
    else:
        ax.set_xlabel("t")
    return cast("Axes", ax)


def interpolate_bins(t_fit: Array, model: Array, t: ArrayLike,
                     owner: str) -> float | FloatArray:
    """The model of a fit on bins at times t: linear between bin centres, NaN outside."""
    tv = v.as_real_array(t, "t", owner, finite=False)
    out = np.interp(tv.reshape(-1), t_fit, model, left=np.nan, right=np.nan)
    return float(out[0]) if tv.ndim == 0 else out.reshape(tv.shape)


# -- stretched exponentials -------------------------------------------------------------------

class StretchedFit(HasIntervals, Result):
    """A fit of y(t) = A·exp(−(t/τ)^β) [+ offset], 0 < β ≤ 1, possibly through an IRF.

    ``mean_decay_time`` is τ/β·Γ(1/β), the mean of the decay's distribution of times. With an
    IRF, ``irf_shift`` is the fitted (or given) shift of the IRF in units of t.
    """

    _fields = (
        "amplitude", "amplitude_stderr", "decay_time", "decay_time_stderr", "beta",
        "beta_stderr", "mean_decay_time", "mean_decay_time_stderr", "offset", "offset_stderr",
        "irf_shift", "irf_shift_stderr", "covariance", "correlation", "parameter_names",
        "chisqr", "redchi", "aic", "aicc", "bic", "log_likelihood", "dof", "residuals", "nfev",
        "noise", "has_offset", "t", "y", "sigma", "irf", "period", "fixed")
    _title: ClassVar[str] = "Stretched exponential fit"
    _state_version: ClassVar[int] = 2

    amplitude: float
    amplitude_stderr: float
    decay_time: float
    decay_time_stderr: float
    beta: float
    beta_stderr: float
    mean_decay_time: float
    mean_decay_time_stderr: float
    offset: float
    offset_stderr: float
    irf_shift: float
    irf_shift_stderr: float
    covariance: Array
    correlation: Array
    parameter_names: list[str]
    chisqr: float
    redchi: float
    aic: float
    aicc: float
    bic: float
    log_likelihood: float
    dof: int
    residuals: Array
    nfev: int
    noise: str
    has_offset: bool
    t: Array
    y: Array
    sigma: Array | None
    irf: Array | None
    period: float | None
    fixed: npt.NDArray[np.bool_]

    def _upgrade_state(self, state: dict[str, Any]) -> dict[str, Any]:
        if state.get("version") == 1:
            return _fix.with_flags(state, 2)
        return super()._upgrade_state(state)

    def _mark(self, name: str) -> str:
        return " (fixed)" if any(_fix.held(self.parameter_names, self.fixed, name)) else ""

    @overload
    def predict(self, t: float) -> float: ...
    @overload
    def predict(self, t: ArrayLike) -> FloatArray: ...
    def predict(self, t: ArrayLike) -> float | FloatArray:
        """The fitted model at ``t`` (a scalar gives a float). Through an IRF the model exists
        on the histogram's bins: between bin centres it is interpolated linearly, outside NaN."""
        if self.irf is not None:
            return interpolate_bins(self.t, self.y - self.residuals, t, "StretchedFit.predict")
        tv = v.as_real_array(t, "t", "StretchedFit.predict", finite=False)
        x = np.maximum(tv, 0.0) / self.decay_time
        out = np.exp(-(x ** self.beta))
        if self.period:
            # Earlier pulses, summed until they add nothing at double precision.
            m = np.arange(1, 4096)
            shifted = (tv[..., None] + m * self.period) / self.decay_time
            out = out + np.sum(np.exp(-(shifted ** self.beta)), axis=-1)
        out = self.amplitude * out + self.offset
        return float(out) if np.ndim(out) == 0 else np.asarray(out)

    def _repr_fields(self) -> list[str]:
        return [f"decay_time={_format.number(self.decay_time, 4)}",
                f"beta={_format.number(self.beta, 4)}", f"redchi={_format.number(self.redchi, 4)}"]

    def _summary(self) -> list[tuple[str, str]]:
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("noise", self.noise + ("" if self.noise == "poisson" else
                                    (", sigma given" if self.sigma is not None else
                                     ", sigma unknown (errors scaled by reduced chi-square)"))),
            ("samples", str(self.t.size)),
            ("amplitude", _format.with_error(self.amplitude, self.amplitude_stderr)
             + self._mark("amplitude")),
            ("decay time", _format.with_error(self.decay_time, self.decay_time_stderr)
             + self._mark("decay_time")),
            ("beta", _format.with_error(self.beta, self.beta_stderr) + self._mark("beta")),
            ("mean decay time", _format.with_error(self.mean_decay_time, self.mean_decay_time_stderr)),
        ]
        if self.has_offset:
            rows.append(("offset", _format.with_error(self.offset, self.offset_stderr)
                         + self._mark("offset")))
        if self.irf is not None:
            rows.append(("IRF shift", _format.with_error(self.irf_shift, self.irf_shift_stderr)
                         + ("" if "irf_shift" in self.parameter_names else " (fixed)")))
        if self.period:
            rows.append(("pulse period", _format.number(self.period)))
        rows += [("chi-square", _format.number(self.chisqr)),
                 ("reduced chi-square", _format.number(self.redchi)),
                 ("AIC / AICc / BIC", " / ".join(_format.number(x) for x in (self.aic, self.aicc, self.bic))),
                 ("function evaluations", str(self.nfev))]
        return rows

    def _tables(self) -> list[_format.Table]:
        names = self.parameter_names
        rows = []
        for i in range(len(names)):
            for j in range(i + 1, len(names)):
                r = float(self.correlation[i, j])
                if math.isfinite(r) and abs(r) >= 0.5:
                    rows.append([f"{names[i]}, {names[j]}", _format.number(r, 3)])
        return [_format.Table("Correlations (|r| >= 0.5)", ["parameters", "r"], rows)]

    def _frame(self) -> dict[str, Any]:
        values = [self.amplitude, self.decay_time, self.beta, self.mean_decay_time]
        errors = [self.amplitude_stderr, self.decay_time_stderr, self.beta_stderr,
                  self.mean_decay_time_stderr]
        names = ["amplitude", "decay_time", "beta", "mean_decay_time"]
        if self.has_offset:
            names.append("offset")
            values.append(self.offset)
            errors.append(self.offset_stderr)
        if self.irf is not None:
            names.append("irf_shift")
            values.append(self.irf_shift)
            errors.append(self.irf_shift_stderr)
        return {"parameter": names, "value": np.array(values), "stderr": np.array(errors)}

    def plot(self, ax: Axes | None = None, *, residuals: bool = True) -> Axes:
        """Data and model with residuals below (weighted when the noise is known); through an
        IRF on a log count axis with the IRF drawn too. Returns the data Axes."""
        scale: Array | None = None
        if self.noise == "poisson":
            scale = np.sqrt(np.maximum(self.y - self.residuals, 1.0))
        elif self.sigma is not None:
            scale = np.broadcast_to(self.sigma, self.t.shape).astype(np.float64)
        title = f"stretched exponential, β = {_format.number(self.beta, 3)}"
        if self.irf is not None:
            return plot_histogram_fit(self.t, self.y, self.y - self.residuals, self.irf, [],
                                      ax=ax, residuals=residuals, scale=scale, title=title)
        from .plotting import plot_decay_fit

        return plot_decay_fit(self.t, self.y, self.predict, [], ax=ax, residuals=residuals,
                              title=title, sigma=scale)

    _interval_model: ClassVar[str] = "stretched"  # how confidence_intervals() refits


def fit_stretched(t: ArrayLike, y: ArrayLike, *, sigma: ArrayLike | None = None,
                  noise: Noise = "gaussian", offset: bool = False,
                  irf: ArrayLike | None = None, irf_shift: IrfShift = "fit",
                  period: float | None = None, irf_background: IrfBackground = "auto",
                  beta_min: float = 0.05, fix: Mapping[str, float] | None = None) -> StretchedFit:
    """Fit the stretched exponential y(t) = A·exp(−(t/τ)^β) [+ offset], β in [beta_min, 1].

    Without ``irf``, t is the time since the excitation (every t ≥ 0, any order). With ``irf``
    (one value per bin; t the uniform, ascending bin centres) the model is the IRF-convolved
    decay on the bins, computed by direct binned convolution; ``irf_shift="fit"`` fits the
    IRF's shift (units of t, positive later), a number fixes it; ``irf_background`` handles
    the IRF's floor as :func:`sorvane.fit_exponentials` does ("auto", a number, or None / "none"
    for the IRF as given). ``period`` adds the tails of
    earlier pulses that far apart (summed over up to 4096 periods). ``sigma`` and ``noise``
    mean what they mean for :func:`sorvane.fit_exponentials`. No starting guess is needed:
    the starts come from a one-term exponential fit. ``mean_decay_time`` is τ/β·Γ(1/β).
    ``fix`` holds parameters at given values, keyed by ``parameter_names``: "amplitude",
    "decay_time", "beta" (in (0, 1]), "offset" (adds a constant held there) and, with an IRF,
    "irf_shift"; fixed parameters have zero error and are flagged in ``fixed``.
    """
    func = "fit_stretched"
    tv = v.as_real_array(t, "t", func, ndim=1)
    yv = v.as_real_array(y, "y", func, ndim=1)
    v.check_same_length(func, t=tv, y=yv)
    noise = v.noise(noise, func)
    has_offset = v.bool_scalar(offset, "offset", func)
    bmin = v.real_scalar(beta_min, "beta_min", func, lo=0.0, hi=1.0, lo_open=True, hi_open=True)
    held = _fix.check(fix, ["amplitude", "decay_time", "beta", "offset"]
                      + (["irf_shift"] if irf is not None else []), func)
    if "offset" in held:
        has_offset = True
    if "decay_time" in held and not held["decay_time"] > 0:
        raise ValueError(f"{func}: fix['decay_time'] must be > 0, got {held['decay_time']!r}")
    if "beta" in held and not 0 < held["beta"] <= 1:
        raise ValueError(f"{func}: fix['beta'] must lie in (0, 1], got {held['beta']!r}")
    if "irf_shift" in held:
        if not (isinstance(irf_shift, str) and irf_shift == "fit"):
            raise ValueError(f"{func}: fix['irf_shift'] conflicts with irf_shift={irf_shift!r}; "
                             "give the shift in one of them")
        irf_shift = held["irf_shift"]
    poisson = noise == "poisson"
    sig = v.sigma(sigma, func, shape=tv.shape, poisson=poisson)
    if sig is not None:
        sig = np.ascontiguousarray(sig.reshape(-1))
    if poisson:
        v.check_counts(yv, "y", func)
    response = prepare_response(tv, irf, irf_shift, period, irf_background, func)
    if response is None and np.any(tv < 0):
        raise ValueError(f"{func}: t is the time since the excitation and must be >= 0, got "
                         f"{float(np.min(tv))!r}")
    fit_shift = response is not None and response.irf is not None and response.fit_shift
    v.check_sample_count(tv.size, 4 + int(has_offset) + int(fit_shift), func)
    v.check_interval(tv, func)
    options = _native.StretchedOptions(
        noise=_native.Noise[noise], offset=has_offset, beta_min=bmin, fit_shift=False,
        fixed_decay_time=held.get("decay_time", math.nan), fixed_beta=held.get("beta", math.nan),
        fixed_amplitude=held.get("amplitude", math.nan), fixed_offset=held.get("offset", math.nan))
    if sig is not None:
        options.sigma = sig
    if response is not None:
        options.period = response.period
        options.fit_shift = response.fit_shift
        options.shift = response.shift
        if response.irf is not None:
            options.irf = response.irf
    raw = _native.fit_stretched(tv, yv, options)
    names = ["amplitude", "decay_time", "beta"]
    if has_offset:
        names.append("offset")
    if raw.shift_fitted:
        names.append("irf_shift")
    through = response is not None and response.irf is not None
    checks, message = _warnings.fit_checks(
        taus=[raw.decay_time], t=tv, y=yv, noise=noise, sigma_given=sig is not None,
        has_offset=has_offset, period=response.period if response is not None else None,
        redchi=raw.redchi, dof=raw.dof, message=raw.message)
    result = StretchedFit(
        success=raw.success, message=message, warnings=checks,
        amplitude=raw.amplitude, amplitude_stderr=raw.amplitude_stderr,
        decay_time=raw.decay_time, decay_time_stderr=raw.decay_time_stderr,
        beta=raw.beta, beta_stderr=raw.beta_stderr,
        mean_decay_time=raw.mean_decay_time, mean_decay_time_stderr=raw.mean_decay_time_stderr,
        offset=raw.offset, offset_stderr=raw.offset_stderr,
        irf_shift=raw.irf_shift if through else math.nan,
        irf_shift_stderr=raw.irf_shift_stderr if through else math.nan,
        covariance=raw.covariance, correlation=raw.correlation,
        parameter_names=names, chisqr=raw.chisqr, redchi=raw.redchi,
        aic=raw.aic, aicc=raw.aicc, bic=raw.bic,
        log_likelihood=raw.log_likelihood, dof=raw.dof,
        residuals=yv - raw.model, nfev=raw.nfev, noise=noise, has_offset=has_offset,
        t=tv, y=yv, sigma=sig, irf=response.irf if through and response is not None else None,
        period=(response.period if response is not None else 0.0) or None,
        fixed=_fix.flags(names, set(held)))
    if response is not None:
        response.annotate(result)
    keep_options(result, beta_min=bmin)
    _warnings.emit(result.warnings)
    return result
