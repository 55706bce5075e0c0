"""Time-resolved fluorescence anisotropy: the parallel (VV) and perpendicular (VH) decays
fitted together through the instrument response.

The model is I∥(t) = I(t)·(1 + 2r(t))/3 and I⊥(t) = I(t)·(1 − r(t))/(3G), with the intensity
I(t) = Σ_i a_i·e^(−t/τ_i) and the anisotropy r(t) = Σ_k r0_k·e^(−t/θ_k), both convolved with
the IRF. G is the G factor as it enters r(t) = (VV − G·VH)/(VV + 2G·VH); the total intensity
is VV + 2G·VH.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, ClassVar, TypeAlias

import numpy as np
import numpy.typing as npt

from . import _fix, _format, _native
from . import _validate as v
from . import _warnings
from ._progress import progress_bar
from ._results import CurveStatus, Result, component_table, correlation_table
from ._types import ArrayLike, Auto, Criterion, FloatArray, IrfBackground, IrfShift, Noise
from .fit import candidates_of
from .lifetime import Response, interpolate_bins, prepare_response

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["AnisotropyBatchFit", "AnisotropyFit", "fit_anisotropy", "fit_anisotropy_batch"]

Array: TypeAlias = npt.NDArray[np.float64]

# The box of each initial anisotropy (one-photon excitation allows −0.2 to 0.4).
R0_BOUNDS = (-0.2, 0.4)
_MAX_LIFETIMES = 4
_MAX_ROTATIONS = 3


def _ratio(vv: Array, vh: Array, g: float) -> Array:
    """(VV − G·VH)/(VV + 2G·VH), NaN where the total is below 5 % of its peak."""
    total = vv + 2.0 * g * vh
    peak = float(np.max(total)) if total.size else 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        r = (vv - g * vh) / total
    return np.where(total > 0.05 * peak, r, np.nan)


class AnisotropyFit(Result):
    """A joint fit of the parallel and perpendicular decays, terms by ascending lifetime and
    rotations by ascending rotation time.

    ``parameter_names`` label the rows of ``covariance``: amplitude1…, lifetime1…, r0_1…,
    theta1…, [offset], [irf_shift]; fixed ones have zero error and are flagged in ``fixed``.
    ``r0_sum`` is Σ r0 (the anisotropy right after excitation) with its error; the fit does
    not impose Σ r0 ≤ 0.4, it warns ("r0-sum-exceeded") when the sum lies above by more than
    its error. ``residuals`` has two rows, VV's and VH's. ``candidates`` holds one row per
    pair (n_lifetimes, n_rotations) tried.
    """

    _fields = (
        "amplitudes", "amplitudes_stderr", "lifetimes", "lifetimes_stderr", "r0", "r0_stderr",
        "rotation_times", "rotation_times_stderr", "r0_sum", "r0_sum_stderr", "offset",
        "offset_stderr", "irf_shift", "irf_shift_stderr", "g_factor", "n_lifetimes",
        "n_rotations", "covariance", "correlation", "parameter_names", "rss", "chisqr",
        "redchi", "aic", "aicc", "bic", "log_likelihood", "dof", "candidates", "residuals",
        "nfev", "noise", "criterion", "has_offset", "t", "vv", "vh", "sigma", "irf", "period",
        "fixed")
    _title: ClassVar[str] = "Anisotropy fit"
    _state_version: ClassVar[int] = 1

    amplitudes: Array
    amplitudes_stderr: Array
    lifetimes: Array
    lifetimes_stderr: Array
    r0: Array
    r0_stderr: Array
    rotation_times: Array
    rotation_times_stderr: Array
    r0_sum: float
    r0_sum_stderr: float
    offset: float
    offset_stderr: float
    irf_shift: float
    irf_shift_stderr: float
    g_factor: float
    n_lifetimes: int
    n_rotations: int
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
    dof: int
    candidates: dict[str, Any]
    residuals: Array
    nfev: int
    noise: str
    criterion: str
    has_offset: bool
    t: Array
    vv: Array
    vh: Array
    sigma: Array | None
    irf: Array | None
    period: float | None
    fixed: npt.NDArray[np.bool_]

    @property
    def errors(self) -> dict[str, float]:
        """The standard error of each parameter, by name."""
        diag = np.diag(self.covariance) if self.covariance.size else np.zeros(0)
        return {n: float(np.sqrt(x)) for n, x in zip(self.parameter_names, diag)}

    @property
    def model(self) -> Array:
        """The fitted VV and VH values at the samples, shape (2, N)."""
        return np.stack([self.vv, self.vh]) - self.residuals

    def anisotropy(self, t: ArrayLike) -> FloatArray:
        """r(t) = Σ r0_k·e^(−t/θ_k) as fitted, before the instrument (0 before t = 0)."""
        tv = v.as_real_array(t, "t", "AnisotropyFit.anisotropy", finite=False)
        x = np.maximum(tv, 0.0)[..., None]
        return np.asarray(np.sum(self.r0 * np.exp(-x / self.rotation_times), axis=-1))

    def predict(self, t: ArrayLike) -> FloatArray:
        """The fitted VV and VH at ``t``: shape (2, *t.shape). Through an IRF the model exists
        on the histogram's bins: between bin centres it is interpolated linearly, outside
        NaN. Without one, t is the time since the pulse."""
        model = self.model
        if self.irf is not None:
            return np.stack([np.asarray(interpolate_bins(self.t, model[i], t,
                                                         "AnisotropyFit.predict"))
                             for i in range(2)])
        tv = v.as_real_array(t, "t", "AnisotropyFit.predict", finite=False)
        x = np.maximum(tv, 0.0)[..., None]

        def decay(rate: Array) -> Array:
            e = np.exp(-x * rate)
            if self.period:
                e = e / -np.expm1(-rate * self.period)
            return np.asarray(e)

        rho = 1.0 / self.lifetimes
        par = np.zeros(tv.shape)
        per = np.zeros(tv.shape)
        for a, r in zip(self.amplitudes, rho):
            e0 = decay(np.array([r]))[..., 0]
            s = np.zeros(tv.shape)
            for r0, th in zip(self.r0, self.rotation_times):
                s = s + r0 * decay(np.array([r + 1.0 / th]))[..., 0]
            par = par + a * (e0 + 2.0 * s) / 3.0
            per = per + a * (e0 - s) / (3.0 * self.g_factor)
        return np.stack([par, per]) + self.offset

    def _repr_fields(self) -> list[str]:
        tau = ", ".join(_format.number(x, 4) for x in self.lifetimes)
        theta = ", ".join(_format.number(x, 4) for x in self.rotation_times)
        return [f"lifetimes=[{tau}]", f"rotation_times=[{theta}]",
                f"r0_sum={_format.number(self.r0_sum, 3)}", f"redchi={_format.number(self.redchi, 4)}"]

    def _marks(self, prefix: str) -> list[str]:
        return [" (fixed)" if f else "" for f in _fix.held(self.parameter_names, self.fixed, prefix)]

    def _summary(self) -> list[tuple[str, str]]:
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("noise", self.noise + ("" if self.noise == "poisson" else
                                    (", sigma given" if self.sigma is not None else
                                     ", sigma unknown (errors scaled by reduced chi-square)"))),
            ("samples", f"{self.t.size} per channel"),
            ("G factor", _format.number(self.g_factor)),
            ("lifetimes / rotations", f"{self.n_lifetimes} / {self.n_rotations}"),
            ("r0 sum", _format.with_error(self.r0_sum, self.r0_sum_stderr)),
        ]
        if self.has_offset:
            rows.append(("offset", _format.with_error(self.offset, self.offset_stderr)
                         + "".join(self._marks("offset"))))
        if self.irf is not None:
            rows.append(("IRF shift", _format.with_error(self.irf_shift, self.irf_shift_stderr)
                         + ("" if "irf_shift" in self.parameter_names else " (fixed)")))
        if self.period:
            rows.append(("pulse period", _format.number(self.period)))
        rows += [("chi-square", _format.number(self.chisqr)),
                 ("reduced chi-square", _format.number(self.redchi)),
                 ("AIC / AICc / BIC", " / ".join(_format.number(x) for x in (self.aic, self.aicc, self.bic))),
                 ("chosen by", self.criterion if len(self.candidates["chosen"]) > 1 else "fixed"),
                 ("function evaluations", str(self.nfev))]
        return rows

    def _tables(self) -> list[_format.Table]:
        def cells(values: Array, errors: Array, marks: list[str]) -> list[str]:
            return [_format.with_error(a, e) + f for a, e, f in zip(values, errors, marks)]

        life = component_table("Lifetimes", [
            ("#", [str(i + 1) for i in range(self.n_lifetimes)]),
            ("amplitude", cells(self.amplitudes, self.amplitudes_stderr, self._marks("amplitude"))),
            ("lifetime", cells(self.lifetimes, self.lifetimes_stderr, self._marks("lifetime")))])
        rot = component_table("Rotations", [
            ("#", [str(i + 1) for i in range(self.n_rotations)]),
            ("r0", cells(self.r0, self.r0_stderr, self._marks("r0_"))),
            ("rotation time", cells(self.rotation_times, self.rotation_times_stderr,
                                    self._marks("theta")))])
        c = self.candidates
        cands = component_table("Candidates", [
            ("lifetimes", [str(int(x)) for x in c["n_lifetimes"]]),
            ("rotations", [str(int(x)) for x in c["n_rotations"]]),
            ("chi-square", [_format.number(x) for x in c["chisqr"]]),
            (self.criterion.upper(), [_format.number(x) for x in c[self.criterion]]),
            (f"Δ{self.criterion.upper()}", [_format.number(x, 3) for x in c["delta"]]),
            ("chosen", ["*" if x else "" for x in c["chosen"]]),
            ("note", [str(x) for x in c["note"]])])
        return [life, rot, cands, correlation_table(self.parameter_names, self.correlation)]

    def _values(self) -> list[float]:
        """The value of each parameter, in the order of ``parameter_names``."""
        if not self.parameter_names:
            return []
        out = [*self.amplitudes, *self.lifetimes, *self.r0, *self.rotation_times]
        if self.has_offset:
            out.append(self.offset)
        if "irf_shift" in self.parameter_names:
            out.append(self.irf_shift)
        return [float(x) for x in out]

    def _frame(self) -> dict[str, Any]:
        return {"parameter": list(self.parameter_names), "value": np.array(self._values()),
                "stderr": np.sqrt(np.diag(self.covariance)) if self.covariance.size else np.zeros(0)}

    def plot(self, ax: Axes | None = None) -> Axes:
        """Both decays with their fits on a log count axis, and the anisotropy of the data,
        (VV − G·VH)/(VV + 2G·VH), with that of the fit: in a panel below when ``ax`` is not
        given, else on a second y axis of ``ax``. Returns the decays' Axes."""
        from .plotting import pyplot

        plt = pyplot()
        if ax is None:
            fig, (ax, rax) = plt.subplots(2, 1, sharex=True, figsize=(7, 6.5),
                                          gridspec_kw={"height_ratios": [3, 2]})
            fig.subplots_adjust(hspace=0.08)
        else:
            rax = ax.twinx()
        model = self.model
        for data, fit, name, color in ((self.vv, model[0], "VV", "C0"),
                                       (self.vh, model[1], "VH", "C1")):
            ax.plot(self.t, data, ".", ms=3, color=color, alpha=0.5, label=f"{name} data")
            ax.plot(self.t, fit, "-", color=color, lw=1.3, label=f"{name} fit")
        positive = np.concatenate([self.vv[self.vv > 0], self.vh[self.vh > 0]])
        ax.set_yscale("log")
        ax.set_ylim(bottom=max(0.5, float(positive.min()) * 0.5) if positive.size else 0.5)
        ax.set_ylabel("counts")
        ax.legend(loc="upper right", fontsize="small")
        ax.set_title(f"anisotropy, {self.n_lifetimes} lifetime"
                     f"{'s' if self.n_lifetimes != 1 else ''}, {self.n_rotations} rotation"
                     f"{'s' if self.n_rotations != 1 else ''}")
        rax.plot(self.t, _ratio(self.vv, self.vh, self.g_factor), ".", ms=3, color="0.45",
                 label="r(t) data")
        rax.plot(self.t, _ratio(model[0], model[1], self.g_factor), "-", color="C3", lw=1.3,
                 label="r(t) fit")
        rax.set_ylabel("anisotropy r(t)")
        rax.set_xlabel("t")
        rax.legend(loc="lower right" if rax is not ax else "best", fontsize="small")
        return ax


