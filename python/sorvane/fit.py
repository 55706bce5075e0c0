"""Least-squares and maximum-likelihood fits of sums of exponentials without a starting guess."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, TypedDict, cast, overload

import numpy as np
import numpy.typing as npt

from . import _format, _native
from . import _validate as v
from . import _fix, _limits, _warnings
from ._results import Result, candidates_table, component_table, correlation_table
from ._types import ArrayLike, Auto, Criterion, FloatArray, IrfBackground, IrfShift, Noise
from .intervals import HasIntervals, keep_options

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["ExponentialFit", "fit_exponentials"]

Array = npt.NDArray[np.float64]



class Candidates(TypedDict):
    """``ExponentialFit.candidates``: one entry per number of components tried."""

    n_components: npt.NDArray[np.int64]
    rss: Array
    chisqr: Array
    aic: Array
    aicc: Array
    bic: Array
    usable: npt.NDArray[np.bool_]
    chosen: npt.NDArray[np.bool_]
    note: list[str]
    delta: Array
    weight: Array


def candidates_of(cands: Sequence[_native.FitCandidate], criterion: str) -> Candidates:
    """The candidates table of a compiled fit's candidates, with their weights."""
    def column(key: str) -> Array:
        return np.array([getattr(c, key) for c in cands], dtype=np.float64)

    return _with_weights({
        "n_components": np.array([c.n_components for c in cands], dtype=np.int64),
        "rss": column("rss"), "chisqr": column("chisqr"), "aic": column("aic"),
        "aicc": column("aicc"), "bic": column("bic"),
        "usable": np.array([c.usable for c in cands], dtype=bool),
        "chosen": np.array([c.chosen for c in cands], dtype=bool),
        "note": [c.note for c in cands]}, criterion)


def _with_weights(candidates: dict[str, Any], criterion: str) -> Candidates:
    """``candidates`` with ``delta`` (the criterion less the lowest usable one) and ``weight``
    (exp(−Δ/2) normalised over the usable candidates: Akaike's or Schwarz's weights)."""
    delta, weight = _warnings.criterion_weights(candidates[criterion], candidates["usable"])
    return cast(Candidates, {**candidates, "delta": delta, "weight": weight})


