"""Continuous decay-time distributions: a regularised, non-negative inverse of sampled decays.

y(t) ≈ Σ_j a_j·k(t, τ_j) [+ c] with a_j >= 0 on a logarithmic grid of decay times, k the
decay e^(−t/τ) or a recovery 1 − 2e^(−t/τ) / 1 − e^(−t/τ), the amplitudes minimising
‖W(Ka − y)‖² + α²‖La‖² with α chosen from the data.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, ClassVar, overload

import numpy as np
import numpy.typing as npt

from . import _format, _limits, _native
from . import _validate as v
from . import _warnings
from ._optional import require
from ._results import Result, component_table
from ._types import ArrayLike, FloatArray, Penalty, RegularizationRule, SpectrumKernel

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["DecaySpectra", "DecaySpectrum", "SpectrumResult", "decay_spectrum"]

Array = npt.NDArray[np.float64]

_EMPTY = np.zeros(0, dtype=np.float64)
_PEAK_FIELDS = ("position", "width", "area", "mean_log_tau", "std_log_tau")
_DEFAULT_TAUS = 100
# Rows of the per-curve table of a report; the DataFrame holds all.
_REPORT_ROWS = 20
_KERNELS = ("exponential", "inversion_recovery", "saturation_recovery")
# Depth of the recovery from its plateau at t = 0: k(t, τ) = 1 − depth·e^(−t/τ).
_DEPTH = {"inversion_recovery": 2.0, "saturation_recovery": 1.0}
_KERNEL_TEXT = {"exponential": "decay e^(-t/tau)",
                "inversion_recovery": "inversion recovery 1 - 2e^(-t/tau)",
                "saturation_recovery": "saturation recovery 1 - e^(-t/tau)"}


def _kernel_values(kernel: str, t: Array, tau: Array, amplitudes: Array) -> Array:
    """Σ_j a_j·k(t, τ_j) at every t."""
    e = np.exp(-np.multiply.outer(t, 1.0 / tau))
    if kernel == "exponential":
        return np.asarray(e @ amplitudes, dtype=np.float64)
    return np.asarray((1.0 - _DEPTH[kernel] * e) @ amplitudes, dtype=np.float64)


def _criterion_name(rule: str) -> str:
    return "L-curve curvature" if rule == "lcurve" else "GCV"


def _spectrum_warnings(converged: bool, at_edge: bool) -> tuple[_warnings.Warning, ...]:
    out = [] if converged else [_warnings.spectrum_not_converged()]
    return tuple(out + ([_warnings.alpha_at_edge()] if at_edge else []))


def _peak_warnings(tau: Array, amplitudes: Array, t: Array) -> tuple[_warnings.Warning, ...]:
    """The default peaks() of one spectrum that the sampling does not resolve."""
    raw = _native.spectrum_peaks(tau, np.ascontiguousarray(amplitudes), 0.1, 0.01)
    return _warnings.peaks_below_sampling(raw["position"], raw["area"], t)


def _refuse_overflow(raw: dict[str, Any], yv: Array, weighted: bool, func: str) -> None:
    """Data the solve takes to unit scale by powers of two, so any scale works, unless the
    distribution or the fit itself lies beyond the range of doubles: then a ValueError, not
    a result."""
    if all(np.all(np.isfinite(raw[key])) for key in ("amplitudes", "fit", "offset", "alpha")):
        return
    args = "y and sigma give" if weighted else "y gives"
    raise ValueError(f"{func}: {args} a distribution beyond double precision (largest "
                     f"|y| = {float(np.max(np.abs(yv)))!r}); rescale y")


def _choice_message(rule: str, alpha: float, at_edge: bool) -> str:
    if rule == "fixed":
        text = f"alpha fixed at {alpha:.6g}"
    elif rule == "gcv":
        text = f"alpha = {alpha:.6g} by generalised cross-validation"
    else:
        text = f"alpha = {alpha:.6g} at the corner of the L-curve"
    if at_edge:
        text += "; it is at the edge of the searched range, pass alphas= to widen it"
    return text


class SpectrumResult(Result):
    """What a spectrum and a stack of spectra share: ``peaks()``, ``plot()`` and ``report()``
    with one signature, so code written for either type-checks on what
    :func:`decay_spectrum` returns without narrowing it first."""

    _state_version: ClassVar[int] = 2

    tau: Array
    regularization: str
    penalty: str
    kernel: str

    def _upgrade_state(self, state: dict[str, Any]) -> dict[str, Any]:
        # Spectra saved before the recovery kernels were all decays.
        if state.get("version") == 1:
            return {"version": 2, "fields": {"kernel": "exponential", **state["fields"]}}
        return super()._upgrade_state(state)

    def peaks(self, *, prominence: float = 0.1, min_area: float = 0.01) -> dict[str, Array]:
        raise NotImplementedError

    def plot(self, ax: Axes | None = None) -> Axes:
        raise NotImplementedError


class DecaySpectrum(SpectrumResult):
    """A distribution of decay times fitted to one decay (or recovery, see ``kernel``).

    ``amplitudes[j]`` is the amplitude of k(t, τ_j): of e^(−t/τ_j) for a decay (so the
    amplitudes add up to the fitted signal at t = 0, less the offset), of the recovery
    1 − 2e^(−t/τ_j) or 1 − e^(−t/τ_j) otherwise (they add up to the plateau, less the
    baseline ``offset``), and ``density`` the same per unit of ln τ. ``alphas``
    and ``criterion`` hold the regularisation search: GCV values, or the L-curve curvature
    (NaN where it is not defined or not eligible), with ``residual_norms`` ‖W(fit − y)‖ and
    ``penalty_norms`` ‖La‖ at each α. A fixed α gives that α and its GCV.
    """

    _fields = ("tau", "amplitudes", "density", "offset", "alpha", "regularization", "penalty",
               "kernel", "alphas", "criterion", "residual_norms", "penalty_norms", "fit", "residuals",
               "chisqr", "effective_params", "gcv", "t", "y", "sigma")
    _title: ClassVar[str] = "Decay-time spectrum"

    tau: Array
    amplitudes: Array
    density: Array
    offset: float
    alpha: float
    regularization: str
    penalty: str
    kernel: str
    alphas: Array
    criterion: Array
    residual_norms: Array
    penalty_norms: Array
    fit: Array
    residuals: Array
    chisqr: float
    effective_params: float
    gcv: float
    t: Array
    y: Array
    sigma: Array | None

    @overload
    def predict(self, t: float) -> float: ...
    @overload
    def predict(self, t: ArrayLike) -> FloatArray: ...
    def predict(self, t: ArrayLike) -> float | FloatArray:
        """Σ_j a_j·k(t, τ_j) + offset at ``t`` (a scalar gives a float)."""
        tv = v.as_real_array(t, "t", "DecaySpectrum.predict", finite=False)
        if self.kernel == "exponential":
            zeros = np.zeros_like(self.tau)
            out = np.asarray(_native.reconstruct(self.amplitudes, 1.0 / self.tau, zeros, zeros,
                                                 tv, 0))
        else:
            flat = np.atleast_1d(tv).reshape(-1)
            out = _kernel_values(self.kernel, flat, self.tau, self.amplitudes).reshape(tv.shape)
        out = out + self.offset
        return float(out) if tv.ndim == 0 else out

    def peaks(self, *, prominence: float = 0.1, min_area: float = 0.01) -> dict[str, Array]:
        """The peaks of the distribution, one entry per peak in ascending τ.

        Peaks are split at local minima of the amplitudes; a split whose valley stays above
        (1 − ``prominence``) times the lower of its two maxima is undone, so ripples do not
        cut a peak. A valley point counts half to each side. ``position`` is
        exp(``mean_log_tau``), the amplitude-weighted geometric mean decay time (not tied to
        the grid step); ``area`` the sum of the peak's amplitudes; ``std_log_tau`` the
        amplitude-weighted spread of ln τ; ``width`` the full width at half maximum of the
        density, in units of ln τ. Peaks holding at most ``min_area`` of the total area are
        left out.
        """
        func = "DecaySpectrum.peaks"
        prom = v.real_scalar(prominence, "prominence", func, lo=0.0, hi=1.0)
        small = v.real_scalar(min_area, "min_area", func, lo=0.0, hi=1.0, hi_open=True)
        raw = _native.spectrum_peaks(self.tau, self.amplitudes, prom, small)
        return {name: np.asarray(raw[name], dtype=np.float64) for name in _PEAK_FIELDS}

    @property
    def total_area(self) -> float:
        return float(np.sum(self.amplitudes))

    def _repr_fields(self) -> list[str]:
        return [f"alpha={self.alpha:.4g}", f"n_tau={self.tau.size}",
                f"n_peaks={self.peaks()['area'].size}"]

    def _summary(self) -> list[tuple[str, str]]:
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("kernel", _KERNEL_TEXT[self.kernel]),
            ("regularization", f"{self.regularization} ({self.penalty} penalty)"),
            ("alpha", _format.number(self.alpha)),
            ("samples", str(self.t.size)),
            ("decay times", f"{self.tau.size} from {_format.number(self.tau[0], 4)} "
                            f"to {_format.number(self.tau[-1], 4)}"),
            ("chi-square", _format.number(self.chisqr)),
            ("effective parameters", _format.number(self.effective_params, 4)),
            ("total amplitude", _format.number(self.total_area)),
        ]
        if self.offset != 0.0 or self.kernel != "exponential":
            rows.append(("baseline" if self.kernel != "exponential" else "offset",
                         _format.number(self.offset)))
        return rows

    def _tables(self) -> list[_format.Table]:
        p = self.peaks()
        total = self.total_area
        cols = [
            ("#", [str(i + 1) for i in range(p["area"].size)]),
            ("position", [_format.number(x) for x in p["position"]]),
            ("area", [_format.number(x) for x in p["area"]]),
            ("fraction", [_format.number(x / total, 3) if total > 0 else "nan" for x in p["area"]]),
            ("width (ln)", [_format.number(x, 3) for x in p["width"]]),
            ("std ln tau", [_format.number(x, 3) for x in p["std_log_tau"]]),
        ]
        return [component_table("Peaks", cols)]

    def _frame(self) -> dict[str, Any]:
        return {"tau": self.tau, "amplitude": self.amplitudes, "density": self.density}

    def plot(self, ax: Axes | None = None, *, data: bool = True) -> Axes:
        """The distribution against τ on a log axis, peaks marked; beside it the data and fit.

        Returns the Axes of the distribution. With ``ax`` given (or ``data=False``) only the
        distribution is drawn.
        """
        from .plotting import plot_decay_fit, pyplot

        plt = pyplot()
        dax = None
        if ax is None:
            if data:
                fig, (ax, dax) = plt.subplots(1, 2, figsize=(11, 4.2))
                fig.subplots_adjust(wspace=0.28)
            else:
                _, ax = plt.subplots(figsize=(6.5, 4.2))
        ax.plot(self.tau, self.density, "-", color="C0", lw=1.6, label="distribution")
        ax.fill_between(self.tau, self.density, color="C0", alpha=0.15)
        for x in self.peaks()["position"]:
            ax.axvline(x, color="C3", ls=":", lw=1.0)
        ax.set_xscale("log")
        ax.set_xlabel("decay time τ" if self.kernel == "exponential" else "recovery time τ (T1)")
        ax.set_ylabel("amplitude per unit ln τ")
        what = "decay-time" if self.kernel == "exponential" else \
            f"T1 ({self.kernel.replace('_', ' ')})"
        ax.set_title(f"{what} distribution (α = {self.alpha:.3g}, {self.regularization})")
        if dax is not None:
            plot_decay_fit(self.t, self.y, self.predict, [], ax=dax, residuals=False,
                           title="data and fit")
        return ax


class DecaySpectra(SpectrumResult):
    """Distributions of decay times fitted to many decays sharing times and decay times.

    Arrays keep the leading shape of the input: ``amplitudes`` and ``density`` are
    ``shape + (len(tau),)``, ``fit`` and ``residuals`` ``shape + (len(t),)``, ``alpha``,
    ``chisqr``, ``offset``, ``effective_params`` and ``gcv`` ``shape``. With a shared α,
    ``alphas``/``criterion``/``residual_norms``/``penalty_norms`` describe the pooled search
    (one α for all curves: GCV of all curves as one problem, or the L-curve of the summed
    squared norms); per curve they have a row per curve. ``curve(index)`` gives one curve as
    a :class:`DecaySpectrum`.
    """

    _fields = ("tau", "amplitudes", "density", "offset", "alpha", "shared_alpha",
               "regularization", "penalty", "kernel", "alphas", "criterion", "residual_norms",
               "penalty_norms", "fit", "residuals", "chisqr", "effective_params", "gcv", "t",
               "y", "sigma")
    _title: ClassVar[str] = "Decay-time spectra"

    tau: Array
    amplitudes: Array
    density: Array
    offset: Array
    alpha: Array
    shared_alpha: bool
    regularization: str
    penalty: str
    kernel: str
    alphas: Array
    criterion: Array
    residual_norms: Array
    penalty_norms: Array
    fit: Array
    residuals: Array
    chisqr: Array
    effective_params: Array
    gcv: Array
    t: Array
    y: Array
    sigma: Array | None

    @property
    def shape(self) -> tuple[int, ...]:
        """The leading shape: one spectrum per index."""
        return tuple(self.alpha.shape)

    def __len__(self) -> int:
        return int(self.alpha.shape[0]) if self.alpha.ndim else 1

    @property
    def total_area(self) -> Array:
        """Sum of the amplitudes of each curve."""
        return np.asarray(np.sum(self.amplitudes, axis=-1), dtype=np.float64)

    @property
    def mean_log_tau(self) -> Array:
        """Amplitude-weighted mean of ln τ of each curve (NaN for an empty distribution)."""
        area = self.total_area
        with np.errstate(invalid="ignore", divide="ignore"):
            out = (self.amplitudes @ np.log(self.tau)) / area
        return np.asarray(np.where(area > 0, out, np.nan), dtype=np.float64)

    def peaks(self, *, prominence: float = 0.1, min_area: float = 0.01) -> dict[str, Array]:
        """The peaks of every curve's distribution (see :meth:`DecaySpectrum.peaks`): each
        entry has shape ``shape + (P,)``, P the most peaks of any curve, padded with NaN."""
        func = "DecaySpectra.peaks"
        prom = v.real_scalar(prominence, "prominence", func, lo=0.0, hi=1.0)
        small = v.real_scalar(min_area, "min_area", func, lo=0.0, hi=1.0, hi_open=True)
        flat = self.amplitudes.reshape(-1, self.tau.size)
        found = [_native.spectrum_peaks(self.tau, np.ascontiguousarray(row), prom, small)
                 for row in flat]
        width = max((np.asarray(p["area"]).size for p in found), default=0)
        out: dict[str, Array] = {}
        for name in _PEAK_FIELDS:
            table = np.full((flat.shape[0], width), np.nan)
            for i, p in enumerate(found):
                values = np.asarray(p[name], dtype=np.float64)
                table[i, :values.size] = values
            out[name] = table.reshape(self.shape + (width,))
        return out

    def curve(self, index: int | tuple[int, ...]) -> DecaySpectrum:
        """One curve's spectrum; ``index`` is an int or a tuple into ``shape``."""
        idx = index if isinstance(index, tuple) else (index,)
        if len(idx) != len(self.shape):
            raise IndexError(f"DecaySpectra.curve: index {index!r} does not match shape {self.shape}")
        sig = None
        if self.sigma is not None:
            sig = self.sigma[idx] if self.sigma.ndim > 1 else self.sigma
        if self.shared_alpha:
            alphas, crit = self.alphas, self.criterion
            rho, eta = self.residual_norms, self.penalty_norms
        else:
            alphas, crit = self.alphas[idx], self.criterion[idx]
            rho, eta = self.residual_norms[idx], self.penalty_norms[idx]
        alpha = float(self.alpha[idx])
        edge = self.regularization != "fixed" and alphas.size > 0 and alpha in (alphas[0], alphas[-1])
        return DecaySpectrum(
            success=self.success,
            message=_choice_message(self.regularization, alpha, bool(edge))
            if self.success else self.message,
            warnings=_spectrum_warnings(self.success, bool(edge))
            + _peak_warnings(self.tau, self.amplitudes[idx], self.t), tau=self.tau,
            amplitudes=self.amplitudes[idx], density=self.density[idx],
            offset=float(self.offset[idx]), alpha=alpha,
            regularization=self.regularization, penalty=self.penalty, kernel=self.kernel,
            alphas=alphas,
            criterion=crit, residual_norms=rho, penalty_norms=eta, fit=self.fit[idx],
            residuals=self.residuals[idx], chisqr=float(self.chisqr[idx]),
            effective_params=float(self.effective_params[idx]), gcv=float(self.gcv[idx]),
            t=self.t, y=self.y[idx], sigma=sig)

    def _repr_fields(self) -> list[str]:
        return [f"shape={self.shape}", f"n_tau={self.tau.size}",
                f"shared_alpha={self.shared_alpha}"]

    def _summary(self) -> list[tuple[str, str]]:
        n = int(np.prod(self.shape)) if self.shape else 1
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("curves", f"{n} (shape {self.shape})"),
            ("kernel", _KERNEL_TEXT[self.kernel]),
            ("regularization", f"{self.regularization} ({self.penalty} penalty), "
                               f"{'one alpha for all curves' if self.shared_alpha else 'alpha per curve'}"),
            ("samples", str(self.t.size)),
            ("decay times", f"{self.tau.size} from {_format.number(self.tau[0], 4)} "
                            f"to {_format.number(self.tau[-1], 4)}"),
        ]
        if n:
            rows.append(("alpha", f"{_format.number(np.min(self.alpha))} to "
                                  f"{_format.number(np.max(self.alpha))}"))
            rows.append(("median chi-square", _format.number(np.median(self.chisqr))))
        return rows

    def _tables(self) -> list[_format.Table]:
        frame = self._frame()
        n = len(frame["curve"])
        shown = min(n, _REPORT_ROWS)
        cols = [
            ("curve", [str(frame["curve"][i]) for i in range(shown)]),
            ("alpha", [_format.number(frame["alpha"][i], 4) for i in range(shown)]),
            ("chi-square", [_format.number(frame["chisqr"][i]) for i in range(shown)]),
            ("total area", [_format.number(frame["total_area"][i]) for i in range(shown)]),
            ("exp(mean ln tau)", [_format.number(frame["geometric_mean_tau"][i]) for i in range(shown)]),
        ]
        title = "Curves" if shown == n else f"Curves (first {shown} of {n}; to_dataframe() has all)"
        return [component_table(title, cols)]

    def _frame(self) -> dict[str, Any]:
        n = int(np.prod(self.shape)) if self.shape else 1
        index = [str(tuple(int(k) for k in ix)) if len(self.shape) > 1 else str(int(ix[0]))
                 for ix in np.ndindex(*self.shape)] if n else []
        return {"curve": index, "alpha": self.alpha.reshape(-1),
                "chisqr": self.chisqr.reshape(-1), "offset": self.offset.reshape(-1),
                "effective_params": self.effective_params.reshape(-1),
                "total_area": self.total_area.reshape(-1),
                "geometric_mean_tau": np.exp(self.mean_log_tau).reshape(-1)}

    def plot(self, ax: Axes | None = None) -> Axes:
        """The densities as an image: one row per curve (flattened), τ on a log axis."""
        from .plotting import pyplot

        plt = pyplot()
        if ax is None:
            _, ax = plt.subplots(figsize=(7, 4.5))
        dens = self.density.reshape(-1, self.tau.size)
        edges = np.exp(np.concatenate((
            [np.log(self.tau[0]) - 0.5 * np.log(self.tau[1] / self.tau[0])],
            0.5 * (np.log(self.tau[1:]) + np.log(self.tau[:-1])),
            [np.log(self.tau[-1]) + 0.5 * np.log(self.tau[-1] / self.tau[-2])])))
        rows = np.arange(dens.shape[0] + 1) - 0.5
        mesh = ax.pcolormesh(edges, rows, dens, shading="flat", cmap="viridis")
        ax.figure.colorbar(mesh, ax=ax, label="amplitude per unit ln τ")
        ax.set_xscale("log")
        ax.set_xlabel("decay time τ" if self.kernel == "exponential" else "recovery time τ (T1)")
        ax.set_ylabel("curve")
        what = "decay-time" if self.kernel == "exponential" else \
            f"T1 ({self.kernel.replace('_', ' ')})"
        ax.set_title(f"{what} distributions ({self.regularization})")
        return ax


