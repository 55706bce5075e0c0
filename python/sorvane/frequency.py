"""Relaxation in the frequency domain: impedance and dielectric spectra.

Both functions work on Debye relaxations 1/(1 + iωτ), the response whose time-domain form is
e^(−t/τ): :func:`kramers_kronig` checks that a spectrum is one a causal, linear, stable
system can give (the linear Kramers–Kronig test), :func:`relaxation_spectrum` finds the
non-negative distribution of relaxation times behind it with the regularised solver of
:func:`sorvane.decay_spectrum`.

Sign convention: an impedance is Z = Z' + iZ'' (Z'' < 0 for a capacitive cell), a
permittivity ε* = ε' − iε'' (ε'' > 0 for a loss), so that each is a sum of terms
Δ/(1 + iωτ) with Δ > 0. Data written as −Z'' or +ε'' must be turned back first
(``Z = re - 1j * minus_im``).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, ClassVar, Literal, TypeAlias

import numpy as np
import numpy.typing as npt

from . import _format, _native
from . import _validate as v
from . import _warnings
from ._results import Result, component_table
from ._types import ArrayLike, Penalty

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["KramersKronig", "RelaxationSpectrum", "kramers_kronig", "relaxation_spectrum"]

Array = npt.NDArray[np.float64]
CArray = npt.NDArray[np.complex128]
Kind: TypeAlias = Literal["impedance", "permittivity"]
FrequencyRule: TypeAlias = Literal["discrepancy", "gcv", "lcurve", "re_im_cv"]

_EMPTY = np.zeros(0, dtype=np.float64)
_KINDS = ("impedance", "permittivity")

# -- the linear Kramers–Kronig test ------------------------------------------------------------
# The time constants reach this many decades beyond 1/ω_max and 1/ω_min, so that a relaxation
# just outside the measured window is still represented by elements of its own.
_KK_EXTENSION = 0.5
# Densities tried (elements per decade of the extended range) when the number is chosen.
# Five per decade fit sums of Debye relaxations to about 2e-5 of |Z|; more would
# only begin to follow drift at the ends of a sweep, which the test is there to find.
_KK_DENSITIES = range(1, 6)
# One more element per decade must lower the rms residual by more than this fraction to be
# taken: the fit of the noise alone improves by about (added elements)/(2N), far less.
_KK_GAIN = 0.1
# Residuals whose rms is below this fraction of the tolerance are as good as exact.
_KK_EXACT = 0.01
# Consecutive frequencies averaged when looking for systematic residuals, and how many
# standard errors of such a mean the largest may reach on noise alone.
_KK_WINDOW = 5
_KK_SIGMAS = 5.0
# Systematic residuals below this fraction of the tolerance are not held against a spectrum.
_KK_FLOOR = 0.1
# Standard deviation of normal noise from the median of its absolute values.
_MAD_TO_SIGMA = 1.4826


def _names(kind: str) -> tuple[str, str, str]:
    """The quantity, the name of a relaxation's strength and of the high-frequency limit."""
    if kind == "impedance":
        return "impedance", "resistance", "R_inf"
    return "permittivity", "delta_epsilon", "eps_inf"


def _omega(freq: Any, angular: Any, func: str) -> tuple[Array, Array, bool]:
    """The frequencies as given, the angular frequencies, and whether they were angular."""
    fv = v.as_real_array(freq, "freq", func, ndim=1, min_size=3)
    v.check_times(fv, "freq", func, positive=True, increasing=False)
    ang = v.bool_scalar(angular, "angular", func)
    if np.unique(fv).size != fv.size:
        raise ValueError(f"{func}: freq must hold distinct frequencies")
    if not (np.min(fv) >= 1e-150 and np.max(fv) <= 1e150):
        raise ValueError(f"{func}: freq must lie in [1e-150, 1e150], got {np.min(fv)!r} "
                         f"to {np.max(fv)!r}; rescale it")
    omega = fv.copy() if ang else 2.0 * np.pi * fv
    return fv, np.ascontiguousarray(omega), ang


def _data(Z: Any, n: int, func: str) -> CArray:
    zv = v.as_complex_array(Z, "Z", func)
    if zv.ndim != 1 or zv.size != n:
        raise ValueError(f"{func}: Z must be one-dimensional with one value per frequency "
                         f"({n}), got shape {zv.shape}")
    mag = np.abs(zv)
    if not np.all(mag > 0):
        bad = int(np.flatnonzero(~(mag > 0))[0])
        raise ValueError(f"{func}: Z must not be 0 (the residuals are relative to |Z|), "
                         f"got 0 at index {bad}")
    if not np.all(np.isfinite(mag)) or np.max(mag) > 1e150 or np.min(mag) < 1e-150:
        raise ValueError(f"{func}: |Z| must lie in [1e-150, 1e150]; rescale Z")
    return zv


def _log_times(lo: float, hi: float, count: int) -> Array:
    return np.asarray(np.exp(np.linspace(math.log(lo), math.log(hi), count)), dtype=np.float64)


