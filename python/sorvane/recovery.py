"""Fits of recovery curves, y(t) = Σ_k M_k·(1 − c·e^(−t/T1_k)) [+ offset], without a start."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, ClassVar, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt

from . import _format, _native
from . import _validate as v
from . import _fix, _warnings
from ._progress import progress_bar
from ._results import CurveStatus, Result, candidates_table, component_table, correlation_table
from ._types import ArrayLike, Auto, Criterion, FloatArray, Noise
from .fit import Candidates, candidates_of
from .intervals import HasIntervals, keep_options

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["RecoveryBatchFit", "RecoveryFit", "fit_recovery", "fit_recovery_batch"]

Array = npt.NDArray[np.float64]
RecoveryKind: TypeAlias = Literal["saturation", "inversion", "free"]

KINDS: tuple[str, ...] = ("saturation", "inversion", "free")
# The box of a fitted efficiency: below 1/2 a term hardly recovers (its T1 is not
# determined); above 2 lies beyond a perfect inversion, which an imperfect readout can show.
EFFICIENCY_BOUNDS = (0.5, 2.5)


class RecoveryFit(HasIntervals, Result):
    """A fit of y(t) = Σ_k M_k·(1 − c·e^(−t/T1_k)) [+ offset], components in ascending T1.

    ``efficiency`` is c: 1 for saturation recovery, 2 for inversion recovery, or the fitted
    inversion efficiency shared by every term (``kind="free"``, with ``efficiency_stderr``).
    ``equilibrium`` is the signal at t → ∞ (ΣM + offset); ``null_time`` the first zero
    crossing of the fitted curve (T1·ln c for one term; NaN when it does not cross zero).
    ``parameter_names`` label the rows of ``covariance``: amplitude1…, t1_1…, [efficiency],
    [offset]. With ``magnitude=True`` the ``flipped_samples`` earliest samples were taken as
    negative (the polarity restored before the null).
    """

    _fields = (
        "amplitudes", "amplitudes_stderr", "t1", "t1_stderr", "rates", "rates_stderr",
        "fractions", "fractions_stderr", "efficiency", "efficiency_stderr", "kind", "offset",
        "offset_stderr", "equilibrium", "equilibrium_stderr", "null_time", "null_time_stderr",
        "magnitude", "flipped_samples", "covariance", "correlation", "parameter_names", "rss",
        "chisqr", "redchi", "aic", "aicc", "bic", "log_likelihood", "n_components", "dof",
        "candidates", "residuals", "nfev", "noise", "criterion", "has_offset", "t", "y", "sigma",
        "fixed")
    _title: ClassVar[str] = "Recovery fit"
    _state_version: ClassVar[int] = 2

    amplitudes: Array
    amplitudes_stderr: Array
    t1: Array
    t1_stderr: Array
    rates: Array
    rates_stderr: Array
    fractions: Array
    fractions_stderr: Array
    efficiency: float
    efficiency_stderr: float
    kind: str
    offset: float
    offset_stderr: float
    equilibrium: float
    equilibrium_stderr: float
    null_time: float
    null_time_stderr: float
    magnitude: bool
    flipped_samples: int
    covariance: Array
    correlation: Array
    parameter_names: list[str]
    rss: float
    chisqr: float
    redchi: float
    aic: float
    aicc: float
    bic: float
    log_likelihood: float
    n_components: int
    dof: int
    candidates: Candidates
    residuals: Array
    nfev: int
    noise: str
    criterion: str
    has_offset: bool
    t: Array
    y: Array
    sigma: Array | None
    fixed: npt.NDArray[np.bool_]

    def _upgrade_state(self, state: dict[str, Any]) -> dict[str, Any]:
        if state.get("version") == 1:
            return _fix.with_flags(state, 2)
        return super()._upgrade_state(state)

    def _marks(self, prefix: str) -> list[str]:
        """" (fixed)" or "" for each parameter named ``prefix…``, in order."""
        return [" (fixed)" if f else "" for f in _fix.held(self.parameter_names, self.fixed, prefix)]

    @overload
    def predict(self, t: float) -> float: ...
    @overload
    def predict(self, t: ArrayLike) -> FloatArray: ...
    def predict(self, t: ArrayLike) -> float | FloatArray:
        """The fitted curve at ``t`` (a scalar gives a float); its magnitude for magnitude data."""
        tv = v.as_real_array(t, "t", "RecoveryFit.predict", finite=False)
        flat = tv.reshape(-1, 1)
        out = (self.amplitudes * (1.0 - self.efficiency * np.exp(-flat / self.t1))).sum(axis=1)
        out = out + self.offset
        if self.magnitude:
            out = np.abs(out)
        return float(out[0]) if tv.ndim == 0 else out.reshape(tv.shape)

    def _repr_fields(self) -> list[str]:
        t1 = ", ".join(_format.number(x, 4) for x in self.t1)
        out = [f"kind={self.kind!r}", f"n_components={self.n_components}", f"t1=[{t1}]"]
        if self.kind == "free":
            out.append(f"efficiency={_format.number(self.efficiency, 4)}")
        return out + [f"redchi={_format.number(self.redchi, 4)}"]

    def _summary(self) -> list[tuple[str, str]]:
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("kind", self.kind + (", magnitude data" if self.magnitude else "")),
            ("noise", self.noise + ("" if self.noise == "poisson" else
                                    ", sigma given (magnitudes)" if self.noise == "rician" else
                                    (", sigma given" if self.sigma is not None else
                                     ", sigma unknown (errors scaled by reduced chi-square)"))),
            ("samples", str(self.t.size)),
            ("components", str(self.n_components)),
            ("residual sum of squares", _format.number(self.rss)),
            ("chi-square", _format.number(self.chisqr)),
            ("reduced chi-square", _format.number(self.redchi)),
            ("AIC / AICc / BIC", " / ".join(_format.number(x) for x in (self.aic, self.aicc, self.bic))),
            ("chosen by", self.criterion if self.candidates["n_components"].size > 1 else "fixed"),
            ("function evaluations", str(self.nfev)),
            ("efficiency c", _format.with_error(self.efficiency, self.efficiency_stderr)
             + "".join(self._marks("efficiency"))
             if self.kind == "free" else f"{_format.number(self.efficiency)} (fixed)"),
        ]
        if self.has_offset:
            rows.append(("offset", _format.with_error(self.offset, self.offset_stderr)
                         + "".join(self._marks("offset"))))
        rows.append(("equilibrium signal", _format.with_error(self.equilibrium,
                                                              self.equilibrium_stderr)))
        if math.isfinite(self.null_time):
            rows.append(("null time", _format.with_error(self.null_time, self.null_time_stderr)))
        if self.magnitude:
            rows.append(("samples taken as negative", str(self.flipped_samples)))
        return rows

    def _tables(self) -> list[_format.Table]:
        comps = component_table("Components", [
            ("#", [str(i + 1) for i in range(self.n_components)]),
            ("amplitude", [_format.with_error(a, e) + f for a, e, f in
                           zip(self.amplitudes, self.amplitudes_stderr, self._marks("amplitude"))]),
            ("T1", [_format.with_error(a, e) + f for a, e, f in
                    zip(self.t1, self.t1_stderr, self._marks("t1_"))]),
            ("rate", [_format.with_error(a, e) for a, e in zip(self.rates, self.rates_stderr)]),
            ("fraction", [_format.with_error(a, e) for a, e in zip(self.fractions, self.fractions_stderr)]),
        ])
        cands = candidates_table(self.candidates, self.criterion, [("BIC", "bic")])
        corr = correlation_table(self.parameter_names, self.correlation)
        return [comps, cands, corr]

    def _frame(self) -> dict[str, Any]:
        return {"amplitude": self.amplitudes, "amplitude_stderr": self.amplitudes_stderr,
                "t1": self.t1, "t1_stderr": self.t1_stderr, "rate": self.rates,
                "rate_stderr": self.rates_stderr, "fraction": self.fractions,
                "fraction_stderr": self.fractions_stderr}

    def plot(self, ax: Axes | None = None, *, components: bool = True, residuals: bool = True) -> Axes:
        """Data, model and (with several terms) each component; residuals (by σ when given)
        in a panel below. Returns the data Axes."""
        from .plotting import plot_decay_fit

        parts: list[tuple[str, Array]] = []
        if components and self.n_components > 1:
            for i in range(self.n_components):
                parts.append((f"T1 = {_format.number(self.t1[i], 4)}", self.amplitudes[i] * (
                    1.0 - self.efficiency * np.exp(-self.t / self.t1[i]))))
        scale: Array | None = None
        if self.noise == "poisson":
            scale = np.sqrt(np.maximum(self.y - self.residuals, 1.0))
        elif self.sigma is not None:
            scale = np.broadcast_to(self.sigma, self.t.shape).astype(np.float64)
        return plot_decay_fit(self.t, self.y, self.predict, parts, ax=ax, residuals=residuals,
                              title=f"{self.kind} recovery, {self.n_components} component"
                                    f"{'s' if self.n_components != 1 else ''}", sigma=scale)

    _interval_model: ClassVar[str] = "recovery"  # how confidence_intervals() refits


def _pair(value: Any, name: str, func: str, what: str) -> tuple[float, float]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"{func}: {name} must be a pair (lo, hi) of {what}")
    lo = v.real_scalar(value[0], f"{name}[0]", func, lo=0.0, lo_open=True)
    hi = v.real_scalar(value[1], f"{name}[1]", func, lo=lo, lo_open=True)
    return lo, hi


def fit_recovery(t: ArrayLike, y: ArrayLike, *, kind: RecoveryKind = "saturation",
                 n_components: int | Auto = "auto", offset: bool = False,
                 sigma: ArrayLike | None = None, noise: Noise = "gaussian",
                 criterion: Criterion = "bic", max_components: int = 4,
                 bounds: tuple[float, float] | None = None,
                 efficiency_bounds: tuple[float, float] = EFFICIENCY_BOUNDS,
                 magnitude: bool = False, fix: Mapping[str, float] | None = None) -> RecoveryFit:
    """Fit a recovery curve y(t) = Σ_k M_k·(1 − c·e^(−t/T1_k)) [+ offset] without a start.

    ``kind`` sets the efficiency c: "saturation" (c = 1), "inversion" (c = 2) or "free" (c
    fitted, shared by the terms, within ``efficiency_bounds``, by default [0.5, 2.5]; not
    with ``offset=True``, which would absorb it). t is the time since the preparation
    (t >= 0). The columns 1 − c·e^(−t/T1) are linear in M_k, so the fit is variable
    projection over the log-rates (and c) from deterministic starts, as in
    ``fit_exponentials``: ``n_components="auto"`` fits 1 … ``max_components`` terms and keeps
    the lowest ``criterion``; ``sigma`` weights the fit; ``noise="poisson"`` fits counts by
    maximum likelihood; ``bounds=(lo, hi)`` bounds every T1. With an offset the model spans
    the same curves whatever c is: the offset and M_k are then a reparametrisation of a
    constant and exponentials.

    ``magnitude=True`` fits magnitude data |Σ M_k·(1 − c·e^(−t/T1_k))| (inversion recovery
    reconstructed as magnitudes): the polarity is restored by negating the earliest samples,
    every split up to one sample past the smallest value is fitted, and the split whose fit
    has the lowest criterion stands (``flipped_samples``). ``noise="rician"`` fits magnitude
    data by maximum likelihood under the Rice law (``sigma``, each channel's noise before the
    magnitude, required; implies ``magnitude=True``): the Gaussian fit is the start, every
    parameter is then refined, which removes the bias the noise floor gives T1 and the
    amplitudes where the signal is small (near the null of an inversion). Unusable input raises
    ``ValueError``; a fit that cannot be made returns ``success=False``. Ctrl-C stops a long
    fit.

    ``fix`` holds parameters at given values, keyed by ``parameter_names``: "amplitude1" …,
    "t1_1" … (numbered in ascending T1; they need an integer ``n_components``), "efficiency"
    (``kind="free"``) and "offset" (adds a constant held there). Fixed parameters have zero
    error and are flagged in ``fixed``.
    """
    func = "fit_recovery"
    tv = v.as_real_array(t, "t", func, ndim=1)
    yv = v.as_real_array(y, "y", func, ndim=1)
    v.check_same_length(func, t=tv, y=yv)
    setup = _Setup(func, kind=kind, n_components=n_components, offset=offset, noise=noise,
                   criterion=criterion, max_components=max_components, bounds=bounds,
                   efficiency_bounds=efficiency_bounds, magnitude=magnitude, fix=fix,
                   noises=v.MAGNITUDE_NOISES)
    kind_v, noise, criterion = setup.kind, setup.noise, setup.criterion
    has_offset, is_magnitude, held = setup.offset, setup.magnitude, setup.held
    sig = v.sigma(sigma, func, shape=tv.shape, poisson=noise == "poisson")
    if sig is not None:
        sig = np.ascontiguousarray(sig.reshape(-1))
    if noise == "poisson":
        v.check_counts(yv, "y", func)
    if noise == "rician":
        v.check_rician(yv, sig, func)
    elif is_magnitude:
        v.check_nonnegative(yv, "y", func, what="magnitudes (magnitude=True)")
    setup.check_times(tv)
    options = setup.native()
    if sig is not None:
        options.sigma = sig
    raw = _native.fit_recovery(tv, yv, options)
    result = _from_native(raw, tv, yv, sig, noise, criterion, has_offset, kind_v, is_magnitude,
                          held)
    keep_options(result, bounds=bounds, efficiency_bounds=setup.efficiency_bounds)
    _warnings.emit(result.warnings)
    return result


def _from_native(raw: _native.RecoveryResult, t: Array, y: Array, sigma: Array | None,
                 noise: str, criterion: str, has_offset: bool, kind: str,
                 magnitude: bool, held: Mapping[str, float] | None = None) -> RecoveryFit:
    k = raw.n_components
    names = [f"amplitude{i + 1}" for i in range(k)] + [f"t1_{i + 1}" for i in range(k)]
    if raw.efficiency_fitted:
        names.append("efficiency")
    if has_offset and raw.covariance.shape[0] == len(names) + 1:
        names.append("offset")
    candidates = candidates_of(raw.candidates, criterion)
    # T1 against the sampling as decay times are; a recovery never needs an offset to explain
    # a long one, so that remark is not given.
    checks, message = _warnings.fit_checks(
        taus=raw.t1, t=t, y=y, noise=noise, sigma_given=sigma is not None, has_offset=True,
        period=None, redchi=raw.redchi, dof=raw.dof, message=raw.message)
    warned = list(checks)
    if "the inversion efficiency sits at its bound" in raw.message:
        warned.append(_warnings.Warning(
            "efficiency-at-bound", "the inversion efficiency sits at its bound: widen "
                                   "efficiency_bounds= or check the model"))
    if candidates["n_components"].size > 1:
        values = {"bic": candidates["bic"], "aicc": candidates["aicc"],
                  "aic": candidates["aic"]}[criterion]
        warned += _warnings.weak_evidence(candidates["n_components"], values,
                                          candidates["usable"], candidates["chosen"], criterion)
    return RecoveryFit(
        success=raw.success, message=message, warnings=tuple(warned),
        amplitudes=raw.amplitudes, amplitudes_stderr=raw.amplitudes_stderr, t1=raw.t1,
        t1_stderr=raw.t1_stderr, rates=raw.rates, rates_stderr=raw.rates_stderr,
        fractions=raw.fractions, fractions_stderr=raw.fractions_stderr,
        efficiency=raw.efficiency, efficiency_stderr=raw.efficiency_stderr, kind=kind,
        offset=raw.offset, offset_stderr=raw.offset_stderr, equilibrium=raw.equilibrium,
        equilibrium_stderr=raw.equilibrium_stderr, null_time=raw.null_time,
        null_time_stderr=raw.null_time_stderr, magnitude=magnitude,
        flipped_samples=raw.flipped_samples, covariance=raw.covariance,
        correlation=raw.correlation, parameter_names=names, rss=raw.rss, chisqr=raw.chisqr,
        redchi=raw.redchi, aic=raw.aic, aicc=raw.aicc, bic=raw.bic,
        log_likelihood=raw.log_likelihood, n_components=k, dof=raw.dof, candidates=candidates,
        residuals=y - raw.model, nfev=raw.nfev, noise=noise, criterion=criterion,
        has_offset=has_offset, t=t, y=y, sigma=sigma, fixed=_fix.flags(names, set(held or {})))


class _Setup:
    """The checked options of a recovery fit, shared by the one-curve fit and the batch."""

    def __init__(self, func: str, *, kind: Any, n_components: Any, offset: Any, noise: Any,
                 criterion: Any, max_components: Any, bounds: Any, efficiency_bounds: Any,
                 magnitude: Any, fix: Mapping[str, float] | None,
                 noises: tuple[str, ...] = v.NOISES) -> None:
        self.func = func
        self.kind = v.choice(kind, "kind", func, KINDS)
        self.noise = v.noise(noise, func, noises)
        self.criterion = v.criterion(criterion, func)
        self.offset = v.bool_scalar(offset, "offset", func)
        # Rician noise is that of magnitudes: the model is |Σ …| whatever its sign.
        self.magnitude = v.bool_scalar(magnitude, "magnitude", func) or self.noise == "rician"
        self.max_components = v.int_scalar(max_components, "max_components", func, lo=1, hi=8)
        if isinstance(n_components, str):
            if n_components != "auto":
                raise ValueError(f"{func}: n_components must be 'auto' or an integer, got {n_components!r}")
            k = -1
        else:
            k = v.int_scalar(n_components, "n_components", func, lo=0, hi=8)
            if k == 0 and not self.offset:
                raise ValueError(f"{func}: n_components=0 needs offset=True (a constant-only model)")
        self.k = k
        self.held = _fix.check(fix, _fix.term_names(("amplitude", "t1_"), k)
                               + (["efficiency"] if self.kind == "free" else []) + ["offset"],
                               func, per_term=("amplitude", "t1_"), k=k)
        if "offset" in self.held:
            self.offset = True
        for name, value in self.held.items():
            if (name.startswith("t1_") or name == "efficiency") and not value > 0:
                raise ValueError(f"{func}: fix[{name!r}] must be > 0, got {value!r}")
        if self.kind == "free" and self.offset:
            raise ValueError(f"{func}: kind='free' with offset=True leaves the efficiency "
                             "undetermined (the offset absorbs it): fix the kind or drop the offset")
        if self.magnitude and self.noise == "poisson":
            raise ValueError(f"{func}: magnitude=True cannot be fitted with noise='poisson'")
        self.t1_min = self.t1_max = 0.0
        if bounds is not None:
            self.t1_min, self.t1_max = _pair(bounds, "bounds", func, "T1 values")
        self.efficiency_bounds = _pair(efficiency_bounds, "efficiency_bounds", func, "efficiencies")

    @property
    def width(self) -> int:
        """Columns of a batch's per-term arrays."""
        return self.max_components if self.k < 0 else self.k

    def needed_samples(self) -> tuple[int, str]:
        """Samples a curve needs, and the model they are needed for."""
        extra = 1 if self.kind == "free" else 0
        off = 1 if self.offset else 0
        k = self.k
        need = (2 * k + off + extra + 1) if k >= 0 else 3 + off + extra
        what = f"{k} component{'s' if k != 1 else ''}" if k >= 0 else "one component"
        return need, what

    def check_times(self, tv: Array) -> None:
        """Times since the preparation: >= 0, enough of them, spanning an interval."""
        if np.any(tv < 0):
            raise ValueError(f"{self.func}: t is the time since the preparation and must be >= 0, "
                             f"got {tv[tv < 0][0]!r}")
        need, what = self.needed_samples()
        v.check_sample_count(tv.size, need, self.func, f" for {what}")
        v.check_interval(tv, self.func)

    def native(self) -> _native.RecoveryOptions:
        """The options as the compiled layer takes them (without sigma)."""
        k, held = self.k, self.held
        c_lo, c_hi = self.efficiency_bounds
        return _native.RecoveryOptions(
            kind=_native.RecoveryKind[self.kind], n_components=k,
            max_components=self.max_components, noise=_native.Noise[self.noise],
            offset=self.offset, criterion=_native.Criterion[self.criterion],
            t1_min=self.t1_min, t1_max=self.t1_max, efficiency_min=c_lo, efficiency_max=c_hi,
            magnitude=self.magnitude, fixed_amplitudes=_fix.by_rank(held, "amplitude", k),
            fixed_t1=_fix.by_rank(held, "t1_", k), fixed_offset=held.get("offset", math.nan),
            fixed_efficiency=held.get("efficiency", math.nan))