# -- options shared by the single fit and the batch ------------------------------------------

class _Setup:
    def __init__(self, func: str, *, t: Array, irf: Any, g_factor: Any, n_lifetimes: Any,
                 n_rotations: Any, max_lifetimes: Any, max_rotations: Any, fix: Any,
                 offset: Any, noise: Any, criterion: Any, period: Any, irf_shift: Any,
                 irf_background: Any) -> None:
        self.func = func
        self.noise = v.noise(noise, func)
        self.criterion = v.criterion(criterion, func)
        self.offset = v.bool_scalar(offset, "offset", func)
        self.g = v.real_scalar(g_factor, "g_factor", func, lo=0.0, lo_open=True)
        self.max_l = v.int_scalar(max_lifetimes, "max_lifetimes", func, lo=1, hi=_MAX_LIFETIMES)
        self.max_r = v.int_scalar(max_rotations, "max_rotations", func, lo=1, hi=_MAX_ROTATIONS)
        self.n_l = self._count(n_lifetimes, "n_lifetimes", _MAX_LIFETIMES)
        self.n_r = self._count(n_rotations, "n_rotations", _MAX_ROTATIONS)
        names = (_fix.term_names(("amplitude", "lifetime"), self.n_l)
                 + _fix.term_names(("r0_", "theta"), self.n_r) + ["offset"]
                 + (["irf_shift"] if irf is not None else []))
        if isinstance(fix, Mapping):
            for name in fix:
                for prefixes, count, what in ((("amplitude", "lifetime"), self.n_l, "n_lifetimes"),
                                              (("r0_", "theta"), self.n_r, "n_rotations")):
                    if count < 0 and isinstance(name, str) and any(
                            name.startswith(p) and name[len(p):].isdigit() for p in prefixes):
                        raise ValueError(f"{func}: fixing {name!r} needs an integer {what}")
        held = _fix.check(fix, names, func)
        for name, value in held.items():
            if (name.startswith("lifetime") or name.startswith("theta")) and not value > 0:
                raise ValueError(f"{func}: fix[{name!r}] must be > 0, got {value!r}")
            if name.startswith("r0_") and not R0_BOUNDS[0] <= value <= R0_BOUNDS[1]:
                raise ValueError(f"{func}: fix[{name!r}] must lie in [{R0_BOUNDS[0]}, "
                                 f"{R0_BOUNDS[1]}], got {value!r}")
        if "offset" in held:
            self.offset = True
        if "irf_shift" in held:
            if not (isinstance(irf_shift, str) and irf_shift == "fit"):
                raise ValueError(f"{func}: fix['irf_shift'] conflicts with irf_shift={irf_shift!r}; "
                                 "give the shift in one of them")
            irf_shift = held["irf_shift"]
        self.held = held
        self.response: Response | None = prepare_response(t, irf, irf_shift, period,
                                                           irf_background, func)
        if self.response is None and np.any(t < 0):
            raise ValueError(f"{func}: t is the time since the excitation and must be >= 0, "
                             f"got {float(np.min(t))!r}")
        self.through = self.response is not None and self.response.irf is not None

    def _count(self, value: Any, name: str, top: int) -> int:
        if isinstance(value, str):
            if value != "auto":
                raise ValueError(f"{self.func}: {name} must be 'auto' or an integer, got {value!r}")
            return -1
        return v.int_scalar(value, name, self.func, lo=1, hi=top)

    def check_samples(self, t: Array) -> None:
        need = (2 * max(self.n_l, 1) + 2 * max(self.n_r, 1) + int(self.offset)
                + int(self.through and self.response is not None and self.response.fit_shift) + 1)
        v.check_sample_count(2 * t.size, need, self.func, " (VV and VH together)")
        v.check_interval(t, self.func)

    def native(self, sigma: Array | None) -> _native.AnisotropyOptions:
        held = self.held
        o = _native.AnisotropyOptions(
            noise=_native.Noise[self.noise], offset=self.offset, g_factor=self.g,
            n_lifetimes=self.n_l, max_lifetimes=self.max_l, n_rotations=self.n_r,
            max_rotations=self.max_r, criterion=_native.Criterion[self.criterion],
            fit_shift=False, fixed_offset=held.get("offset", math.nan),
            fixed_lifetimes=_fix.by_rank(held, "lifetime", self.n_l),
            fixed_amplitudes=_fix.by_rank(held, "amplitude", self.n_l),
            fixed_rotation_times=_fix.by_rank(held, "theta", self.n_r),
            fixed_r0=_fix.by_rank(held, "r0_", self.n_r))
        if sigma is not None:
            o.sigma = sigma
        r = self.response
        if r is not None:
            o.period = r.period
            o.fit_shift = r.fit_shift
            o.shift = r.shift
            if r.irf is not None:
                o.irf = r.irf
        return o