def _frequency_label(angular: bool) -> str:
    return "angular frequency ω (rad/s)" if angular else "frequency (Hz)"


def _characteristic(tau: Array, angular: bool) -> Array:
    """The frequency at which a relaxation of time τ peaks in loss, in the unit of the input."""
    return np.asarray(1.0 / tau if angular else 1.0 / (2.0 * np.pi * tau), dtype=np.float64)


def _json_pairs(value: Any) -> Any:
    """Complex numbers of a plain dict as [real, imag] pairs, which JSON can hold."""
    if isinstance(value, complex):
        return [value.real, value.imag]
    if isinstance(value, list):
        return [_json_pairs(x) for x in value]
    if isinstance(value, dict):
        return {k: _json_pairs(x) for k, x in value.items()}
    return value


class _ComplexFields(Result):
    """A result with complex arrays: its display dict writes them as [real, imag] pairs."""

    def to_dict(self, *, exact: bool = False) -> dict[str, Any]:
        out = super().to_dict(exact=exact)
        return out if exact else dict(_json_pairs(out))


class KramersKronig(_ComplexFields):
    """The linear Kramers–Kronig test of one spectrum.

    ``fit`` is the best sum R_∞ + Σ R_k/(1 + iωτ_k) (+ iωL, + 1/(iωC) when asked) over the
    ``elements`` fixed time constants ``tau``, with the coefficients ``resistances`` (of any
    sign; Δε for a permittivity). ``residuals_real`` and ``residuals_imag`` are the data less
    the fit, in percent of |Z| at each frequency. ``passed`` and ``verdict`` give the outcome
    of the rule in :func:`kramers_kronig`: ``rms`` against ``tolerance``, and ``systematic``
    (the largest mean of the residuals of one part over 5 neighbouring frequencies) against
    ``systematic_limit``. ``noise`` is the noise level read from the residuals (percent of
    |Z|), ``elements_tried`` and ``rms_tried`` the search over the number of elements.
    """

    _fields = ("kind", "freq", "angular", "data", "fit", "residuals_real", "residuals_imag",
               "tau", "resistances", "high_frequency", "inductance", "capacitance", "elements",
               "elements_tried", "rms_tried", "rms", "noise", "systematic", "systematic_limit",
               "tolerance", "passed", "verdict")
    _title: ClassVar[str] = "Kramers-Kronig test"

    kind: str
    freq: Array
    angular: bool
    data: CArray
    fit: CArray
    residuals_real: Array
    residuals_imag: Array
    tau: Array
    resistances: Array
    high_frequency: float
    inductance: float
    capacitance: float
    elements: int
    elements_tried: Array
    rms_tried: Array
    rms: float
    noise: float
    systematic: float
    systematic_limit: float
    tolerance: float
    passed: bool
    verdict: str

    @property
    def max_residual(self) -> float:
        """The largest |residual| of either part, in percent of |Z|."""
        return float(np.max(np.abs(np.concatenate((self.residuals_real, self.residuals_imag)))))

    def _repr_fields(self) -> list[str]:
        return [f"passed={self.passed}", f"elements={self.elements}",
                f"rms={_format.number(self.rms, 3)}%"]

    def _summary(self) -> list[tuple[str, str]]:
        _, _, limit_name = _names(self.kind)
        rows = [
            ("verdict", self.verdict),
            ("data", f"{self.kind}, {self.freq.size} frequencies from "
                     f"{_format.number(np.min(self.freq), 4)} to "
                     f"{_format.number(np.max(self.freq), 4)} {'rad/s' if self.angular else 'Hz'}"),
            ("elements", f"{self.elements} RC elements, tau {_format.number(self.tau[0], 3)} to "
                         f"{_format.number(self.tau[-1], 3)}"),
            ("rms residual", f"{_format.number(self.rms, 3)} % (tolerance "
                             f"{_format.number(self.tolerance, 3)} %)"),
            ("max |residual|", f"{_format.number(self.max_residual, 3)} %"),
            ("noise", f"{_format.number(self.noise, 3)} % (from the residuals)"),
            ("systematic", f"{_format.number(self.systematic, 3)} % (limit "
                           f"{_format.number(self.systematic_limit, 3)} %)"),
            (limit_name, _format.number(self.high_frequency)),
        ]
        if not math.isnan(self.inductance):
            rows.append(("L", _format.number(self.inductance)))
        if not math.isnan(self.capacitance):
            rows.append(("C", _format.number(self.capacitance)))
        return rows

    def _tables(self) -> list[_format.Table]:
        return [component_table("Number of elements", [
            ("elements", [str(int(m)) for m in self.elements_tried]),
            ("rms residual %", [_format.number(r, 3) for r in self.rms_tried]),
            ("chosen", ["*" if int(m) == self.elements else "" for m in self.elements_tried]),
        ])]

    def _frame(self) -> dict[str, Any]:
        return {"freq": self.freq, "real": self.data.real, "imag": self.data.imag,
                "fit_real": self.fit.real, "fit_imag": self.fit.imag,
                "residual_real": self.residuals_real, "residual_imag": self.residuals_imag}

    def plot(self, ax: Axes | None = None) -> Axes:
        """The residuals of both parts against frequency (log axis), in percent of |Z|, with
        the tolerance and the noise level read from the residuals."""
        from .plotting import pyplot

        plt = pyplot()
        if ax is None:
            _, ax = plt.subplots(figsize=(7, 3.8))
        order = np.argsort(self.freq)
        f = self.freq[order]
        ax.axhspan(-self.tolerance, self.tolerance, color="0.92", zorder=0,
                   label=f"±{_format.number(self.tolerance, 3)} % tolerance")
        ax.axhline(0.0, color="0.4", lw=0.8)
        for s in (-1.0, 1.0):
            ax.axhline(s * 3.0 * self.noise, color="0.5", lw=0.8, ls=":")
        ax.plot(f, self.residuals_real[order], "o-", ms=3, lw=0.8, color="C0", label="real")
        ax.plot(f, self.residuals_imag[order], "s-", ms=3, lw=0.8, color="C3", label="imaginary")
        ax.set_xscale("log")
        ax.set_xlabel(_frequency_label(self.angular))
        ax.set_ylabel("residual (% of |Z|)")
        ax.set_title(f"Kramers–Kronig test: {'passed' if self.passed else 'failed'} "
                     f"({self.elements} elements)")
        ax.legend(loc="best", fontsize="small")
        return ax