# -- batches of recovery curves -------------------------------------------------------------

_BATCH_FUNC = "fit_recovery_batch"

# Why a curve has no fit, by the status code the compiled layer gives it (as for BatchFit,
# with the invalid data of recoveries).
BATCH_REASONS: tuple[str, ...] = (
    "ok", "not converged", "no signal (constant data)", "no fit found", "too few finite samples",
    "no finite samples", "invalid data (negative counts or magnitudes)")
# Per-curve arrays: per term (..., K), then per curve (...).
BATCH_PER_TERM = ("amplitudes", "amplitudes_stderr", "t1", "t1_stderr", "fractions",
                  "fractions_stderr")
BATCH_PER_CURVE = ("efficiency", "efficiency_stderr", "offset", "offset_stderr", "equilibrium",
                   "equilibrium_stderr", "null_time", "null_time_stderr", "chisqr", "redchi",
                   "bic", "n_components", "nfev", "flipped_samples", "status", "flags")
_BATCH_INTEGER = {"n_components": np.int32, "nfev": np.int32, "flipped_samples": np.int32,
                  "status": np.int8, "flags": np.uint16}


class RecoveryBatchFit(CurveStatus, Result):
    """Recovery fits of many curves (a T1 map, a set of samples): arrays shaped like the curve
    axes of ``Y``.

    Per-term arrays (``amplitudes``, ``t1``, ``fractions`` and their ``*_stderr``) have shape
    ``(..., K)``, terms in ascending T1, padded with NaN past a curve's ``n_components``
    (``K = max_components`` under ``n_components="auto"``). Per-curve arrays (``efficiency``,
    ``offset``, ``equilibrium``, ``null_time`` with their ``*_stderr``, ``chisqr``,
    ``redchi``, ``bic``, ``n_components``, ``flipped_samples``, ``success``, ``status``)
    have shape ``(...)``. Each curve's figures are those of :func:`fit_recovery` on that
    curve alone; a curve without a fit has NaN figures, ``success`` False and the reason in
    ``status`` (an index into ``RecoveryBatchFit.REASONS``); ``flags`` holds the remarks on
    each fit as bits, as ``BatchFit.flags`` does, and ``warnings`` counts them. ``fixed``
    holds the values ``fix=`` held in every curve.
    """

    REASONS: ClassVar[tuple[str, ...]] = BATCH_REASONS
    _fields = (*BATCH_PER_TERM, *BATCH_PER_CURVE, "kind", "magnitude", "noise", "criterion",
               "has_offset", "t", "fixed")
    _title: ClassVar[str] = "Batch of recovery fits"
    _state_version: ClassVar[int] = 1

    amplitudes: Array
    amplitudes_stderr: Array
    t1: Array
    t1_stderr: Array
    fractions: Array
    fractions_stderr: Array
    efficiency: Array
    efficiency_stderr: Array
    offset: Array
    offset_stderr: Array
    equilibrium: Array
    equilibrium_stderr: Array
    null_time: Array
    null_time_stderr: Array
    chisqr: Array
    redchi: Array
    bic: Array
    n_components: npt.NDArray[np.int32]
    nfev: npt.NDArray[np.int32]
    flipped_samples: npt.NDArray[np.int32]
    status: npt.NDArray[np.int8]
    flags: npt.NDArray[np.uint16]
    success: npt.NDArray[np.bool_]  # type: ignore[assignment]  # per curve here
    kind: str
    magnitude: bool
    noise: str
    criterion: str
    has_offset: bool
    t: Array
    fixed: dict[str, float]

    def _fitted_t1(self) -> Array:
        """T1 of the fitted curves, (fitted curves, K)."""
        return self.t1.reshape(self.success.size, self.t1.shape[-1])[self.success.reshape(-1)]

    def _median_t1(self) -> list[float]:
        t1 = self._fitted_t1()
        return [float(np.median(col[np.isfinite(col)])) for col in t1.T if np.isfinite(col).any()]

    def __repr__(self) -> str:
        ok = int(np.count_nonzero(self.success))
        t1 = ", ".join(_format.number(x, 4) for x in self._median_t1())
        return (f"<RecoveryBatchFit kind={self.kind!r} shape={self.shape} "
                f"fitted={ok}/{self.success.size} median t1=[{t1}]>")

    def _summary(self) -> list[tuple[str, str]]:
        ok = self.success
        total = int(ok.size)
        rows = [("message", self.message), ("curves", f"{total} in shape {self.shape}"),
                ("fitted", f"{int(np.count_nonzero(ok))} of {total}"),
                ("kind", self.kind + (", magnitude data" if self.magnitude else "")),
                ("noise", self.noise), ("samples per curve", str(self.t.size))]
        if self.fixed:
            rows.append(("fixed", ", ".join(f"{k} = {_format.number(x)}"
                                            for k, x in self.fixed.items())))
        fails = self.failures()
        if fails:
            rows.append(("failures", ", ".join(f"{n} {reason}" for reason, n in fails.items())))
        if ok.any():
            ks, counts = np.unique(self.n_components[ok], return_counts=True)
            rows.append(("components", ", ".join(f"{int(k)}: {int(c)} curves"
                                                 for k, c in zip(ks, counts))))
            if self.kind == "free":
                rows.append(("median efficiency c",
                             _format.number(float(np.median(self.efficiency[ok])), 4)))
            rows.append(("median equilibrium signal",
                         _format.number(float(np.median(self.equilibrium[ok])), 4)))
            rows.append(("median reduced chi-square",
                         _format.number(float(np.nanmedian(self.redchi[ok])))))
        return rows

    def _tables(self) -> list[_format.Table]:
        from .batch import failures_table, spread_table

        ok = self.success.reshape(-1)
        width = self.t1.shape[-1]
        t1 = self.t1.reshape(ok.size, width)[ok]
        amps = self.amplitudes.reshape(ok.size, width)[ok]
        return [spread_table("Terms over the fitted curves", "median T1", t1, amps),
                failures_table(ok, self.status, self.shape, BATCH_REASONS)]

    def _frame(self) -> dict[str, Any]:
        total = int(self.success.size)
        width = self.t1.shape[-1]
        cols: dict[str, Any] = {}
        if self.shape:
            for axis, idx in enumerate(np.unravel_index(np.arange(total), self.shape)):
                cols[f"index_{axis}"] = idx
        for name, label in (("amplitudes", "amplitude"), ("amplitudes_stderr", "amplitude_stderr"),
                            ("t1", "t1"), ("t1_stderr", "t1_stderr"), ("fractions", "fraction"),
                            ("fractions_stderr", "fraction_stderr")):
            arr = getattr(self, name).reshape(total, width)
            for j in range(width):
                cols[f"{label}_{j + 1}"] = arr[:, j]
        for name in ("efficiency", "efficiency_stderr", "offset", "offset_stderr", "equilibrium",
                     "equilibrium_stderr", "null_time", "null_time_stderr", "chisqr", "redchi",
                     "bic", "n_components", "flipped_samples", "success"):
            cols[name] = getattr(self, name).reshape(total)
        cols["reason"] = np.array(BATCH_REASONS, dtype=object)[self.status.reshape(total)]
        return cols

    def plot(self, ax: Axes | None = None, *, term: int = 1) -> Axes:
        """The T1 map of term ``term`` (from 1, the shortest T1) for curves on a 2-D grid,
        shown as an image with row 0 at the top; a histogram of each term's T1 otherwise.
        Curves without a fit are blank. Returns the Axes."""
        from .plotting import pyplot

        width = self.t1.shape[-1]
        j = v.int_scalar(term, "term", "RecoveryBatchFit.plot", lo=1, hi=max(width, 1))
        plt = pyplot()
        if ax is None:
            _, ax = plt.subplots(figsize=(6, 4.5))
        if len(self.shape) == 2 and width:
            t1 = np.where(self.success, self.t1[..., j - 1], np.nan)
            im = ax.imshow(t1, origin="upper", cmap="viridis")
            ax.figure.colorbar(im, ax=ax, label="T1")
            ax.set_title(f"T1 map (term {j})")
            return ax
        t1 = self._fitted_t1()
        series = [(f"term {i + 1}", t1[:, i][np.isfinite(t1[:, i]) & (t1[:, i] > 0)])
                  for i in range(width)]
        series = [(label, s) for label, s in series if s.size]
        if series:
            values = np.concatenate([s for _, s in series])
            lo, hi = float(values.min()), float(values.max())
            if hi > lo:
                bins = list(np.geomspace(lo, hi * (1 + 1e-9), 40))
                for label, s in series:
                    ax.hist(s, bins=bins, alpha=0.6, label=label)
                ax.set_xscale("log")
            else:
                for label, s in series:
                    ax.hist(s, bins=20, alpha=0.6, label=label)
            ax.legend(fontsize="small")
        ax.set_xlabel("T1")
        ax.set_ylabel("curves")
        ax.set_title("T1 over the fitted curves")
        return ax