def _tau_option(tau: Any, t: Array, func: str) -> Array:
    if tau is None:
        # The default grid runs from a tenth of the smallest positive time to ten times the
        # largest, in logarithms: both ends must stay normal, finite numbers.
        lo = float(np.min(t[t > 0])) if np.any(t > 0) else 0.0
        hi = float(np.max(t))
        if not lo >= v.MIN_TIME_STEP * 10 or not hi <= 1e300:
            raise ValueError(f"{func}: t sets the default decay times tau from its smallest "
                             f"positive and its largest value, which must lie in [1e-299, "
                             f"1e300], got {lo!r} and {hi!r}; pass tau= or rescale t")
        return np.asarray(_native.default_decay_times(t, _DEFAULT_TAUS), dtype=np.float64)
    tv = v.as_real_array(tau, "tau", func, ndim=1, min_size=3)
    v.check_times(tv, "tau", func, positive=True)
    return tv


def _sigma_option(sigma: Any, y: Array, func: str) -> Array | None:
    sig = v.sigma(sigma, func, shape=y.shape, curves="same")
    if sig is None:
        return None
    n = y.shape[-1]
    return np.ascontiguousarray(np.broadcast_to(sig, (n,)) if sig.ndim == 0 else sig)


def _regularization_option(value: Any, func: str) -> tuple[str, float]:
    if isinstance(value, str):
        return v.choice(value, "regularization", func, ("gcv", "lcurve")), 0.0
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{func}: regularization must be 'gcv', 'lcurve' or a number (alpha >= 0), "
                        f"got {value!r}")
    return "fixed", v.real_scalar(value, "regularization", func, lo=0.0)