def _kk_columns(omega: Array, tau: Array, inductance: bool, capacitance: bool) -> Array:
    """The test's model matrix, real rows then imaginary rows: the RC elements, R_∞, then
    iωL and 1/(iωC) when asked."""
    k, extra = _native.debye_kernel(omega, tau, True, inductance)
    cols = [np.asarray(k), np.asarray(extra)]
    if capacitance:
        cap = np.concatenate((np.zeros_like(omega), -1.0 / omega))
        cols.append(cap[:, None])
    return np.ascontiguousarray(np.hstack(cols))


def _kk_solve(a: Array, b: Array, w: Array) -> Array:
    """Weighted linear least squares, columns scaled to unit norm for the conditioning."""
    aw = a * w[:, None]
    norms = np.linalg.norm(aw, axis=0)
    norms[norms == 0] = 1.0
    coef, *_ = np.linalg.lstsq(aw / norms, b * w, rcond=None)
    return np.asarray(coef / norms, dtype=np.float64)


def _kk_fit(omega: Array, zv: CArray, tau: Array, inductance: bool,
            capacitance: bool) -> tuple[Array, CArray, Array, Array]:
    """Coefficients, fitted spectrum and the residuals of both parts in percent of |Z|."""
    a = _kk_columns(omega, tau, inductance, capacitance)
    mag = np.abs(zv)
    w = np.concatenate((1.0 / mag, 1.0 / mag))
    coef = _kk_solve(a, np.concatenate((zv.real, zv.imag)), w)
    model = a @ coef
    n = omega.size
    fit = model[:n] + 1j * model[n:]
    return coef, np.asarray(fit, dtype=np.complex128), 100.0 * (zv.real - model[:n]) / mag, \
        100.0 * (zv.imag - model[n:]) / mag


def _rms(*parts: Array) -> float:
    r = np.concatenate(parts)
    return float(np.sqrt(np.mean(r * r)))


def _moving_mean(x: Array, w: int) -> Array:
    return np.asarray(np.convolve(x, np.ones(w) / w, mode="valid"), dtype=np.float64)