def _batch_warnings(values: dict[str, Any], setup: _Setup, t: Array) -> tuple[_warnings.Warning, ...]:
    """The batch's warnings: its curves' remarks and failures, the checks of T1 against the
    sampling and of the counts' dispersion, and efficiencies at their bounds, each counted."""
    from .batch import _batch_warnings as counted_remarks

    success = values["success"]
    total = int(success.size)
    out = [w._replace(text=w.text.replace("BatchFit.failures()", "RecoveryBatchFit.failures()"))
           for w in counted_remarks(values["status"], values["flags"], None)]
    seen = {w.code for w in out}
    counts: dict[str, int] = {}
    if values["t1"].size:  # no curves, or no terms (a constant fitted alone)
        counts = _warnings.batch_checks(values["t1"], values["redchi"], values["chisqr"],
                                        success, t, noise=setup.noise, has_offset=True,
                                        period=None)
    out += [w for w in _warnings.counted(counts, total) if w.code not in seen]
    if setup.kind == "free" and "efficiency" not in setup.held:
        lo, hi = setup.efficiency_bounds
        c = values["efficiency"][success]
        n = int(np.count_nonzero((c <= lo * (1 + 1e-9)) | (c >= hi * (1 - 1e-9))))
        if n:
            out.append(_warnings.Warning(
                "efficiency-at-bound", f"{n} of {total} curves: the inversion efficiency sits "
                                       "at its bound: widen efficiency_bounds= or check the model"))
    return tuple(out)