def _alphas_option(alphas: Any, rule: str, func: str) -> Array:
    if alphas is None:
        return _EMPTY
    if rule == "fixed":
        raise ValueError(f"{func}: alphas is searched only with regularization='gcv' or 'lcurve'")
    av = v.as_real_array(alphas, "alphas", func, ndim=1, min_size=3 if rule == "lcurve" else 1)
    v.check_times(av, "alphas", func, positive=True)
    return av


def decay_spectrum(t: ArrayLike, y: ArrayLike, *, tau: ArrayLike | None = None,
                   sigma: ArrayLike | None = None,
                   regularization: RegularizationRule | float = "gcv",
                   penalty: Penalty = "curvature", offset: bool = False,
                   alphas: ArrayLike | None = None, shared_alpha: bool = False,
                   threads: int | None = None, progress: bool = False,
                   kernel: SpectrumKernel = "exponential",
                   magnitude: bool = False) -> DecaySpectrum | DecaySpectra:
    """A regularised, non-negative distribution of decay times behind sampled decays.

    Solves min ‖W(Ka + c − y)‖² + α²‖La‖² over a >= 0 (c only with ``offset=True``), with
    K_ij = e^(−t_i/τ_j), W = diag(1/``sigma``) (identity without it) and L second
    differences (``penalty="curvature"``, the distribution taken as zero just outside the
    grid) or the identity (``"identity"``). ``tau`` defaults to 100 points uniform in ln τ
    from a tenth of the smallest positive time to ten times the largest.

    ``regularization="gcv"`` picks α by generalised cross-validation, N·χ²/(N − df)², where
    df is the trace of the influence matrix of the free set (the τ_j with a_j > 0) at the
    constrained solution; of the α within a factor 1 + 2/N of the minimum (one effective
    parameter) the largest is taken. ``"lcurve"`` takes the corner of the log-log L-curve
    (largest curvature, among α whose residual norm is within 3× the smallest). A number
    fixes α. ``alphas`` replaces the searched grid (default: 6 per decade from 1e-7 to 10
    times ‖WK‖_F/‖L‖).

    ``kernel`` chooses k(t, τ): ``"exponential"`` (the default) e^(−t/τ);
    ``"inversion_recovery"`` 1 − 2e^(−t/τ) and ``"saturation_recovery"`` 1 − e^(−t/τ) for T1
    distributions from recovery times t. The recovery kernels always fit a free baseline c
    (of either sign, not penalised), whatever ``offset`` says: a plateau that an imperfect
    inversion or a receiver offset shifts. It comes back as ``offset``, and the amplitudes
    add up to the plateau less it.

    ``y`` of shape ``(..., N)`` fits every curve (on ``threads`` workers, default all;
    ``progress=True`` shows a tqdm bar) and returns :class:`DecaySpectra`; each curve picks
    its own α unless ``shared_alpha=True``, which picks one α for all from the pooled
    criterion. A one-dimensional ``y`` returns :class:`DecaySpectrum`. ``sigma`` is a scalar,
    one value per sample, or shaped like ``y``. Ctrl-C stops the work. Any scale of ``y``
    and ``sigma`` gives the same distribution, scaled (the solve works at unit scale); χ² and
    the GCV beyond the range of doubles (data near 1e200) read inf, and a distribution beyond
    it raises ``ValueError``.

    ``magnitude=True`` takes ``y`` as magnitudes |s + n| of a decay s under complex Gaussian
    noise of ``sigma`` per channel (required; an "exponential" or "saturation_recovery"
    kernel): the Rice law puts E[m] above s by up to σ·√(π/2) where the signal has decayed,
    which a plain fit reads as a slower or extra decay. The data are corrected by the mean
    bias at the fitted decay, y = m − (E[m | s] − s), and the spectrum refitted until the
    fit no longer moves: at the true decay E[y] = s at every signal-to-noise ratio, so the
    correction is unbiased to first order. Neither √(m² − 2σ²) (unbiased in m², biased
    low by σ²/(2s) in s, and clipped where the signal is lost) nor m² − 2σ² against the
    squared kernel (right for one decay only: the square of a sum of decays has cross
    terms) is. ``fit`` is then the decay s and ``residuals`` m − E[m | s].

    Typing: which of the two comes back depends on ``y``'s number of dimensions, which the
    types of numpy arrays do not carry, so the return type is the union. Both derive from
    :class:`SpectrumResult`, whose ``peaks()``, ``plot()`` and ``report()`` they share with
    one signature (a stack's ``peaks()`` gives every curve's peaks, padded with NaN), so these
    type-check on the union; per-curve fields (``alpha`` a float or an array) need
    ``isinstance`` first.
    """
    func = "decay_spectrum"
    tv = v.as_real_array(t, "t", func, ndim=1, min_size=3)
    v.check_times(tv, "t", func, nonnegative=True, increasing=False)
    if np.ptp(tv) <= 0:
        raise ValueError(f"{func}: t must span an interval, got {tv.size} equal times")
    v.check_time_scale(tv, "t", func)
    yv = v.as_real_array(y, "y", func, min_ndim=1)
    v.check_same_length(func, t=tv, y=yv)
    tau_v = _tau_option(tau, tv, func)
    # The kernel, its weighted and factored copies (len(t) x len(tau) each) and the penalty
    # and triangular factors (len(tau)^2 each), in doubles.
    n_t, n_tau = tv.size, tau_v.size
    _limits.check_bytes(func, f"len(t)={n_t} by len(tau)={n_tau} kernel and penalty matrices",
                        8 * (5 * n_t * n_tau + 6 * n_tau * n_tau))
    sig = _sigma_option(sigma, yv, func)
    rule, alpha = _regularization_option(regularization, func)
    pen = v.choice(penalty, "penalty", func, ("curvature", "identity"))
    has_offset = v.bool_scalar(offset, "offset", func)
    kern = v.choice(kernel, "kernel", func, _KERNELS)
    grid = _alphas_option(alphas, rule, func)
    shared = v.bool_scalar(shared_alpha, "shared_alpha", func)
    nthreads = v.threads(threads, func)
    show = v.bool_scalar(progress, "progress", func)
    is_magnitude = v.bool_scalar(magnitude, "magnitude", func)
    if not is_magnitude:
        result = _solve_spectrum(tv, yv, tau_v, sig, pen, has_offset, rule, alpha, grid, kern,
                                 shared, nthreads, show, func)
    else:
        if sig is None:
            raise ValueError(f"{func}: magnitude=True needs sigma= (the standard deviation of "
                             "the noise in each channel before the magnitude)")
        if kern == "inversion_recovery":
            raise ValueError(f"{func}: magnitude=True takes kernel='exponential' or "
                             "'saturation_recovery' (an inversion recovery changes sign)")
        v.check_nonnegative(yv, "y", func, what="magnitudes (magnitude=True)")
        result = _magnitude_spectrum(tv, yv, tau_v, sig, pen, has_offset, rule, alpha, grid,
                                     kern, shared, nthreads, show, func)
    _warnings.emit(result.warnings)
    return result