def kramers_kronig(freq: ArrayLike, Z: ArrayLike, *, kind: Kind = "impedance",
                   angular: bool = False, elements: int | None = None,
                   inductance: bool = False, capacitance: bool = False,
                   tolerance: float = 1.0) -> KramersKronig:
    """The linear Kramers–Kronig test: is the spectrum one a causal, linear, stable system
    can give?

    A sum of RC (Voigt) elements, R_∞ + Σ_k R_k/(1 + iωτ_k), satisfies the Kramers–Kronig
    relations whatever the R_k; with the τ_k fixed and the R_k free in sign, fitting it is a
    linear least-squares problem (real and imaginary parts together, each weighted by 1/|Z|).
    A spectrum that the sum fits to within its noise is consistent; residuals with structure
    mean drift, non-linearity or another fault. ``inductance=True`` adds a series iωL (leads
    at high frequency), ``capacitance=True`` a series 1/(iωC) (a blocking electrode; in a
    permittivity, the dc-conductivity term σ/(iωε₀)). ``freq`` is in Hz (``angular=True``:
    rad/s), ``Z`` complex (see the module's sign convention); ``kind="permittivity"`` only
    changes the names.

    The τ_k are spread evenly in log τ from 1/ω_max to 1/ω_min, extended by half a decade at
    each end. Their number (``elements=None``) is chosen by density: 1, 2, … 5 elements per
    decade of that range (at most one per frequency), stopping at the first density where one
    more element per decade lowers the rms residual by less than 10 %, or where the rms
    residual is below 1 % of ``tolerance``. Five per decade fit sums of Debye relaxations
    (within the window or beyond its ends) to about 0.002 % of |Z|; more elements would begin
    to follow drift at the ends of the sweep. (The published rule of stopping when the
    negative resistances reach 0.85 of the positive ones stops too early on clean spectra
    spanning many decades, leaving ripples of several percent.) An integer fixes the number.

    The verdict: the spectrum passes when

    * the rms residual of both parts is at most ``tolerance`` (percent of |Z|, default 1), and
    * no run of residuals is systematic: the mean residual of one part over any 5
      consecutive frequencies stays within 5 standard errors of such a mean,
      5·σ/√5 with σ = 1.4826·median |residual| (the noise read from the residuals
      themselves), or within 0.1·``tolerance`` if that is larger (deviations that small are
      not held against a spectrum). This flags drift at the ends of a sweep, which the sum
      partly absorbs, and single outliers.
    """
    func = "kramers_kronig"
    fv, omega, ang = _omega(freq, angular, func)
    zv = _data(Z, fv.size, func)
    kd = v.choice(kind, "kind", func, _KINDS)
    with_l = v.bool_scalar(inductance, "inductance", func)
    with_c = v.bool_scalar(capacitance, "capacitance", func)
    tol = v.real_scalar(tolerance, "tolerance", func, lo=0.0, lo_open=True)
    n = fv.size
    free = 1 + int(with_l) + int(with_c)
    most = n - free
    if most < 1:
        raise ValueError(f"{func}: needs more frequencies than free terms ({free}), got {n}")
    lo = math.log10(1.0 / float(np.max(omega))) - _KK_EXTENSION
    hi = math.log10(1.0 / float(np.min(omega))) + _KK_EXTENSION
    decades = hi - lo

    def times(m: int) -> Array:
        return _log_times(10.0**lo, 10.0**hi, m) if m > 1 else np.array([10.0 ** (0.5 * (lo + hi))])

    tried: list[int] = []
    rms_tried: list[float] = []
    if elements is not None:
        m = v.int_scalar(elements, "elements", func, lo=1)
        if m > most:
            raise ValueError(f"{func}: elements must be at most {most} (the frequencies less "
                             f"the free terms), got {m}")
        coef, fit, rr, ri = _kk_fit(omega, zv, times(m), with_l, with_c)
        tried, rms_tried = [m], [_rms(rr, ri)]
    else:
        best: tuple[int, Array, CArray, Array, Array] | None = None
        for d in _KK_DENSITIES:
            m = min(most, max(2, round(d * decades) + 1))
            if tried and m <= tried[-1]:
                break
            coef, fit, rr, ri = _kk_fit(omega, zv, times(m), with_l, with_c)
            r = _rms(rr, ri)
            if best is not None and r > (1.0 - _KK_GAIN) * rms_tried[-1]:
                tried.append(m)
                rms_tried.append(r)
                break
            tried.append(m)
            rms_tried.append(r)
            best = (m, coef, fit, rr, ri)
            if r <= _KK_EXACT * tol:
                break
        assert best is not None
        m, coef, fit, rr, ri = best

    tau = times(m)
    rms = _rms(rr, ri)
    noise = _MAD_TO_SIGMA * float(np.median(np.abs(np.concatenate((rr, ri)))))
    order = np.argsort(fv)
    w = min(_KK_WINDOW, n)
    means_r = _moving_mean(rr[order], w)
    means_i = _moving_mean(ri[order], w)
    worst_r, worst_i = float(np.max(np.abs(means_r))), float(np.max(np.abs(means_i)))
    systematic = max(worst_r, worst_i)
    limit = max(_KK_SIGMAS * noise / math.sqrt(w), _KK_FLOOR * tol)
    passed = rms <= tol and systematic <= limit
    unit = "rad/s" if ang else "Hz"
    if passed:
        verdict = (f"consistent: rms residual {_format.number(rms, 3)} % within the tolerance, "
                   "no systematic deviation")
    else:
        reasons = []
        if rms > tol:
            reasons.append(f"rms residual {_format.number(rms, 3)} % above the tolerance "
                           f"{_format.number(tol, 3)} %")
        if systematic > limit:
            part, means = ("real", means_r) if worst_r >= worst_i else ("imaginary", means_i)
            at = int(np.argmax(np.abs(means)))
            fs = fv[order][at:at + w]
            reasons.append(f"systematic {part}-part deviation of {_format.number(systematic, 3)} % "
                           f"between {_format.number(np.min(fs), 3)} and "
                           f"{_format.number(np.max(fs), 3)} {unit}")
        verdict = "inconsistent: " + "; ".join(reasons)
    nan = math.nan
    return KramersKronig(
        success=True, message=verdict, kind=kd, freq=fv, angular=ang, data=zv, fit=fit,
        residuals_real=rr, residuals_imag=ri, tau=tau, resistances=coef[:m],
        high_frequency=float(coef[m]), inductance=float(coef[m + 1]) if with_l else nan,
        capacitance=float(1.0 / coef[-1]) if with_c and coef[-1] != 0 else (math.inf if with_c else nan),
        elements=int(m), elements_tried=np.asarray(tried, dtype=np.int64),
        rms_tried=np.asarray(rms_tried, dtype=np.float64), rms=rms, noise=noise,
        systematic=systematic, systematic_limit=limit, tolerance=tol, passed=bool(passed),
        verdict=verdict)