class ExponentialFit(HasIntervals, Result):
    """A fit of y(t) = Σ_k A_k·exp(−t/τ_k) [+ offset], components in ascending decay time.

    Every parameter has a standard error from the covariance at the optimum (scaled by the
    reduced χ² when ``sigma`` was not given). ``candidates`` holds one row per number of
    components tried, with the criterion values behind the choice, each usable row's
    ``delta`` (its criterion less the lowest) and ``weight`` (exp(−Δ/2) normalised: the
    Akaike or Schwarz weight; NaN for rows that could not be chosen).
    """

    _fields = (
        "amplitudes", "amplitudes_stderr", "rates", "rates_stderr", "decay_times",
        "decay_times_stderr", "offset", "offset_stderr", "covariance", "correlation",
        "parameter_names", "fractions", "fractions_stderr", "mean_decay_time_amplitude",
        "mean_decay_time_amplitude_stderr", "mean_decay_time_intensity",
        "mean_decay_time_intensity_stderr", "chisqr", "redchi", "aic", "aicc", "bic",
        "log_likelihood", "n_components", "dof", "candidates", "residuals", "nfev", "noise",
        "criterion", "has_offset", "fixed", "t", "y", "sigma", "irf_shift", "irf_shift_stderr",
        "irf", "period")
    _title: ClassVar[str] = "Exponential fit"
    _state_version: ClassVar[int] = 4

    amplitudes: Array
    amplitudes_stderr: Array
    rates: Array
    rates_stderr: Array
    decay_times: Array
    decay_times_stderr: Array
    offset: float
    offset_stderr: float
    covariance: Array
    correlation: Array
    parameter_names: list[str]
    fractions: Array
    fractions_stderr: Array
    mean_decay_time_amplitude: float
    mean_decay_time_amplitude_stderr: float
    mean_decay_time_intensity: float
    mean_decay_time_intensity_stderr: float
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
    fixed: npt.NDArray[np.bool_]
    t: Array
    y: Array
    sigma: Array | None
    irf_shift: float
    irf_shift_stderr: float
    irf: Array | None
    period: float | None

    def _upgrade_state(self, state: dict[str, Any]) -> dict[str, Any]:
        version = state.get("version")
        if version == 1:
            fields = dict(state["fields"], irf_shift=math.nan, irf_shift_stderr=math.nan,
                          irf=None, period=None)
            state = {"version": 2, "fields": fields}
            version = 2
        if version == 2:
            fields = dict(state["fields"])
            fields["candidates"] = _with_weights(fields["candidates"], fields["criterion"])
            state = {"version": 3, "fields": fields}
            version = 3
        if version == 3:
            # `fixed` was one flag per term (its rate); now one per parameter name.
            fields = dict(state["fields"])
            rate_fixed = np.asarray(fields["fixed"], dtype=bool)
            fields["fixed"] = np.array(
                [n.startswith("rate") and bool(rate_fixed[int(n[4:]) - 1])
                 for n in fields["parameter_names"]], dtype=bool)
            return {"version": 4, "fields": fields}
        return super()._upgrade_state(state)

    @overload
    def predict(self, t: float) -> float: ...
    @overload
    def predict(self, t: ArrayLike) -> FloatArray: ...
    def predict(self, t: ArrayLike) -> float | FloatArray:
        """The fitted model at ``t`` (a scalar gives a float). Through an IRF the model exists
        on the histogram's bins: between bin centres it is interpolated linearly, outside NaN;
        with a period and no IRF it includes the tails of earlier pulses."""
        if self.irf is not None:
            from .lifetime import interpolate_bins

            return interpolate_bins(self.t, self.y - self.residuals, t, "ExponentialFit.predict")
        tv = v.as_real_array(t, "t", "ExponentialFit.predict", finite=False)
        flat = tv.reshape(-1)
        zeros = np.zeros_like(self.amplitudes)
        amps = self.amplitudes
        if self.period:
            amps = amps / -np.expm1(-self.rates * self.period)  # e^(−t/τ)/(1 − e^(−T/τ))
        out = np.asarray(_native.reconstruct(amps, self.rates, zeros, zeros,
                                             np.ascontiguousarray(flat), 0)) + self.offset
        return float(out[0]) if tv.ndim == 0 else out.reshape(tv.shape)

    def _repr_fields(self) -> list[str]:
        taus = ", ".join(_format.number(x, 4) for x in self.decay_times)
        out = [f"n_components={self.n_components}", f"decay_times=[{taus}]"]
        if self.irf is not None:
            out.append(f"irf_shift={_format.number(self.irf_shift, 4)}")
        return out + [f"redchi={_format.number(self.redchi, 4)}"]

    def _summary(self) -> list[tuple[str, str]]:
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("noise", self.noise + ("" if self.noise == "poisson" else
                                    ", sigma given (magnitudes)" if self.noise == "rician" else
                                    (", sigma given" if self.sigma is not None else
                                     ", sigma unknown (errors scaled by reduced chi-square)"))),
            ("samples", str(self.t.size)),
            ("components", str(self.n_components)),
            ("chi-square", _format.number(self.chisqr)),
            ("reduced chi-square", _format.number(self.redchi)),
            ("AIC / AICc / BIC", " / ".join(_format.number(x) for x in (self.aic, self.aicc, self.bic))),
            ("chosen by", self.criterion if self.candidates["n_components"].size > 1 else "fixed"),
            ("function evaluations", str(self.nfev)),
        ]
        if self.has_offset:
            rows.append(("offset", _format.with_error(self.offset, self.offset_stderr)
                         + (" (fixed)" if self._held("offset").any() else "")))
        if self.irf is not None:
            rows.append(("IRF shift", _format.with_error(self.irf_shift, self.irf_shift_stderr)
                         + ("" if "irf_shift" in self.parameter_names else " (fixed)")))
        if self.period:
            rows.append(("pulse period", _format.number(self.period)))
        if self.n_components > 0:
            rows.append(("mean decay time (amplitude)", _format.with_error(
                self.mean_decay_time_amplitude, self.mean_decay_time_amplitude_stderr)))
            rows.append(("mean decay time (intensity)", _format.with_error(
                self.mean_decay_time_intensity, self.mean_decay_time_intensity_stderr)))
        return rows

    def _tables(self) -> list[_format.Table]:
        k = self.n_components
        comps = component_table("Components", [
            ("#", [str(i + 1) for i in range(k)]),
            ("amplitude", [_format.with_error(a, e) + (" (fixed)" if f else "") for a, e, f in
                           zip(self.amplitudes, self.amplitudes_stderr, self._held("amplitude"))]),
            ("decay time", [_format.with_error(a, e) + (" (fixed)" if f else "") for a, e, f in
                            zip(self.decay_times, self.decay_times_stderr, self._held("rate"))]),
            ("rate", [_format.with_error(a, e) for a, e in zip(self.rates, self.rates_stderr)]),
            ("fraction", [_format.with_error(a, e) for a, e in zip(self.fractions, self.fractions_stderr)]),
        ])
        cands = candidates_table(self.candidates, self.criterion,
                                 [("AIC", "aic"), ("AICc", "aicc"), ("BIC", "bic")])
        corr = correlation_table(self.parameter_names, self.correlation)
        return [comps, cands, corr]

    def _frame(self) -> dict[str, Any]:
        return {"amplitude": self.amplitudes, "amplitude_stderr": self.amplitudes_stderr,
                "decay_time": self.decay_times, "decay_time_stderr": self.decay_times_stderr,
                "rate": self.rates, "rate_stderr": self.rates_stderr,
                "fraction": self.fractions, "fraction_stderr": self.fractions_stderr,
                "amplitude_fixed": self._held("amplitude"), "fixed": self._held("rate")}

    def _held(self, prefix: str) -> npt.NDArray[np.bool_]:
        return np.array(_fix.held(self.parameter_names, self.fixed, prefix), dtype=bool)

    def plot(self, ax: Axes | None = None, *, components: bool = True, residuals: bool = True) -> Axes:
        """Data, model and (optionally) each component; residuals (weighted when the noise is
        known: by σ, or by √model for counts) in a panel below. Through an IRF: counts on a log
        axis with the IRF drawn too. Returns the data Axes."""
        from .plotting import plot_decay_fit

        if self.irf is not None:
            return self._plot_histogram(ax, components, residuals)
        parts: list[tuple[str, Array]] = []
        if components:
            for i in range(self.n_components):
                parts.append((f"τ = {_format.number(self.decay_times[i], 4)}",
                              self.amplitudes[i] * np.exp(-self.rates[i] * self.t)))
            if self.has_offset:
                parts.append(("offset", np.full_like(self.t, self.offset)))
        scale: Array | None = None
        if self.noise == "poisson":
            scale = np.sqrt(np.maximum(self.y - self.residuals, 1.0))
        elif self.sigma is not None:
            scale = np.broadcast_to(self.sigma, self.t.shape).astype(np.float64)
        return plot_decay_fit(self.t, self.y, self.predict, parts, ax=ax, residuals=residuals,
                              title=f"exponential fit, {self.n_components} component"
                                    f"{'s' if self.n_components != 1 else ''}", sigma=scale)


    def _plot_histogram(self, ax: Axes | None, components: bool, residuals: bool) -> Axes:
        from .lifetime import plot_histogram_fit

        assert self.irf is not None
        parts: list[tuple[str, Array]] = []
        if components and self.n_components > 1:
            width = float(self.t[1] - self.t[0])
            cols = np.asarray(_native.reconvolve(self.irf, width, self.period or 0.0,
                                                 self.irf_shift, self.rates))
            for i in range(self.n_components):
                parts.append((f"τ = {_format.number(self.decay_times[i], 4)}",
                              self.amplitudes[i] * cols[:, i]))
        scale: Array | None = None
        if self.noise == "poisson":
            scale = np.sqrt(np.maximum(self.y - self.residuals, 1.0))
        elif self.sigma is not None:
            scale = np.broadcast_to(self.sigma, self.t.shape).astype(np.float64)
        return plot_histogram_fit(
            self.t, self.y, self.y - self.residuals, self.irf, parts, ax=ax,
            residuals=residuals, scale=scale,
            title=f"reconvolution fit, {self.n_components} component"
                  f"{'s' if self.n_components != 1 else ''}")

    _interval_model: ClassVar[str] = "exponential"  # how confidence_intervals() refits

    def frequency_response(self, omega: ArrayLike) -> npt.NDArray[np.complex128]:
        """Σ_k A_k/(1 + iωτ_k) at the angular frequencies ``omega`` (rad/s, in the inverse
        unit of t): the relaxation the fitted decays describe, in the form that
        :func:`sorvane.relaxation_spectrum` fits. The offset, a step that never decays, is
        left out."""
        w = v.as_real_array(omega, "omega", "ExponentialFit.frequency_response")
        x = 1.0 + 1j * w[..., None] * self.decay_times
        return np.asarray(np.sum(self.amplitudes / x, axis=-1), dtype=np.complex128)