# Rounds of the magnitude correction: each refits the spectrum. The correction converges
# linearly (fast once the fit's free set stops changing); it has settled when no datum moves
# by more than a thousandth of σ, far below the noise.
_MAGNITUDE_ROUNDS = 60
_MAGNITUDE_SETTLED = 1e-3


def _magnitude_spectrum(tv: Array, m: Array, tau_v: Array, sig: Array, pen: str,
                        has_offset: bool, rule: str, alpha: float, grid: Array, kern: str,
                        shared: bool, nthreads: int, show: bool,
                        func: str) -> DecaySpectrum | DecaySpectra:
    """The spectrum of magnitudes m corrected for the Rician bias at the fitted decay."""
    s_full = np.broadcast_to(sig, m.shape)

    def bias(fit: Array) -> Array:
        s = np.abs(fit)
        mean = np.asarray(_native.rice_mean(np.ascontiguousarray(s.reshape(-1)),
                                            np.ascontiguousarray(s_full.reshape(-1), dtype=np.float64)))
        return mean.reshape(m.shape) - s

    # The start: √(m² − 2σ²), unbiased in the square, close enough to begin from. Its α
    # (one for all curves) is then held while the correction settles: a rule that chose α
    # again each round would move the fit under the correction, which can then wander; the
    # settled data get the rule once more at the end.
    y = np.sqrt(np.maximum(m * m - 2.0 * s_full * s_full, 0.0))
    result = _solve_spectrum(tv, y, tau_v, sig, pen, has_offset, rule, alpha, grid, kern,
                             shared, nthreads, show, func)
    alphas_now = np.asarray(result.alpha, dtype=np.float64).reshape(-1)
    one_alpha = rule == "fixed" or alphas_now.size == 1 or shared
    hold = ("fixed", float(alphas_now[0])) if one_alpha else (rule, alpha)
    rounds = 1
    settled = False
    while rounds < _MAGNITUDE_ROUNDS:
        y_next = m - bias(result.fit)
        moved = float(np.max(np.abs(y_next - y) / s_full))
        y = y_next
        # One progress bar, the first round's: the others repeat it.
        result = _solve_spectrum(tv, y, tau_v, sig, pen, has_offset, hold[0], hold[1], grid,
                                 kern, shared, nthreads, False, func)
        rounds += 1
        if moved <= _MAGNITUDE_SETTLED:
            settled = True
            break
    if one_alpha and rule != "fixed":
        result = _solve_spectrum(tv, y, tau_v, sig, pen, has_offset, rule, alpha, grid, kern,
                                 shared, nthreads, False, func)
    note = (f"magnitude data: Rician bias corrected at the fitted decay ({rounds} rounds"
            + ("" if settled else ", not settled") + ")")
    object.__setattr__(result, "y", m)
    object.__setattr__(result, "residuals", m - (result.fit + bias(result.fit)))
    object.__setattr__(result, "message", f"{result.message}; {note}")
    return result