def _sigma(sigma: Any, func: str, n: int, poisson: bool) -> Array | None:
    """σ of both channels: a scalar, one value per sample (both channels), or shape (2, N)."""
    if sigma is None:
        return None
    if poisson:
        raise ValueError(f"{func}: sigma cannot be given with noise='poisson' "
                         "(the counts set their own variance)")
    sig = v.as_real_array(sigma, "sigma", func)
    if sig.ndim == 0:
        out = sig.reshape(1)
    elif sig.shape == (n,):
        out = np.concatenate([sig, sig])
    elif sig.shape == (2, n):
        out = sig.reshape(-1)
    else:
        raise ValueError(f"{func}: sigma must be a scalar, one value per sample ({n}) or of "
                         f"shape (2, {n}) (VV's, then VH's), got shape {sig.shape}")
    v.check_positive(out, "sigma", func)
    return np.ascontiguousarray(out, dtype=np.float64)


def fit_anisotropy(t: ArrayLike, vv: ArrayLike, vh: ArrayLike, *, irf: ArrayLike | None = None,
                   g_factor: float = 1.0, n_lifetimes: int | Auto = "auto",
                   n_rotations: int | Auto = "auto", fix: Mapping[str, float] | None = None,
                   offset: bool = False, noise: Noise = "poisson", sigma: ArrayLike | None = None,
                   period: float | None = None, irf_shift: IrfShift = "fit",
                   irf_background: IrfBackground = "auto", criterion: Criterion = "bic",
                   max_lifetimes: int = 3, max_rotations: int = 2) -> AnisotropyFit:
    """Fit the parallel (``vv``) and perpendicular (``vh``) decays together.

    I∥ = I(t)·(1 + 2r(t))/3 and I⊥ = I(t)·(1 − r(t))/(3G), I(t) = Σ a_i·e^(−t/τ_i), r(t) =
    Σ r0_k·e^(−t/θ_k), both through the IRF: ``irf`` (one value per bin; t the uniform,
    ascending bin centres) with ``irf_shift``, ``irf_background`` and ``period`` as in
    :func:`sorvane.fit_exponentials`. Without ``irf``, t is the time since the pulse. G is
    ``g_factor`` as in r(t) = (VV − G·VH)/(VV + 2G·VH). The a_i are linear; τ_i, θ_k, r0_k
    (each in [−0.2, 0.4]) and the shift are found by variable projection, then (counts, the
    default ``noise="poisson"``) by maximum likelihood. The starts need no guess: lifetimes
    from an exponential fit of the total VV + 2G·VH, rotations from VV − G·VH over a grid.
    ``n_lifetimes`` / ``n_rotations`` ("auto": up to ``max_lifetimes`` / ``max_rotations``,
    chosen by ``criterion``) or integers. Σ r0 ≤ 0.4 is not imposed: the fit warns
    ("r0-sum-exceeded") when the sum lies above it by more than its error. ``offset`` adds one
    background shared by both channels. ``sigma`` (Gaussian noise): a scalar, one per sample
    or shape (2, N). ``fix`` holds parameters at values, keyed by ``parameter_names``:
    "amplitude1" …, "lifetime1" … (need an integer n_lifetimes), "r0_1" …, "theta1" … (need
    an integer n_rotations), "offset", "irf_shift".
    """
    func = "fit_anisotropy"
    tv = v.as_real_array(t, "t", func, ndim=1)
    a = v.as_real_array(vv, "vv", func, ndim=1)
    b = v.as_real_array(vh, "vh", func, ndim=1)
    v.check_same_length(func, t=tv, vv=a, vh=b)
    setup = _Setup(func, t=tv, irf=irf, g_factor=g_factor, n_lifetimes=n_lifetimes,
                   n_rotations=n_rotations, max_lifetimes=max_lifetimes,
                   max_rotations=max_rotations, fix=fix, offset=offset, noise=noise,
                   criterion=criterion, period=period, irf_shift=irf_shift,
                   irf_background=irf_background)
    poisson = setup.noise == "poisson"
    sig = _sigma(sigma, func, tv.size, poisson)
    if poisson:
        v.check_counts(a, "vv", func)
        v.check_counts(b, "vh", func)
    setup.check_samples(tv)
    raw = _native.fit_anisotropy(tv, a, b, setup.native(sig))
    result = _from_native(raw, setup, tv, a, b, sig)
    if setup.response is not None:
        setup.response.annotate(result)
    _warnings.emit(result.warnings)
    return result


