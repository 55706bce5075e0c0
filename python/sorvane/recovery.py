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
from ._results import Result, candidates_table, component_table, correlation_table
from ._types import ArrayLike, Auto, Criterion, FloatArray, Noise
from .fit import Candidates, _with_weights
from .intervals import HasIntervals, keep_options

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["RecoveryFit", "fit_recovery"]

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
    has the lowest criterion stands (``flipped_samples``). Unusable input raises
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
    kind_v = v.choice(kind, "kind", func, KINDS)
    noise = v.noise(noise, func)
    criterion = v.criterion(criterion, func)
    has_offset = v.bool_scalar(offset, "offset", func)
    is_magnitude = v.bool_scalar(magnitude, "magnitude", func)
    poisson = noise == "poisson"
    kmax = v.int_scalar(max_components, "max_components", func, lo=1, hi=8)
    if isinstance(n_components, str):
        if n_components != "auto":
            raise ValueError(f"{func}: n_components must be 'auto' or an integer, got {n_components!r}")
        k = -1
    else:
        k = v.int_scalar(n_components, "n_components", func, lo=0, hi=8)
        if k == 0 and not has_offset:
            raise ValueError(f"{func}: n_components=0 needs offset=True (a constant-only model)")
    k_fix = k if not isinstance(n_components, str) else -1
    held = _fix.check(fix, _fix.term_names(("amplitude", "t1_"), k_fix)
                      + (["efficiency"] if kind_v == "free" else []) + ["offset"], func,
                      per_term=("amplitude", "t1_"), k=k_fix)
    if "offset" in held:
        has_offset = True
    for name, value in held.items():
        if (name.startswith("t1_") or name == "efficiency") and not value > 0:
            raise ValueError(f"{func}: fix[{name!r}] must be > 0, got {value!r}")
    if kind_v == "free" and has_offset:
        raise ValueError(f"{func}: kind='free' with offset=True leaves the efficiency "
                         "undetermined (the offset absorbs it): fix the kind or drop the offset")
    if is_magnitude and poisson:
        raise ValueError(f"{func}: magnitude=True cannot be fitted with noise='poisson'")
    sig = v.sigma(sigma, func, shape=tv.shape, poisson=poisson)
    if sig is not None:
        sig = np.ascontiguousarray(sig.reshape(-1))
    if poisson:
        v.check_counts(yv, "y", func)
    if is_magnitude:
        v.check_nonnegative(yv, "y", func, what="magnitudes (magnitude=True)")
    if np.any(tv < 0):
        raise ValueError(f"{func}: t is the time since the preparation and must be >= 0, "
                         f"got {tv[tv < 0][0]!r}")
    t1_min = t1_max = 0.0
    if bounds is not None:
        t1_min, t1_max = _pair(bounds, "bounds", func, "T1 values")
    c_lo, c_hi = _pair(efficiency_bounds, "efficiency_bounds", func, "efficiencies")
    extra = 1 if kind_v == "free" else 0
    off = 1 if has_offset else 0
    need = (2 * k + off + extra + 1) if k >= 0 else 3 + off + extra
    what = f"{k} component{'s' if k != 1 else ''}" if k >= 0 else "one component"
    v.check_sample_count(tv.size, need, func, f" for {what}")
    v.check_interval(tv, func)

    options = _native.RecoveryOptions(
        kind=_native.RecoveryKind[kind_v], n_components=k, max_components=kmax,
        noise=_native.Noise[noise], offset=has_offset, criterion=_native.Criterion[criterion],
        t1_min=t1_min, t1_max=t1_max, efficiency_min=c_lo, efficiency_max=c_hi,
        magnitude=is_magnitude, fixed_amplitudes=_fix.by_rank(held, "amplitude", k_fix),
        fixed_t1=_fix.by_rank(held, "t1_", k_fix), fixed_offset=held.get("offset", math.nan),
        fixed_efficiency=held.get("efficiency", math.nan))
    if sig is not None:
        options.sigma = sig
    raw = _native.fit_recovery(tv, yv, options)
    result = _from_native(raw, tv, yv, sig, noise, criterion, has_offset, kind_v, is_magnitude,
                          held)
    keep_options(result, bounds=bounds, efficiency_bounds=(c_lo, c_hi))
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
    cands = raw.candidates

    def column(key: str) -> Array:
        return np.array([getattr(c, key) for c in cands], dtype=np.float64)

    candidates = _with_weights({
        "n_components": np.array([c.n_components for c in cands], dtype=np.int64),
        "rss": column("rss"), "chisqr": column("chisqr"), "aic": column("aic"),
        "aicc": column("aicc"), "bic": column("bic"),
        "usable": np.array([c.usable for c in cands], dtype=bool),
        "chosen": np.array([c.chosen for c in cands], dtype=bool),
        "note": [c.note for c in cands]}, criterion)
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