def _solve_spectrum(tv: Array, yv: Array, tau_v: Array, sig: Array | None, pen: str,
                    has_offset: bool, rule: str, alpha: float, grid: Array, kern: str,
                    shared: bool, nthreads: int, show: bool,
                    func: str) -> DecaySpectrum | DecaySpectra:
    weights = _EMPTY if sig is None else np.ascontiguousarray(1.0 / sig)

    if yv.ndim == 1:
        raw = _native.decay_spectrum(tv, yv, tau_v, weights, pen, has_offset, rule, alpha, grid,
                                     kern)
        _refuse_overflow(raw, yv, sig is not None, func)
        converged = bool(raw["converged"])
        one = DecaySpectrum(
            success=converged,
            message=_choice_message(rule, float(raw["alpha"]), bool(raw["at_edge"]))
            if converged else "the solver stopped at its iteration cap",
            warnings=_spectrum_warnings(converged, bool(raw["at_edge"]))
            + _peak_warnings(tau_v, raw["amplitudes"], tv),
            tau=tau_v, amplitudes=raw["amplitudes"], density=raw["density"],
            offset=float(raw["offset"]), alpha=float(raw["alpha"]), regularization=rule,
            penalty=pen, kernel=kern, alphas=raw["alphas"], criterion=raw["criterion"],
            residual_norms=raw["residual_norms"], penalty_norms=raw["penalty_norms"],
            fit=raw["fit"], residuals=yv - raw["fit"], chisqr=float(raw["chisqr"]),
            effective_params=float(raw["effective_params"]), gcv=float(raw["gcv"]), t=tv,
            y=yv, sigma=sig)
        return one

    lead = yv.shape[:-1]
    n = tv.size
    flat = np.ascontiguousarray(yv.reshape(-1, n))
    curves = flat.shape[0]
    w_flat = weights.reshape(-1, n) if weights.ndim > 1 else weights
    passes = 2 if shared and rule != "fixed" else 1
    bar: Any = None
    report: Callable[[int], None] | None = None
    if show:
        tqdm = require("tqdm", "progress")
        bar = tqdm.tqdm(total=curves * passes, desc=func, unit="curve")

        def advance(done: int) -> None:
            bar.update(done - bar.n)

        report = advance
    try:
        raw = _native.decay_spectra(tv, flat, tau_v, np.ascontiguousarray(w_flat), pen,
                                    has_offset, rule, alpha, grid, shared, nthreads, report,
                                    kern)
    finally:
        if bar is not None:
            bar.close()
    _refuse_overflow(raw, yv, sig is not None, func)
    converged = bool(np.all(raw["converged"]))
    at_edge = np.asarray(raw["at_edge"], dtype=bool)
    m = tau_v.size
    if not converged:
        message = "the solver stopped at its iteration cap on some curves"
    elif shared or rule == "fixed":
        message = _choice_message(rule, float(raw["alpha"][0]) if curves else alpha,
                                  bool(at_edge.any()))
    else:
        message = f"alpha per curve by {'generalised cross-validation' if rule == 'gcv' else 'the L-curve corner'}"
        if at_edge.any():
            message += (f"; on {int(at_edge.sum())} curve(s) it is at the edge of the searched "
                        "range, pass alphas= to widen it")
    g_shape = raw["alphas"].shape if shared else lead + raw["alphas"].shape[-1:]
    fit = raw["fit"].reshape(lead + (n,))
    per_curve = [_spectrum_warnings(bool(c), bool(e)) + _peak_warnings(tau_v, a, tv)
                 for c, e, a in zip(np.asarray(raw["converged"]).reshape(-1), at_edge.reshape(-1),
                                    raw["amplitudes"].reshape(-1, m))]
    stack = DecaySpectra(
        success=converged, message=message, warnings=_warnings.summarise(per_curve, curves),
        tau=tau_v,
        amplitudes=raw["amplitudes"].reshape(lead + (m,)),
        density=raw["density"].reshape(lead + (m,)), offset=raw["offset"].reshape(lead),
        alpha=raw["alpha"].reshape(lead), shared_alpha=shared, regularization=rule, penalty=pen,
        kernel=kern,
        alphas=raw["alphas"].reshape(g_shape), criterion=raw["criterion"].reshape(g_shape),
        residual_norms=raw["residual_norms"].reshape(g_shape),
        penalty_norms=raw["penalty_norms"].reshape(g_shape), fit=fit, residuals=yv - fit,
        chisqr=raw["chisqr"].reshape(lead), effective_params=raw["effective_params"].reshape(lead),
        gcv=raw["gcv"].reshape(lead), t=tv, y=yv, sigma=sig)
    return stack