def _from_native(raw: _native.AnisotropyResult, setup: _Setup, t: Array, vv: Array, vh: Array,
                 sig: Array | None) -> AnisotropyFit:
    nl, nr = raw.n_lifetimes, raw.n_rotations
    names = (_fix.term_names(("amplitude", "lifetime"), nl)
             + _fix.term_names(("r0_", "theta"), nr))
    if setup.offset:
        names.append("offset")
    if raw.shift_fitted:
        names.append("irf_shift")
    if raw.covariance.shape[0] != len(names):  # no fit: no parameters to name
        names = []
    candidates = dict(candidates_of(raw.candidates, setup.criterion))
    candidates["n_lifetimes"] = np.array(raw.candidate_lifetimes, dtype=np.int64)
    candidates["n_rotations"] = np.array(raw.candidate_rotations, dtype=np.int64)
    warned = list(_warnings.from_message(raw.message))
    if poisson_dispersion := (_warnings.dispersion(raw.redchi, raw.dof)
                              if setup.noise == "poisson" else ()):
        warned += poisson_dispersion
    model = np.asarray(raw.model)
    n = t.size
    residuals = (np.stack([vv, vh]) - model.reshape(2, n)) if model.size == 2 * n else \
        np.full((2, n), np.nan)
    through = setup.through
    r = setup.response
    return AnisotropyFit(
        success=raw.success, message=raw.message, warnings=tuple(warned),
        amplitudes=raw.amplitudes, amplitudes_stderr=raw.amplitudes_stderr,
        lifetimes=raw.lifetimes, lifetimes_stderr=raw.lifetimes_stderr, r0=raw.r0,
        r0_stderr=raw.r0_stderr, rotation_times=raw.rotation_times,
        rotation_times_stderr=raw.rotation_times_stderr, r0_sum=raw.r0_sum,
        r0_sum_stderr=raw.r0_sum_stderr, offset=raw.offset, offset_stderr=raw.offset_stderr,
        irf_shift=raw.irf_shift if through else math.nan,
        irf_shift_stderr=raw.irf_shift_stderr if through else math.nan, g_factor=setup.g,
        n_lifetimes=nl, n_rotations=nr, covariance=raw.covariance,
        correlation=raw.correlation, parameter_names=names, rss=raw.rss, chisqr=raw.chisqr,
        redchi=raw.redchi, aic=raw.aic, aicc=raw.aicc, bic=raw.bic,
        log_likelihood=raw.log_likelihood, dof=raw.dof, candidates=candidates,
        residuals=residuals, nfev=raw.nfev, noise=setup.noise, criterion=setup.criterion,
        has_offset=setup.offset, t=t, vv=vv, vh=vh, sigma=sig,
        irf=r.irf if through and r is not None else None,
        period=(r.period if r is not None else 0.0) or None,
        fixed=_fix.flags(names, set(setup.held)))