def _decay_times_option(value: Any, func: str) -> Array:
    """Fixed decay times as rates, NaN where free."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"{func}: decay_times must be a sequence of decay times (None for a free one)")
    entries = [math.nan if x is None else x for x in value]
    arr = v.as_real_array(entries, "decay_times", func, ndim=1, min_size=1, finite=False)
    if np.any(np.isinf(arr)):
        raise ValueError(f"{func}: decay_times must be finite or None, got {arr[np.isinf(arr)][0]!r}")
    fixed = ~np.isnan(arr)
    if np.any(arr[fixed] <= 0):
        raise ValueError(f"{func}: decay_times must be > 0, got {arr[fixed][arr[fixed] <= 0][0]!r}")
    rates = np.full(arr.shape, np.nan)
    rates[fixed] = 1.0 / arr[fixed]
    return rates


def fit_exponentials(t: ArrayLike, y: ArrayLike, *, n_components: int | Auto = "auto",
                     max_components: int = 4, sigma: ArrayLike | None = None,
                     noise: Noise = "gaussian", offset: bool = False,
                     criterion: Criterion = "bic",
                     decay_times: Sequence[float | None] | ArrayLike | None = None,
                     bounds: tuple[float, float] | None = None, irf: ArrayLike | None = None,
                     irf_shift: IrfShift = "fit", period: float | None = None,
                     irf_background: IrfBackground = "auto",
                     fix: Mapping[str, float] | None = None) -> ExponentialFit:
    """Fit y(t) = Σ_k A_k·exp(−t/τ_k) [+ offset] without a starting guess.

    The decay rates are found by variable projection (Levenberg–Marquardt over log-rates with
    the amplitudes solved by least squares at every step) from deterministic starts, so no
    initial values are needed. ``n_components="auto"`` fits 1 … ``max_components`` terms
    (0 too with ``offset=True``) and keeps the one with the lowest ``criterion`` ("bic",
    "aicc" or "aic"); an integer fixes it. ``sigma`` (a scalar or one per sample) weights the
    fit and makes χ² absolute; without it the covariance is scaled by the reduced χ².
    ``noise="poisson"`` fits photon counts by maximum likelihood (no ``sigma``).
    ``noise="rician"`` fits magnitude data (the modulus of a complex signal, as NMR and MRI
    magnitude images give) by maximum likelihood under the Rice law: ``sigma`` (the standard
    deviation of the noise in each channel before the magnitude) is required and y must be
    >= 0. The least-squares fit is the start; every parameter is then refined, so the decay
    times lose the bias the noise floor gives a Gaussian fit at low signal-to-noise ratio, and
    χ² is the deviance against the saturated model (not through an IRF).
    ``decay_times`` fixes some or all decay times (None entries stay free) and sets the number
    of components; ``bounds=(lo, hi)`` bounds every free decay time. Samples may come in any
    order; amplitudes refer to t = 0. Unusable input raises ``ValueError``; a fit that cannot
    be made returns ``success=False`` with the reason. Ctrl-C stops a long fit.

    Photon-counting histograms: with ``irf`` (the measured instrument response, one value per
    bin; t must then be the uniform, ascending bin centres) the model is
    Σ_k A_k·(IRF ⊛ e^(−t/τ_k)) [+ offset] on the bins, the convolution exact for the binned
    IRF. The IRF is normalised to unit sum, so A_k is the height a term would have right after
    an instantaneous pulse. ``irf_background`` deals with the floor of dark counts under the
    IRF: "auto" (the default) estimates it from the bins clear of the IRF's peak, subtracts it
    on the IRF's support and sets the IRF to zero outside it; a number is taken as the floor;
    None or "none" uses the IRF as given. What may spoil the fit through the IRF (a large floor,
    the IRF cut off by the window, too few counts, ...) is added to ``message`` and
    ``warnings`` with an ``irf-`` code. ``irf_shift="fit"`` fits how far the
    IRF sits from where it acts (units of t, positive later; by band-limited interpolation,
    any fraction of a bin); a number fixes it. The result's ``irf_shift`` and
    ``irf_shift_stderr`` give it. ``period`` (the laser's) makes the model periodic: the tails
    of earlier pulses and the part of the IRF moved past the end of the window appear at its
    start, so decay times longer than the period come out right. Without an IRF, ``period``
    fits e^(−t/τ)/(1 − e^(−T/τ)) with t the time since the pulse (0 ≤ t ≤ period).

    ``fix`` holds parameters at given values, keyed by the names of ``parameter_names``:
    ``{"amplitude1": 2.0, "rate2": 0.25, "offset": 0.0, "irf_shift": 0.04}``. Terms are
    numbered in ascending decay time; fixing an amplitude or a rate needs an integer
    ``n_components``, and "offset" adds a constant held at that value (``offset=True`` is then
    implied). A fixed rate is a term of fixed decay time, like ``decay_times``, and keeps its
    number only while its decay time stays in that place (else a warning says so). Fixed
    parameters have zero error; the result's ``fixed`` flags them, one per parameter name.
    """
    func = "fit_exponentials"
    tv = v.as_real_array(t, "t", func, ndim=1)
    yv = v.as_real_array(y, "y", func, ndim=1)
    v.check_same_length(func, t=tv, y=yv)
    noise = v.noise(noise, func, v.MAGNITUDE_NOISES)
    criterion = v.criterion(criterion, func)
    has_offset = v.bool_scalar(offset, "offset", func)
    poisson = noise == "poisson"
    kmax = v.int_scalar(max_components, "max_components", func, lo=1, hi=8)
    if noise == "rician" and irf is not None:
        raise ValueError(f"{func}: noise='rician' (magnitude data) cannot be fitted through an "
                         "IRF; photon-counting histograms take noise='poisson'")

    fixed_rates = np.zeros(0, dtype=np.float64)
    if decay_times is not None:
        fixed_rates = _decay_times_option(decay_times, func)
    k_given = (-1 if isinstance(n_components, str) else
               v.int_scalar(n_components, "n_components", func, lo=0, hi=8))
    k_fix = int(fixed_rates.size) if fixed_rates.size else k_given
    held = _fix.check(fix, _fix.term_names(("amplitude", "rate"), k_fix) + ["offset"]
                      + (["irf_shift"] if irf is not None else []), func,
                      per_term=("amplitude", "rate"), k=k_fix)
    fixed_amplitudes = _fix.by_rank(held, "amplitude", k_fix)
    fixed_offset = held.get("offset", math.nan)
    if "offset" in held:
        has_offset = True
    if "irf_shift" in held:
        if not (isinstance(irf_shift, str) and irf_shift == "fit"):
            raise ValueError(f"{func}: fix['irf_shift'] conflicts with irf_shift={irf_shift!r}; "
                             "give the shift in one of them")
        irf_shift = held["irf_shift"]
    held_rates = _fix.by_rank(held, "rate", k_fix)
    if held_rates.size:
        if fixed_rates.size:
            raise ValueError(f"{func}: fixing a rate conflicts with decay_times=; give the fixed "
                             "decay times in one of them")
        if np.any(held_rates[~np.isnan(held_rates)] <= 0):
            raise ValueError(f"{func}: a fixed rate must be > 0")
        fixed_rates = held_rates
    if isinstance(n_components, str):
        if n_components != "auto":
            raise ValueError(f"{func}: n_components must be 'auto' or an integer, got {n_components!r}")
        k = -1
    else:
        k = v.int_scalar(n_components, "n_components", func, lo=0, hi=8)
        if k == 0 and not has_offset:
            raise ValueError(f"{func}: n_components=0 needs offset=True (a background-only model)")
        if fixed_rates.size and k != fixed_rates.size:
            raise ValueError(f"{func}: n_components={k} differs from the {fixed_rates.size} decay_times given")
    if fixed_rates.size:
        k = int(fixed_rates.size)

    sig = v.sigma(sigma, func, shape=tv.shape, poisson=poisson)
    if sig is not None:
        sig = np.ascontiguousarray(sig.reshape(-1))
    if poisson:
        v.check_counts(yv, "y", func)
    if noise == "rician":
        v.check_rician(yv, sig, func)

    rate_min = rate_max = 0.0
    if bounds is not None:
        if not isinstance(bounds, (tuple, list)) or len(bounds) != 2:
            raise TypeError(f"{func}: bounds must be a pair (lo, hi) of decay times")
        lo = v.real_scalar(bounds[0], "bounds[0]", func, lo=0.0, lo_open=True)
        hi = v.real_scalar(bounds[1], "bounds[1]", func, lo=lo, lo_open=True)
        rate_min, rate_max = 1.0 / hi, 1.0 / lo

    off = 1 if has_offset else 0
    nfixed = int(np.count_nonzero(~np.isnan(fixed_rates)))
    nfree = int(np.count_nonzero(np.isnan(fixed_rates))) if fixed_rates.size else k
    need = (2 * nfree + nfixed + off + 1) if k >= 0 else 3 + off
    what = f"{k} component{'s' if k != 1 else ''}" if k >= 0 else "one component"
    v.check_sample_count(tv.size, need, func, f" for {what}")
    v.check_interval(tv, func)
    # The candidates' basis, derivative and Jacobian arrays: measured at about 100 doubles a
    # sample and term at most, twice that under a likelihood refinement, four times through an
    # IRF.
    terms = (k + 1) if k >= 0 else kmax
    per_sample = 8 * 30 * (terms + 1) * (1 if noise == "gaussian" else 2) * (4 if irf is not None else 1)
    _limits.check_bytes(func, f"a fit of {tv.size} samples", tv.size * per_sample)

    from .lifetime import prepare_response

    response = prepare_response(tv, irf, irf_shift, period, irf_background, func)
    options = _native.ExpFitOptions(
        n_components=-1 if fixed_rates.size else k, max_components=kmax,
        noise=_native.Noise[noise], offset=has_offset, criterion=_native.Criterion[criterion],
        fixed_rates=fixed_rates, rate_min=rate_min, rate_max=rate_max,
        fixed_amplitudes=fixed_amplitudes, fixed_offset=fixed_offset)
    if sig is not None:
        options.sigma = sig
    if response is not None:
        if response.fit_shift:
            v.check_sample_count(tv.size, need + 1, func, " with the IRF shift")
        raw = _native.fit_reconvolution(tv, yv, response.options(options))
        result = _from_native(raw, tv, yv, sig, noise, criterion, has_offset, response.irf,
                              response.period or None, held)
        response.annotate(result)
    else:
        result = _from_native(_native.fit_exponentials(tv, yv, options), tv, yv, sig, noise,
                              criterion, has_offset, held=held)
    keep_options(result, bounds=bounds)
    _warnings.emit(result.warnings)
    return result


def _from_native(raw: _native.ExpFitResult, t: Array, y: Array, sigma: Array | None,
                 noise: str, criterion: str, has_offset: bool, irf: Array | None = None,
                 period: float | None = None,
                 held: Mapping[str, float] | None = None) -> ExponentialFit:
    k = raw.n_components
    names = [f"amplitude{i + 1}" for i in range(k)] + [f"rate{i + 1}" for i in range(k)]
    shifted = isinstance(raw, _native.ReconvolutionResult) and raw.shift_fitted
    irf_shift = irf_shift_stderr = math.nan
    if isinstance(raw, _native.ReconvolutionResult) and irf is not None:
        irf_shift, irf_shift_stderr = raw.irf_shift, raw.irf_shift_stderr
    covariance = raw.covariance
    if has_offset and covariance.shape[0] == 2 * k + 1 + int(shifted):
        names.append("offset")
    if shifted:
        names.append("irf_shift")
    candidates = candidates_of(raw.candidates, criterion)
    checks, message = _warnings.fit_checks(
        taus=raw.decay_times, t=t, y=y, noise=noise, sigma_given=sigma is not None,
        has_offset=has_offset, period=period, redchi=raw.redchi, dof=raw.dof,
        message=raw.message)
    warned = list(checks)
    if candidates["n_components"].size > 1:
        values = {"bic": candidates["bic"], "aicc": candidates["aicc"],
                  "aic": candidates["aic"]}[criterion]
        warned += _warnings.weak_evidence(candidates["n_components"], values,
                                          candidates["usable"], candidates["chosen"], criterion)
    held = dict(held or {})
    rate_fixed = np.asarray(raw.rate_fixed, dtype=bool)
    moved = [name for name in held if name.startswith("rate")
             and not (int(name[4:]) <= k and rate_fixed[int(name[4:]) - 1])]
    if moved and raw.success:
        warned.append(_warnings.Warning(
            "fixed-rate-moved",
            f"the fixed {', '.join(moved)} is not that term in ascending decay time: the free "
            "terms crossed it (the fixed term is the one marked fixed)"))
    fixed = _fix.flags(names, {n for n in held if not n.startswith("rate")}
                       | {f"rate{i + 1}" for i in range(k) if rate_fixed[i]})
    return ExponentialFit(
        success=raw.success, message=message, warnings=tuple(warned),
        amplitudes=raw.amplitudes, amplitudes_stderr=raw.amplitudes_stderr,
        rates=raw.rates, rates_stderr=raw.rates_stderr, decay_times=raw.decay_times,
        decay_times_stderr=raw.decay_times_stderr, offset=raw.offset,
        offset_stderr=raw.offset_stderr, covariance=covariance,
        correlation=raw.correlation, parameter_names=names, fractions=raw.fractions,
        fractions_stderr=raw.fractions_stderr,
        mean_decay_time_amplitude=raw.mean_decay_time_amplitude,
        mean_decay_time_amplitude_stderr=raw.mean_decay_time_amplitude_stderr,
        mean_decay_time_intensity=raw.mean_decay_time_intensity,
        mean_decay_time_intensity_stderr=raw.mean_decay_time_intensity_stderr,
        chisqr=raw.chisqr, redchi=raw.redchi, aic=raw.aic, aicc=raw.aicc, bic=raw.bic,
        log_likelihood=raw.log_likelihood, n_components=k, dof=raw.dof,
        candidates=candidates, residuals=y - raw.model, nfev=raw.nfev, noise=noise,
        criterion=criterion, has_offset=has_offset, fixed=fixed, t=t, y=y,
        sigma=sigma,
        irf_shift=irf_shift, irf_shift_stderr=irf_shift_stderr, irf=irf, period=period)