def _batch_message(success: npt.NDArray[np.bool_], status: npt.NDArray[Any]) -> str:
    total = int(success.size)
    ok = int(np.count_nonzero(success))
    text = f"{ok} of {total} curve{'s' if total != 1 else ''} fitted"
    if ok < total:
        codes, counts = np.unique(status[~success], return_counts=True)
        text += "; failed: " + ", ".join(f"{int(n)} {BATCH_REASONS[int(c)]}"
                                         for c, n in zip(codes, counts))
    return text


def fit_recovery_batch(t: ArrayLike, Y: ArrayLike, *, kind: RecoveryKind = "saturation",
                       n_components: int | Auto = "auto", offset: bool = False,
                       sigma: ArrayLike | None = None, noise: Noise = "gaussian",
                       criterion: Criterion = "bic", max_components: int = 4,
                       bounds: tuple[float, float] | None = None,
                       efficiency_bounds: tuple[float, float] = EFFICIENCY_BOUNDS,
                       magnitude: bool = False, fix: Mapping[str, float] | None = None,
                       threads: int | None = None, progress: bool = False) -> RecoveryBatchFit:
    """Fit y(t) = Σ_k M_k·(1 − c·e^(−t/T1_k)) [+ offset] to every curve of ``Y``.

    ``Y`` has shape ``(..., N)`` with the N samples of each curve on the last axis (a T1 map:
    one inversion-recovery curve per voxel), at times ``t`` since the preparation (length N,
    any order, t >= 0); ``sigma`` broadcasts against ``Y``. The options mean what they mean
    for :func:`fit_recovery`, ``fix`` holds the same parameters in every curve, and every
    curve's result equals that function's on the curve alone. Non-finite values (or σ) leave
    their samples out; a curve that cannot be fitted (no or too few finite samples, constant,
    no convergence, negative counts under ``noise="poisson"`` or negative magnitudes) gets
    NaN figures, ``success=False`` and its ``status``, and the batch goes on.

    The fits run in C++ on ``threads`` worker threads (default: the CPUs this process may use,
    or ``SORVANE_NUM_THREADS``) without the interpreter lock. ``progress=True`` shows a tqdm
    bar; Ctrl-C stops the batch with ``KeyboardInterrupt``.
    """
    func = _BATCH_FUNC
    setup = _Setup(func, kind=kind, n_components=n_components, offset=offset, noise=noise,
                   criterion=criterion, max_components=max_components, bounds=bounds,
                   efficiency_bounds=efficiency_bounds, magnitude=magnitude, fix=fix)
    nthreads = v.threads(threads, func)
    show = v.bool_scalar(progress, "progress", func)
    yv = v.as_real_array(Y, "Y", func, min_ndim=1, finite=False)
    tv = v.as_real_array(t, "t", func, ndim=1)
    if tv.size != yv.shape[-1]:
        raise ValueError(f"{func}: t has {tv.size} samples but the last axis of Y has {yv.shape[-1]}")
    setup.check_times(tv)
    from .batch import sigma_layout

    sig, _ = sigma_layout(sigma, yv.shape, setup.noise == "poisson", func)
    lead = yv.shape[:-1]
    flat = np.ascontiguousarray(yv.reshape(-1, tv.size))
    with progress_bar(show, total=flat.shape[0], desc=func, unit="curve") as report:
        raw = _native.fit_recovery_batch(tv, flat, sig, setup.native(), nthreads, report)
    values: dict[str, Any] = {}
    for name in BATCH_PER_TERM:
        arr = np.array(getattr(raw, name))
        values[name] = arr.reshape(lead + arr.shape[-1:])
    for name in BATCH_PER_CURVE:
        values[name] = np.asarray(getattr(raw, name)).astype(
            _BATCH_INTEGER.get(name, np.float64)).reshape(lead)
    values["success"] = np.asarray(raw.success).astype(bool).reshape(lead)
    result = RecoveryBatchFit(
        message=_batch_message(values["success"], values["status"]),
        warnings=_batch_warnings(values, setup, tv), **values, kind=setup.kind,
        magnitude=setup.magnitude, noise=setup.noise, criterion=setup.criterion,
        has_offset=setup.offset, t=tv, fixed=dict(setup.held))
    _warnings.emit(result.warnings)
    return result