# -- many pairs of decays ------------------------------------------------------------------------

BATCH_REASONS: tuple[str, ...] = ("ok", "not converged", "no signal (constant data)",
                                  "no fit found", "unusable data (non-finite values or "
                                                  "negative counts)")
_PER_LIFETIME = ("amplitudes", "amplitudes_stderr", "lifetimes", "lifetimes_stderr")
_PER_ROTATION = ("r0", "r0_stderr", "rotation_times", "rotation_times_stderr")
_PER_CURVE = ("r0_sum", "offset", "irf_shift", "chisqr", "redchi", "bic", "n_lifetimes",
              "n_rotations", "nfev", "status")
_INTEGER = {"n_lifetimes": np.int32, "n_rotations": np.int32, "nfev": np.int32,
            "status": np.int8}


class AnisotropyBatchFit(CurveStatus, Result):
    """Anisotropy fits of many pairs of decays (an image): arrays shaped like the pair axes.

    Per-lifetime arrays (``amplitudes``, ``lifetimes`` and errors) have shape (..., L), per-
    rotation ones (``r0``, ``rotation_times`` and errors) (..., R), padded with NaN past a
    pair's count; per-pair arrays (``r0_sum``, ``offset``, ``irf_shift``, ``chisqr``,
    ``redchi``, ``bic``, ``n_lifetimes``, ``n_rotations``, ``success``, ``status``) have shape
    (...). Each pair's figures are those of :func:`fit_anisotropy` on it alone; ``status``
    indexes ``AnisotropyBatchFit.REASONS``.
    """

    REASONS: ClassVar[tuple[str, ...]] = BATCH_REASONS
    _fields = (*_PER_LIFETIME, *_PER_ROTATION, *_PER_CURVE, "g_factor", "noise", "criterion",
               "has_offset", "t", "fixed")
    _title: ClassVar[str] = "Batch of anisotropy fits"

    amplitudes: Array
    amplitudes_stderr: Array
    lifetimes: Array
    lifetimes_stderr: Array
    r0: Array
    r0_stderr: Array
    rotation_times: Array
    rotation_times_stderr: Array
    r0_sum: Array
    offset: Array
    irf_shift: Array
    chisqr: Array
    redchi: Array
    bic: Array
    n_lifetimes: npt.NDArray[np.int32]
    n_rotations: npt.NDArray[np.int32]
    nfev: npt.NDArray[np.int32]
    status: npt.NDArray[np.int8]
    success: npt.NDArray[np.bool_]  # type: ignore[assignment]  # per pair here
    g_factor: float
    noise: str
    criterion: str
    has_offset: bool
    t: Array
    fixed: dict[str, float]

    def __repr__(self) -> str:
        ok = int(np.count_nonzero(self.success))
        return f"<AnisotropyBatchFit shape={self.shape} fitted={ok}/{self.success.size}>"

    def _summary(self) -> list[tuple[str, str]]:
        ok = self.success
        rows = [("message", self.message), ("pairs", f"{ok.size} in shape {self.shape}"),
                ("fitted", f"{int(np.count_nonzero(ok))} of {ok.size}"),
                ("G factor", _format.number(self.g_factor)), ("noise", self.noise)]
        if ok.any():
            theta = self.rotation_times[..., 0][ok]
            rows.append(("median rotation time 1", _format.number(float(np.median(theta)), 4)))
            rows.append(("median r0 sum", _format.number(float(np.median(self.r0_sum[ok])), 4)))
        return rows

    def _frame(self) -> dict[str, Any]:
        total = int(self.success.size)
        cols: dict[str, Any] = {}
        for name in (*_PER_LIFETIME, *_PER_ROTATION):
            arr = getattr(self, name).reshape(total, -1)
            for j in range(arr.shape[1]):
                cols[f"{name}_{j + 1}"] = arr[:, j]
        for name in (*_PER_CURVE, "success"):
            cols[name] = getattr(self, name).reshape(total)
        return cols

    def plot(self, ax: Axes | None = None, *, field: str = "rotation_times", term: int = 1) -> Axes:
        """A map of ``field`` (term ``term`` of a per-term field) for pairs on a 2-D grid,
        row 0 at the top; a histogram over the fitted pairs otherwise. Returns the Axes."""
        from .plotting import pyplot

        func = "AnisotropyBatchFit.plot"
        names = (*_PER_LIFETIME, *_PER_ROTATION, "r0_sum", "offset", "irf_shift", "redchi")
        values = np.asarray(getattr(self, v.choice(field, "field", func, names)), dtype=np.float64)
        if values.ndim > self.success.ndim:
            j = v.int_scalar(term, "term", func, lo=1, hi=values.shape[-1])
            values = values[..., j - 1]
        values = np.where(self.success, values, np.nan)
        plt = pyplot()
        if ax is None:
            _, ax = plt.subplots(figsize=(6, 4.5))
        if values.ndim == 2:
            im = ax.imshow(values, origin="upper", cmap="viridis")
            ax.figure.colorbar(im, ax=ax, label=field)
        else:
            finite = values[np.isfinite(values)]
            ax.hist(finite, bins=30)
            ax.set_xlabel(field)
            ax.set_ylabel("pairs")
        ax.set_title(f"{field} over the fitted pairs")
        return ax