# -- distributions of relaxation times --------------------------------------------------------
# Default grid: this many points per decade, from a tenth of 1/ω_max to ten times 1/ω_min.
_TAU_PER_DECADE = 10
_TAU_MIN_POINTS = 50
_PEAK_FIELDS = ("position", "width", "area", "mean_log_tau", "std_log_tau")


class RelaxationSpectrum(_ComplexFields):
    """A distribution of relaxation times fitted to one impedance or permittivity spectrum.

    The model is ``high_frequency`` + Σ_j a_j/(1 + iωτ_j) (+ iω·``inductance``), with
    a_j >= 0 the ``amplitudes`` (the resistance or Δε of each grid cell) and ``gamma`` the
    same per unit of ln τ, γ(ln τ). ``fit`` is the model at the data's frequencies and
    ``residuals`` the data less the fit (both complex). ``alphas`` and ``criterion`` hold the
    regularisation search: at each α the weighted χ² over its expected value from the noise
    (``discrepancy``), GCV, L-curve curvature, or the real–imaginary cross-validation error
    (``re_im_cv``). ``inductance`` is NaN unless it was fitted.
    """

    _fields = ("kind", "freq", "angular", "data", "sigma", "tau", "gamma", "amplitudes",
               "high_frequency", "inductance", "alpha", "regularization", "penalty", "alphas",
               "criterion", "fit", "residuals", "chisqr", "effective_params")
    _title: ClassVar[str] = "Relaxation-time spectrum"

    kind: str
    freq: Array
    angular: bool
    data: CArray
    sigma: Array | None
    tau: Array
    gamma: Array
    amplitudes: Array
    high_frequency: float
    inductance: float
    alpha: float
    regularization: str
    penalty: str
    alphas: Array
    criterion: Array
    fit: CArray
    residuals: CArray
    chisqr: float
    effective_params: float

    @property
    def total(self) -> float:
        """The sum of the amplitudes: the polarisation resistance (Z(0) − R_∞) or the
        relaxation strength ε_s − ε_∞."""
        return float(np.sum(self.amplitudes))

    def predict(self, freq: ArrayLike) -> CArray:
        """The model at the frequencies ``freq`` (in the unit of the data)."""
        func = "RelaxationSpectrum.predict"
        fv = v.as_real_array(freq, "freq", func, ndim=1)
        v.check_times(fv, "freq", func, nonnegative=True, increasing=False)
        omega = np.ascontiguousarray(fv if self.angular else 2.0 * np.pi * fv)
        if omega.size == 0:
            return np.zeros(0, dtype=np.complex128)
        k, _ = _native.debye_kernel(omega, self.tau, False, False)
        model = np.asarray(k) @ self.amplitudes
        n = omega.size
        out = model[:n] + self.high_frequency + 1j * model[n:]
        if not math.isnan(self.inductance):
            out = out + 1j * omega * self.inductance
        return np.asarray(out, dtype=np.complex128)

    def peaks(self, *, prominence: float = 0.1, min_area: float = 0.01) -> dict[str, Array]:
        """The peaks of the distribution, one entry per peak in ascending τ.

        ``tau`` is exp(``mean_log_tau``), the amplitude-weighted geometric mean relaxation
        time of the peak; ``frequency`` its characteristic frequency 1/(2πτ) (1/τ with
        angular frequencies); ``area`` the sum of its amplitudes, also under ``resistance``
        (impedance) or ``delta_epsilon`` (permittivity); ``width`` the full width at half
        maximum of γ in ln τ and ``std_log_tau`` the spread of ln τ. Peaks are split at
        local minima of the amplitudes, unless the valley stays above (1 − ``prominence``)
        times the lower maximum; peaks holding at most ``min_area`` of the total are left
        out.
        """
        func = "RelaxationSpectrum.peaks"
        prom = v.real_scalar(prominence, "prominence", func, lo=0.0, hi=1.0)
        small = v.real_scalar(min_area, "min_area", func, lo=0.0, hi=1.0, hi_open=True)
        raw = _native.spectrum_peaks(self.tau, self.amplitudes, prom, small)
        out = {name: np.asarray(raw[name], dtype=np.float64) for name in _PEAK_FIELDS}
        tau = out.pop("position")
        _, strength, _ = _names(self.kind)
        return {"tau": tau, "frequency": _characteristic(tau, self.angular), "area": out["area"],
                strength: out["area"].copy(), "width": out["width"],
                "mean_log_tau": out["mean_log_tau"], "std_log_tau": out["std_log_tau"]}

    def _repr_fields(self) -> list[str]:
        return [f"kind={self.kind!r}", f"n_tau={self.tau.size}",
                f"alpha={_format.number(self.alpha, 4)}"]

    def _summary(self) -> list[tuple[str, str]]:
        _, _, limit_name = _names(self.kind)
        rows = [
            ("success", str(self.success)),
            ("message", self.message),
            ("data", f"{self.kind}, {self.freq.size} frequencies from "
                     f"{_format.number(np.min(self.freq), 4)} to "
                     f"{_format.number(np.max(self.freq), 4)} {'rad/s' if self.angular else 'Hz'}"),
            ("regularization", f"{self.regularization} ({self.penalty} penalty), "
                               f"alpha = {_format.number(self.alpha, 4)}"),
            ("relaxation times", f"{self.tau.size} from {_format.number(self.tau[0], 4)} to "
                                 f"{_format.number(self.tau[-1], 4)}"),
            (limit_name, _format.number(self.high_frequency)),
            ("total", _format.number(self.total)),
        ]
        if not math.isnan(self.inductance):
            rows.append(("L", _format.number(self.inductance)))
        rows.append(("chi-square", _format.number(self.chisqr)))
        return rows

    def _tables(self) -> list[_format.Table]:
        p = self.peaks()
        total = self.total
        unit = "rad/s" if self.angular else "Hz"
        _, strength, _ = _names(self.kind)
        return [component_table("Peaks", [
            ("tau", [_format.number(x, 4) for x in p["tau"]]),
            (f"frequency ({unit})", [_format.number(x, 4) for x in p["frequency"]]),
            (strength, [_format.number(x, 4) for x in p["area"]]),
            ("share %", [_format.number(100.0 * x / total if total > 0 else math.nan, 3)
                         for x in p["area"]]),
        ])]

    def _frame(self) -> dict[str, Any]:
        return {"tau": self.tau, "gamma": self.gamma, "amplitude": self.amplitudes}

    def plot(self, ax: Axes | None = None, *, data: bool = True) -> Axes:
        """γ(ln τ) on a log τ axis with the peaks marked; with ``data`` (and no ``ax``) the
        data and the fit beside it in the complex plane (−imaginary part up). Returns the
        axes of the distribution."""
        from .plotting import pyplot

        plt = pyplot()
        dax = None
        if ax is None:
            if data:
                fig, (ax, dax) = plt.subplots(1, 2, figsize=(11, 4.2))
                fig.subplots_adjust(wspace=0.28)
            else:
                _, ax = plt.subplots(figsize=(6.5, 4.2))
        ax.plot(self.tau, self.gamma, "-", color="C0", lw=1.6)
        ax.fill_between(self.tau, self.gamma, color="C0", alpha=0.15)
        for x in self.peaks()["tau"]:
            ax.axvline(x, color="C3", ls=":", lw=1.0)
        ax.set_xscale("log")
        ax.set_xlabel("relaxation time τ")
        ax.set_ylabel("γ (per unit ln τ)")
        ax.set_title(f"relaxation times (α = {self.alpha:.3g}, {self.regularization})")
        if dax is not None:
            lo, hi = float(np.min(self.freq)), float(np.max(self.freq))
            grid = np.geomspace(lo, hi, 400)
            model = self.predict(grid)
            dax.plot(self.data.real, -self.data.imag, "o", ms=3, color="0.45", label="data")
            dax.plot(model.real, -model.imag, "-", color="C3", lw=1.4, label="fit")
            dax.set_aspect("equal", adjustable="datalim")
            name = "Z" if self.kind == "impedance" else "ε"
            dax.set_xlabel(f"{name}′")
            dax.set_ylabel(f"−{name}″" if self.kind == "impedance" else f"{name}″")
            dax.set_title("data and fit")
            dax.legend(loc="best", fontsize="small")
        return ax


def _regularization(value: Any, func: str) -> tuple[str, float]:
    if isinstance(value, str):
        return v.choice(value, "regularization", func,
                        ("discrepancy", "gcv", "lcurve", "re_im_cv")), 0.0
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{func}: regularization must be 'discrepancy', 'gcv', 'lcurve', "
                        f"'re_im_cv' or a "
                        f"number (alpha >= 0), got {value!r}")
    return "fixed", v.real_scalar(value, "regularization", func, lo=0.0)


def _free_fit(columns: Array, r: Array, w: Array) -> Array:
    """r less its weighted least-squares fit by the columns (none: r itself)."""
    if columns.shape[1] == 0:
        return r
    coef, *_ = np.linalg.lstsq(columns * w[:, None], r * w, rcond=None)
    return np.asarray(r - columns @ coef, dtype=np.float64)


def _re_im_scores(omega: Array, y: Array, tau: Array, weights: Array, pen: str,
                  inductance: bool, alphas: Array) -> Array:
    """Real–imaginary cross-validation: at each α the distribution fitted to the real part
    predicts the imaginary part and the one fitted to the imaginary part the real part; the
    score is the sum of both weighted squared errors. R_∞ is not seen by the imaginary part,
    nor L by the real part: each is set to its best value for the prediction it enters."""
    n = omega.size
    k, _ = _native.debye_kernel(omega, tau, False, False)
    k = np.asarray(k)
    w_re, w_im = weights[:n], weights[n:]
    y_re, y_im = y[:n], y[n:]
    ones = np.ones((n, 1))
    lcol = omega[:, None] if inductance else np.zeros((n, 0))
    scores = np.empty(alphas.size)
    for i, a in enumerate(alphas):
        fr = _native.relaxation_spectrum(omega, y_re, tau, w_re, pen, True, inductance, "real",
                                         "fixed", float(a), _EMPTY)
        fi = _native.relaxation_spectrum(omega, y_im, tau, w_im, pen, True, inductance, "imag",
                                         "fixed", float(a), _EMPTY)
        miss_im = _free_fit(lcol, y_im - k[n:] @ fr["amplitudes"], w_im)
        miss_re = _free_fit(ones, y_re - k[:n] @ fi["amplitudes"], w_re)
        scores[i] = float(np.sum((w_im * miss_im) ** 2) + np.sum((w_re * miss_re) ** 2))
    return scores