def fit_anisotropy_batch(t: ArrayLike, VV: ArrayLike, VH: ArrayLike, *,
                         irf: ArrayLike | None = None, g_factor: float = 1.0,
                         n_lifetimes: int | Auto = "auto", n_rotations: int | Auto = "auto",
                         fix: Mapping[str, float] | None = None, offset: bool = False,
                         noise: Noise = "poisson", sigma: float | None = None,
                         period: float | None = None, irf_shift: IrfShift = "fit",
                         irf_background: IrfBackground = "auto", criterion: Criterion = "bic",
                         max_lifetimes: int = 3, max_rotations: int = 2,
                         threads: int | None = None, progress: bool = False) -> AnisotropyBatchFit:
    """:func:`fit_anisotropy` of every pair (``VV[..., :]``, ``VH[..., :]``), one IRF for all.

    ``VV`` and ``VH`` have the same shape (..., N), the samples on the last axis. The pairs are
    fitted in C++ on ``threads`` worker threads (the package's one thread runner) without the
    interpreter lock; ``progress=True`` shows a bar; Ctrl-C stops with KeyboardInterrupt. A
    pair that cannot be fitted gets NaN figures, ``success=False`` and its ``status``.
    ``sigma`` is one value for every sample (Gaussian noise) or None.
    """
    func = "fit_anisotropy_batch"
    tv = v.as_real_array(t, "t", func, ndim=1)
    a = v.as_real_array(VV, "VV", func, min_ndim=1, finite=False)
    b = v.as_real_array(VH, "VH", func, min_ndim=1, finite=False)
    if a.shape != b.shape:
        raise ValueError(f"{func}: VV and VH must have the same shape, got {a.shape} and {b.shape}")
    if a.shape[-1] != tv.size:
        raise ValueError(f"{func}: t has {tv.size} samples but the last axis of VV has {a.shape[-1]}")
    setup = _Setup(func, t=tv, irf=irf, g_factor=g_factor, n_lifetimes=n_lifetimes,
                   n_rotations=n_rotations, max_lifetimes=max_lifetimes,
                   max_rotations=max_rotations, fix=fix, offset=offset, noise=noise,
                   criterion=criterion, period=period, irf_shift=irf_shift,
                   irf_background=irf_background)
    sig = None
    if sigma is not None:
        sig = _sigma(v.real_scalar(sigma, "sigma", func), func, tv.size, setup.noise == "poisson")
    setup.check_samples(tv)
    nthreads = v.threads(threads, func)
    show = v.bool_scalar(progress, "progress", func)
    lead = a.shape[:-1]
    fa = np.ascontiguousarray(a.reshape(-1, tv.size))
    fb = np.ascontiguousarray(b.reshape(-1, tv.size))
    with progress_bar(show, total=fa.shape[0], desc=func, unit="pair") as report:
        raw = _native.fit_anisotropy_batch(tv, fa, fb, setup.native(sig), nthreads, report)
    values: dict[str, Any] = {}
    for name in (*_PER_LIFETIME, *_PER_ROTATION):
        arr = np.array(getattr(raw, name))
        values[name] = arr.reshape(lead + arr.shape[-1:])
    for name in _PER_CURVE:
        values[name] = np.asarray(getattr(raw, name)).astype(
            _INTEGER.get(name, np.float64)).reshape(lead)
    success = np.asarray(raw.success).astype(bool).reshape(lead)
    total = int(success.size)
    ok = int(np.count_nonzero(success))
    message = f"{ok} of {total} pair{'s' if total != 1 else ''} fitted"
    warned: list[_warnings.Warning] = []
    if ok < total:
        warned.append(_warnings.Warning("not-fitted", f"{total - ok} of {total} pairs: no fit "
                                                      "(AnisotropyBatchFit.failures() gives the reasons)"))
    result = AnisotropyBatchFit(
        success=success, message=message, warnings=tuple(warned), **values,
        g_factor=setup.g, noise=setup.noise, criterion=setup.criterion,
        has_offset=setup.offset, t=tv, fixed=dict(setup.held))
    if setup.response is not None:
        setup.response.annotate(result)
    _warnings.emit(result.warnings)
    return result