def _choice(rule: str, alpha: float, at_edge: bool) -> str:
    names = {"fixed": f"alpha fixed at {alpha:.6g}",
             "discrepancy": f"alpha = {alpha:.6g} by the discrepancy principle",
             "gcv": f"alpha = {alpha:.6g} by generalised cross-validation",
             "lcurve": f"alpha = {alpha:.6g} at the corner of the L-curve",
             "re_im_cv": f"alpha = {alpha:.6g} by real-imaginary cross-validation"}
    text = names[rule]
    if at_edge:
        text += "; it is at the edge of the searched range, pass alphas= to widen it"
    return text


def relaxation_spectrum(freq: ArrayLike, Z: ArrayLike, *, kind: Kind = "impedance",
                        regularization: FrequencyRule | float = "discrepancy",
                        alphas: ArrayLike | None = None, tau: ArrayLike | None = None,
                        inductance: bool = False, angular: bool = False,
                        sigma: ArrayLike | None = None,
                        penalty: Penalty = "curvature") -> RelaxationSpectrum:
    """The distribution of relaxation times behind an impedance or permittivity spectrum.

    Solves min ‖W(Ka + E·c − y)‖² + α²‖La‖² over a >= 0, where y stacks the real parts of
    ``Z`` at every frequency and then the imaginary parts, K is the Debye kernel (rows
    1/(1 + (ωτ)²), then −ωτ/(1 + (ωτ)²)), the free columns E are the high-frequency limit
    R_∞ or ε_∞ (a constant on the real rows) and, with ``inductance=True`` (impedance only),
    a series iωL; L is second differences (``penalty="curvature"``) or the identity. The
    amplitudes a_j are the resistance (Δε) of each cell of the grid ``tau``, γ = a_j per unit
    of ln τ. ``tau`` defaults to 10 points per decade (at least 50) from a tenth of 1/ω_max
    to ten times 1/ω_min.

    W = diag(1/``sigma``) on both parts, with ``sigma`` the noise standard deviation of the
    real and of the imaginary part (a scalar or one per frequency); without it the weights
    are 1/|Z| (noise proportional to |Z|, the usual case of impedance analysers).

    ``regularization``: ``"discrepancy"`` (the default) takes the largest α of the grid whose
    weighted residual ‖W(Ka + E·c − y)‖² stays within 1.1²·2N·σ² (Morozov's discrepancy
    principle), σ² the variance of a weighted residual: 1 when ``sigma`` is given, else
    estimated from the GCV solution as its χ²/(2N − effective parameters). It is the smoothest
    distribution that fits the data to the noise; GCV, the default before, keeps part of
    the noise at about 1 % of |Z| as split peaks and area shared between neighbours.
    ``"gcv"`` (generalised cross-validation), ``"lcurve"`` (corner of the L-curve), both as in
    :func:`sorvane.decay_spectrum`; ``"re_im_cv"`` real–imaginary
    cross-validation: at each α of the grid, fit the real part alone and score its
    prediction of the imaginary part, fit the imaginary part alone and score its prediction
    of the real part (R_∞ and L, which one part does not see, at their best), and take the α
    of the smallest sum; a number fixes α. ``alphas`` replaces the searched grid (default: 6
    per decade from 1e-7 to 10 times ‖WK‖_F/‖L‖). ``freq`` is in Hz (``angular=True``:
    rad/s); see the module for the sign convention of ``Z``.
    """
    func = "relaxation_spectrum"
    fv, omega, ang = _omega(freq, angular, func)
    zv = _data(Z, fv.size, func)
    kd = v.choice(kind, "kind", func, _KINDS)
    with_l = v.bool_scalar(inductance, "inductance", func)
    if with_l and kd != "impedance":
        raise ValueError(f"{func}: inductance applies to kind='impedance' only")
    rule, alpha = _regularization(regularization, func)
    pen = v.choice(penalty, "penalty", func, ("curvature", "identity"))
    if alphas is None:
        grid = _EMPTY
    else:
        if rule == "fixed":
            raise ValueError(f"{func}: alphas is searched only with regularization="
                             "'discrepancy', 'gcv', 'lcurve' or 're_im_cv'")
        grid = v.as_real_array(alphas, "alphas", func, ndim=1, min_size=3 if rule == "lcurve" else 1)
        v.check_times(grid, "alphas", func, positive=True)
    if tau is None:
        lo, hi = 0.1 / float(np.max(omega)), 10.0 / float(np.min(omega))
        count = max(_TAU_MIN_POINTS, math.ceil(_TAU_PER_DECADE * math.log10(hi / lo)) + 1)
        tau_v = _log_times(lo, hi, count)
    else:
        tau_v = v.as_real_array(tau, "tau", func, ndim=1, min_size=3)
        v.check_times(tau_v, "tau", func, positive=True)
    n = fv.size
    sig: Array | None = None
    if sigma is None:
        mag = np.abs(zv)
        weights = np.concatenate((1.0 / mag, 1.0 / mag))
    else:
        s = v.as_real_array(sigma, "sigma", func)
        if s.ndim > 1 or (s.ndim == 1 and s.size != n):
            raise ValueError(f"{func}: sigma must be a scalar or one value per frequency "
                             f"({n}), got shape {s.shape}")
        if not np.all(s > 0):
            raise ValueError(f"{func}: sigma must be > 0")
        sig = np.ascontiguousarray(np.broadcast_to(s, (n,)), dtype=np.float64)
        weights = np.concatenate((1.0 / sig, 1.0 / sig))
    weights = np.ascontiguousarray(weights)
    y = np.ascontiguousarray(np.concatenate((zv.real, zv.imag)))

    if rule == "re_im_cv":
        if grid.size == 0:
            first = _native.relaxation_spectrum(omega, y, tau_v, weights, pen, True, with_l,
                                                "both", "gcv", 0.0, _EMPTY)
            grid = np.asarray(first["alphas"], dtype=np.float64)
        scores = _re_im_scores(omega, y, tau_v, weights, pen, with_l, grid)
        best = int(np.argmin(scores))
        raw = _native.relaxation_spectrum(omega, y, tau_v, weights, pen, True, with_l, "both",
                                          "fixed", float(grid[best]), _EMPTY)
        alphas_out, criterion = grid, scores
        at_edge = best in (0, grid.size - 1)
    else:
        # With sigma the weighted residuals have unit variance; without, the core estimates it.
        raw = _native.relaxation_spectrum(omega, y, tau_v, weights, pen, True, with_l, "both",
                                          rule, alpha, grid, 1.0 if sig is not None else 0.0)
        alphas_out = np.asarray(raw["alphas"], dtype=np.float64)
        criterion = np.asarray(raw["criterion"], dtype=np.float64)
        at_edge = bool(raw["at_edge"])
    converged = bool(raw["converged"])
    fit_rows = np.asarray(raw["fit"], dtype=np.float64)
    fit = np.asarray(fit_rows[:n] + 1j * fit_rows[n:], dtype=np.complex128)
    extra = np.asarray(raw["extra"], dtype=np.float64)
    warnings = tuple(([] if converged else [_warnings.spectrum_not_converged()])
                     + ([_warnings.alpha_at_edge()] if at_edge else []))
    out = RelaxationSpectrum(
        success=converged,
        message=_choice(rule, float(raw["alpha"]), at_edge) if converged
        else "the solver stopped at its iteration cap",
        warnings=warnings, kind=kd, freq=fv, angular=ang, data=zv, sigma=sig, tau=tau_v,
        gamma=np.asarray(raw["density"], dtype=np.float64),
        amplitudes=np.asarray(raw["amplitudes"], dtype=np.float64),
        high_frequency=float(extra[0]), inductance=float(extra[1]) if with_l else math.nan,
        alpha=float(raw["alpha"]), regularization=rule, penalty=pen, alphas=alphas_out,
        criterion=criterion, fit=fit, residuals=np.asarray(zv - fit, dtype=np.complex128),
        chisqr=float(raw["chisqr"]), effective_params=float(raw["effective_params"]))
    _warnings.emit(out.warnings)
    return out
