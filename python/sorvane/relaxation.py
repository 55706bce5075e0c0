"""Fits of relaxation spectra in the frequency domain: sums of Debye, Cole–Cole, Cole–Davidson
or Havriliak–Negami terms fitted to an impedance or a permittivity without a start.

Sign convention as in :mod:`sorvane.frequency`: Z = Z' + iZ'' (Z'' < 0 for a capacitive
cell), ε* = ε' − iε'' (ε'' > 0 for a loss), so that each term is Δ·ψ(ωτ) with Δ > 0.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Literal, TypeAlias, overload

import numpy as np
import numpy.typing as npt

from . import _fix, _format, _native
from . import _validate as v
from . import _warnings
from ._results import Result, candidates_table, component_table, correlation_table
from ._types import ArrayLike, Auto, Criterion
from .fit import Candidates, candidates_of
from .frequency import _ComplexFields, _data, _frequency_label, _omega

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["RelaxationFit", "RelaxationFits", "fit_relaxation"]

Array = npt.NDArray[np.float64]
CArray = npt.NDArray[np.complex128]
Kind: TypeAlias = Literal["impedance", "permittivity"]
Shape: TypeAlias = Literal["debye", "cole_cole", "cole_davidson", "havriliak_negami"]
PlotKind: TypeAlias = Literal["nyquist", "bode", "permittivity"]

KINDS: tuple[str, ...] = ("impedance", "permittivity")
MODELS: tuple[str, ...] = ("debye", "cole_cole", "cole_davidson", "havriliak_negami")
# The vacuum permittivity (F/m) of the conductivity term −iσ0/(ε0·ω^n).
EPSILON_0 = 8.8541878128e-12
_FUNC = "fit_relaxation"


def _shape_of(values: Mapping[str, float]) -> tuple[float, float]:
    return values.get("alpha", 1.0), values.get("beta", 1.0)


def _psi(omega: Array, tau: float, alpha: float, beta: float) -> CArray:
    """ψ(ωτ) = 1/(1 + (iωτ)^α)^β."""
    return np.asarray((1.0 + (1j * omega * tau) ** alpha) ** (-beta), dtype=np.complex128)


class RelaxationFit(_ComplexFields):
    """A fit of a relaxation spectrum, terms in ascending relaxation time.

    Impedance: Z(ω) = R_inf + Σ_k R_k·ψ(ωτ_k) [+ iωL]; permittivity: ε*(ω) = eps_inf +
    Σ_k delta_eps_k·ψ(ωτ_k) [− iσ0/(ε0·ω^n)], with ψ the ``model``'s shape shared by every
    term (Debye 1/(1 + iωτ), Cole–Cole 1/(1 + (iωτ)^α), Cole–Davidson 1/(1 + iωτ)^β,
    Havriliak–Negami 1/(1 + (iωτ)^α)^β). ``parameter_names`` label ``values``, ``stderr``
    and the rows of ``covariance``; :attr:`params` gives them as a dict. τ is in seconds
    whether the frequencies were in Hz or rad/s; σ0 in S/m (at n = 1).
    """

    _fields = ("kind", "model", "freq", "angular", "data", "fit", "residuals", "sigma",
               "parameter_names", "values", "stderr", "fixed", "covariance", "correlation",
               "n_components", "rss", "chisqr", "redchi", "aic", "aicc", "bic",
               "log_likelihood", "dof", "nfev", "status", "candidates", "criterion")
    _title: ClassVar[str] = "Relaxation fit"
    _state_version: ClassVar[int] = 1

    kind: str
    model: str
    freq: Array
    angular: bool
    data: CArray
    fit: CArray
    residuals: CArray
    sigma: Array | None
    parameter_names: list[str]
    values: Array
    stderr: Array
    fixed: npt.NDArray[np.bool_]
    covariance: Array
    correlation: Array
    n_components: int
    rss: float
    chisqr: float
    redchi: float
    aic: float
    aicc: float
    bic: float
    log_likelihood: float
    dof: int
    nfev: int
    status: int
    candidates: Candidates
    criterion: str

    # -- parameters --------------------------------------------------------------------------
    @property
    def params(self) -> dict[str, tuple[float, float]]:
        """{name: (value, standard error)} in the order of ``parameter_names``."""
        return {n: (float(x), float(e)) for n, x, e in
                zip(self.parameter_names, self.values, self.stderr)}

    def _value(self, name: str, default: float = math.nan) -> float:
        p = self.params
        return p[name][0] if name in p else default

    @property
    def _strength_prefix(self) -> str:
        return "R" if self.kind == "impedance" else "delta_eps"

    @property
    def tau(self) -> Array:
        """The relaxation times τ_k in ascending order (s)."""
        return np.array([self._value(f"tau{i + 1}") for i in range(self.n_components)])

    @property
    def strengths(self) -> Array:
        """R_k (impedance) or Δε_k (permittivity), in the order of :attr:`tau`."""
        return np.array([self._value(f"{self._strength_prefix}{i + 1}")
                         for i in range(self.n_components)])

    @property
    def high_frequency(self) -> float:
        """R_inf or eps_inf (0 when the model has none)."""
        return self._value("R_inf" if self.kind == "impedance" else "eps_inf", 0.0)

    # -- the model ---------------------------------------------------------------------------
    def _omega_of(self, freq: ArrayLike, func: str) -> Array:
        fv = v.as_real_array(freq, "freq", func, ndim=1)
        v.check_times(fv, "freq", func, positive=True, increasing=False)
        return np.asarray(fv if self.angular else 2.0 * np.pi * fv, dtype=np.float64)

    def _terms(self, omega: Array) -> list[CArray]:
        alpha, beta = _shape_of(self.params_values())
        return [a * _psi(omega, t, alpha, beta) for a, t in zip(self.strengths, self.tau)]

    def params_values(self) -> dict[str, float]:
        """{name: value}."""
        return {n: float(x) for n, x in zip(self.parameter_names, self.values)}

    def _spectrum(self, omega: Array) -> CArray:
        out = np.full(omega.shape, self.high_frequency, dtype=np.complex128)
        for term in self._terms(omega):
            out += term
        p = self.params_values()
        if "L" in p:
            out += 1j * omega * p["L"]
        if "sigma0" in p:
            out -= 1j * p["sigma0"] / (EPSILON_0 * omega ** p["n"])
        return out

    def predict(self, freq: ArrayLike) -> CArray:
        """The fitted spectrum at ``freq`` (in the unit of the data: Hz, or rad/s when the
        fit was angular)."""
        return self._spectrum(self._omega_of(freq, "RelaxationFit.predict"))

    @overload
    def decay(self, t: float) -> float: ...
    @overload
    def decay(self, t: ArrayLike) -> Array: ...
    def decay(self, t: ArrayLike) -> float | Array:
        """The relaxation function in time, Σ_k A_k·φ(t/τ_k) with A_k the strengths: the decay
        of the response after a step, φ(0) = 1.

        For Debye terms φ = e^(−t/τ). For the shaped models φ has no closed form; it is the
        inverse Laplace transform of (1 − ψ(s))/s with ψ(s) = 1/(1 + (sτ)^α)^β (since
        ψ(iω) = 1 − iω·∫φ(t)e^(−iωt)dt), computed by :func:`sorvane.invert` with the fixed
        Talbot contour (accurate to about 1e-12 of ΣA_k: the branch cut of (sτ)^α lies on
        the negative real axis, where Talbot's contour is made for). t >= 0; at t = 0 the
        value is ΣA_k."""
        func = "RelaxationFit.decay"
        tv = v.as_real_array(t, "t", func)
        if np.any(tv < 0):
            raise ValueError(f"{func}: t must be >= 0, got {float(tv[tv < 0][0])!r}")
        flat = tv.reshape(-1)
        amps, taus = self.strengths, self.tau
        alpha, beta = _shape_of(self.params_values())
        if alpha == 1.0 and beta == 1.0:
            out = (amps * np.exp(-flat[:, None] / taus)).sum(axis=1) if amps.size else \
                np.zeros(flat.shape)
        else:
            from .inverse import invert

            out = np.full(flat.shape, float(np.sum(amps)))
            pos = flat > 0
            if np.any(pos) and amps.size:
                def transform(s: Any) -> Any:
                    total = 0.0
                    for a, tau in zip(amps, taus):
                        total = total + a * (1.0 - (1.0 + (s * tau) ** alpha) ** (-beta)) / s
                    return total

                out[pos] = invert(transform, flat[pos], method="talbot")
        out = np.asarray(out, dtype=np.float64)
        return float(out[0]) if tv.ndim == 0 else out.reshape(tv.shape)

    # -- report ------------------------------------------------------------------------------
    def _repr_fields(self) -> list[str]:
        tau = ", ".join(_format.number(x, 4) for x in self.tau)
        return [f"kind={self.kind!r}", f"model={self.model!r}",
                f"n_components={self.n_components}", f"tau=[{tau}]",
                f"redchi={_format.number(self.redchi, 4)}"]

    def _summary(self) -> list[tuple[str, str]]:
        return [
            ("success", str(self.success)),
            ("message", self.message),
            ("kind", self.kind),
            ("model", self.model),
            ("frequencies", f"{self.freq.size}, {_format.number(float(self.freq.min()))} to "
                            f"{_format.number(float(self.freq.max()))} "
                            f"{'rad/s' if self.angular else 'Hz'}"),
            ("noise", "sigma given" if self.sigma is not None else
             "proportional to |Z| (weights 1/|Z|, level from the residuals)"),
            ("components", str(self.n_components)),
            ("chi-square", _format.number(self.chisqr)),
            ("reduced chi-square", _format.number(self.redchi)),
            ("AIC / AICc / BIC", " / ".join(_format.number(x) for x in
                                           (self.aic, self.aicc, self.bic))),
            ("chosen by", self.criterion if self.candidates["n_components"].size > 1 else "fixed"),
            ("function evaluations", str(self.nfev)),
        ]

    def _tables(self) -> list[_format.Table]:
        params = component_table("Parameters", [
            ("name", list(self.parameter_names)),
            ("value", [_format.with_error(x, e) + (" (fixed)" if f else "")
                       for x, e, f in zip(self.values, self.stderr, self.fixed)]),
        ])
        out = [params]
        if self.candidates["n_components"].size > 1:
            out.append(candidates_table(self.candidates, self.criterion, [("BIC", "bic")]))
        out.append(correlation_table(self.parameter_names, self.correlation))
        return out

    def _frame(self) -> dict[str, Any]:
        return {"name": np.array(self.parameter_names, dtype=object), "value": self.values,
                "stderr": self.stderr, "fixed": self.fixed}

    def plot(self, kind: PlotKind = "nyquist", ax: Axes | None = None, *,
             components: bool = True) -> Axes:
        """Data and fit: ``"nyquist"`` in the complex plane (−imaginary part up for an
        impedance), ``"bode"`` as |Z| and −phase against frequency, ``"permittivity"`` as the
        real and imaginary parts (ε′, ε″ = −Im) against frequency. With ``components`` and
        several terms, each term (with the constant) is drawn too. Returns the Axes."""
        from .plotting import pyplot

        which = v.choice(kind, "kind", "RelaxationFit.plot", ("nyquist", "bode", "permittivity"))
        plt = pyplot()
        if ax is None:
            _, ax = plt.subplots(figsize=(6.5, 4.5))
        lo, hi = float(np.min(self.freq)), float(np.max(self.freq))
        grid = np.geomspace(lo, hi, 400)
        omega = grid if self.angular else 2.0 * np.pi * grid
        model = self._spectrum(omega)
        parts = self._terms(omega) if components and self.n_components > 1 else []
        name = "Z" if self.kind == "impedance" else "ε"
        sign = -1.0
        if which == "nyquist":
            ax.plot(self.data.real, sign * self.data.imag, "o", ms=3, color="0.45", label="data")
            ax.plot(model.real, sign * model.imag, "-", color="C3", lw=1.4, label="fit")
            for i, part in enumerate(parts):
                shifted = part + self.high_frequency
                ax.plot(shifted.real, sign * shifted.imag, "--", lw=1.0,
                        label=f"τ{i + 1} = {_format.number(self.tau[i], 3)} s")
            ax.set_aspect("equal", adjustable="datalim")
            ax.set_xlabel(f"{name}′")
            ax.set_ylabel(f"−{name}″" if self.kind == "impedance" else f"{name}″ (−Im)")
        elif which == "bode":
            ax.plot(self.freq, np.abs(self.data), "o", ms=3, color="0.45", label="|data|")
            ax.plot(grid, np.abs(model), "-", color="C3", lw=1.4, label="|fit|")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_ylabel(f"|{name}|")
            twin = ax.twinx()
            twin.plot(self.freq, -np.degrees(np.angle(self.data)), "s", ms=3, color="0.7",
                      label="−phase data")
            twin.plot(grid, -np.degrees(np.angle(model)), "-", color="C0", lw=1.2,
                      label="−phase fit")
            twin.set_ylabel("−phase (°)")
            ax.set_xlabel(_frequency_label(self.angular))
        else:
            ax.plot(self.freq, self.data.real, "o", ms=3, color="C0", label=f"{name}′ data")
            ax.plot(self.freq, -self.data.imag, "s", ms=3, color="C1", label=f"{name}″ data")
            ax.plot(grid, model.real, "-", color="C0", lw=1.4, label=f"{name}′ fit")
            ax.plot(grid, -model.imag, "-", color="C1", lw=1.4, label=f"{name}″ fit")
            for i, part in enumerate(parts):
                ax.plot(grid, -part.imag, "--", lw=1.0,
                        label=f"τ{i + 1} = {_format.number(self.tau[i], 3)} s")
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xlabel(_frequency_label(self.angular))
        ax.set_title(f"{self.model.replace('_', '-')} fit, {self.n_components} component"
                     f"{'s' if self.n_components != 1 else ''}")
        ax.legend(loc="best", fontsize="small")
        return ax


class RelaxationFits(Result):
    """Relaxation fits of the spectra of a 2-D ``Z`` (rows = spectra, e.g. over temperature or
    state of charge): a sequence of :class:`RelaxationFit` (``fits[i]``, ``len``, iteration)
    with :meth:`table` of every parameter per spectrum (NaN where a spectrum lacks it)."""

    _fields = ("fits",)
    _title: ClassVar[str] = "Relaxation fits"
    _state_version: ClassVar[int] = 1

    fits: list[RelaxationFit]

    def __len__(self) -> int:
        return len(self.fits)

    def __getitem__(self, i: int) -> RelaxationFit:
        return self.fits[i]

    def __iter__(self) -> Iterator[RelaxationFit]:
        return iter(self.fits)

    def table(self) -> dict[str, Array]:
        """{name: per-spectrum values} for every parameter name and its ``*_stderr``, plus
        ``n_components``, ``redchi`` and ``success``."""
        names: list[str] = []
        for f in self.fits:
            names += [n for n in f.parameter_names if n not in names]
        out: dict[str, Array] = {}
        for n in names:
            out[n] = np.array([f.params.get(n, (math.nan, math.nan))[0] for f in self.fits])
            out[f"{n}_stderr"] = np.array([f.params.get(n, (math.nan, math.nan))[1]
                                           for f in self.fits])
        out["n_components"] = np.array([f.n_components for f in self.fits], dtype=np.float64)
        out["redchi"] = np.array([f.redchi for f in self.fits])
        out["success"] = np.array([f.success for f in self.fits], dtype=np.float64)
        return out

    def _frame(self) -> dict[str, Any]:
        return dict(self.table())

    def _summary(self) -> list[tuple[str, str]]:
        ok = sum(1 for f in self.fits if f.success)
        return [("message", self.message), ("spectra", str(len(self.fits))),
                ("fitted", f"{ok} of {len(self.fits)}")]

    def _tables(self) -> list[_format.Table]:
        t = self.table()
        names = [n for n in t if not n.endswith("_stderr") and n not in ("success",)]
        return [component_table("Parameters per spectrum", [
            ("#", [str(i) for i in range(len(self.fits))]),
            *[(n, [_format.number(x, 4) for x in t[n]]) for n in names]])]

    def plot(self, ax: Axes | None = None, *, parameter: str = "tau1",
             x: Sequence[float] | None = None) -> Axes:
        """One parameter against the spectrum index (or ``x``: temperatures, states of
        charge), with its standard errors. Returns the Axes."""
        from .plotting import pyplot

        t = self.table()
        if parameter not in t:
            raise ValueError(f"RelaxationFits.plot: no parameter {parameter!r}; the parameters "
                             f"are {', '.join(n for n in t if not n.endswith('_stderr'))}")
        plt = pyplot()
        if ax is None:
            _, ax = plt.subplots(figsize=(6, 4))
        xs = np.arange(len(self.fits)) if x is None else np.asarray(x, dtype=np.float64)
        ax.errorbar(xs, t[parameter], yerr=t.get(f"{parameter}_stderr"), fmt="o-", ms=4)
        ax.set_xlabel("spectrum" if x is None else "x")
        ax.set_ylabel(parameter)
        if parameter.startswith("tau"):
            ax.set_yscale("log")
        return ax


def _native_options(kind: str, model: str, k: int, max_components: int, high: bool,
                    inductance: bool, conductivity: bool, criterion: str,
                    held: Mapping[str, float]) -> _native.RelaxationOptions:
    prefix = "R" if kind == "impedance" else "delta_eps"
    extra = held.get("L", held.get("sigma0", math.nan))
    return _native.RelaxationOptions(
        kind=_native.RelaxationKind[kind], shape=_native.RelaxationShape[model],
        n_components=k, max_components=max_components, high_frequency=high,
        inductance=inductance, conductivity=conductivity,
        criterion=_native.Criterion[criterion],
        fixed_amplitudes=_fix.by_rank(held, prefix, k), fixed_tau=_fix.by_rank(held, "tau", k),
        fixed_high=held.get("R_inf" if kind == "impedance" else "eps_inf", math.nan),
        fixed_extra=extra, fixed_alpha=held.get("alpha", math.nan),
        fixed_beta=held.get("beta", math.nan), fixed_n=held.get("n", math.nan))


def _valid_names(kind: str, model: str, k: int, high: bool, inductance: bool,
                 conductivity: bool) -> list[str]:
    names = (["R_inf" if kind == "impedance" else "eps_inf"] if high else [])
    names += _fix.term_names(("R" if kind == "impedance" else "delta_eps", "tau"), k)
    if model in ("cole_cole", "havriliak_negami"):
        names.append("alpha")
    if model in ("cole_davidson", "havriliak_negami"):
        names.append("beta")
    if inductance:
        names.append("L")
    if conductivity:
        names += ["sigma0", "n"]
    return names


def _one(omega: Array, fv: Array, ang: bool, zv: CArray, sig: Array | None,
         options: _native.RelaxationOptions, kind: str, model: str, criterion: str,
         held: Mapping[str, float]) -> RelaxationFit:
    weights = sig if sig is not None else np.abs(zv)
    options.sigma = np.ascontiguousarray(np.broadcast_to(weights, zv.shape), dtype=np.float64)
    options.sigma_known = sig is not None
    raw = _native.fit_relaxation(omega, np.ascontiguousarray(zv.real),
                                 np.ascontiguousarray(zv.imag), options)
    n = zv.size
    mu = np.asarray(raw.model)
    fit = mu[:n] + 1j * mu[n:] if mu.size == 2 * n else np.full(n, np.nan + 0j)
    names = list(raw.names)
    candidates = candidates_of(raw.candidates, criterion)
    warned = list(_warnings.from_message(raw.message))
    if candidates["n_components"].size > 1:
        values = {"bic": candidates["bic"], "aicc": candidates["aicc"],
                  "aic": candidates["aic"]}[criterion]
        warned += _warnings.weak_evidence(candidates["n_components"], values,
                                          candidates["usable"], candidates["chosen"], criterion)
    return RelaxationFit(
        success=raw.success, message=raw.message, warnings=tuple(warned), kind=kind,
        model=model, freq=fv, angular=ang, data=zv, fit=np.asarray(fit, dtype=np.complex128),
        residuals=np.asarray(zv - fit, dtype=np.complex128), sigma=sig, parameter_names=names,
        values=np.asarray(raw.values, dtype=np.float64),
        stderr=np.asarray(raw.stderrs, dtype=np.float64),
        fixed=_fix.flags(names, set(held)), covariance=raw.covariance,
        correlation=raw.correlation, n_components=raw.n_components, rss=raw.rss,
        chisqr=raw.chisqr, redchi=raw.redchi, aic=raw.aic, aicc=raw.aicc, bic=raw.bic,
        log_likelihood=raw.log_likelihood, dof=raw.dof, nfev=raw.nfev, status=raw.status,
        candidates=candidates, criterion=criterion)


def fit_relaxation(freq: ArrayLike, Z: ArrayLike, *, kind: Kind = "impedance",
                   model: Shape = "debye", n_components: int | Auto = "auto",
                   conductivity: bool = False, high_frequency: bool = True,
                   inductance: bool = False, sigma: ArrayLike | None = None,
                   fix: Mapping[str, float] | None = None, angular: bool = False,
                   criterion: Criterion = "bic", max_components: int = 4,
                   progress: bool = False) -> RelaxationFit | RelaxationFits:
    """Fit a relaxation spectrum without a start: Z = R_inf + Σ_k R_k·ψ(ωτ_k) [+ iωL]
    (``kind="impedance"``) or ε* = eps_inf + Σ_k Δε_k·ψ(ωτ_k) [− iσ0/(ε0·ω^n)]
    (``kind="permittivity"``).

    ``model`` sets the shape ψ shared by every term: "debye" 1/(1 + iωτ), "cole_cole"
    1/(1 + (iωτ)^α), "cole_davidson" 1/(1 + iωτ)^β, "havriliak_negami" 1/(1 + (iωτ)^α)^β,
    with α, β in [0.05, 1]. The complex data enter the fit as stacked real and imaginary
    parts; the strengths, R_inf (eps_inf), L and σ0 are linear and eliminated (variable
    projection), the log relaxation times, α, β and n are fitted from deterministic starts
    (the non-negative spectrum of the data on a grid of τ with the shape's columns), as in
    :func:`sorvane.fit_exponentials`. ``n_components="auto"`` fits 1 … ``max_components``
    terms (0 too, with R_inf) and keeps the lowest ``criterion``; the candidates are in
    ``candidates``.

    ``freq`` in Hz (or rad/s with ``angular=True``), any order, distinct, > 0. ``sigma`` (a
    scalar or one value per frequency, for the real and imaginary part alike) gives the
    noise; without it the noise is taken as proportional to |Z| (weights 1/|Z|) with its
    level estimated from the residuals. ``high_frequency=False`` drops R_inf (eps_inf);
    ``inductance=True`` adds iωL (impedance); ``conductivity=True`` adds the DC-conductivity
    term −iσ0/(ε0·ω^n), σ0 in S/m at n = 1, n in [0.05, 1] (permittivity).

    ``fix`` holds parameters at given values, keyed by ``parameter_names``: "R_inf"/"eps_inf",
    "R1"…/"delta_eps1"…, "tau1"… (numbered in ascending τ; these need an integer
    ``n_components``), "alpha", "beta", "L", "sigma0", "n".

    A 2-D ``Z`` (one spectrum per row, at the same frequencies) fits every row and returns
    :class:`RelaxationFits`; ``sigma`` is then per frequency or a scalar. The rows are fitted
    one by one on the library's worker threads (``sorvane.available_threads()``; each fit runs
    in C++ without the interpreter lock), each as the one-spectrum fit of that row;
    ``progress=True`` shows a tqdm bar, and Ctrl-C stops the batch after the fits running.
    """
    func = _FUNC
    fv, omega, ang = _omega(freq, angular, func)
    kind_v = v.choice(kind, "kind", func, KINDS)
    model_v = v.choice(model, "model", func, MODELS)
    crit = v.criterion(criterion, func)
    high = v.bool_scalar(high_frequency, "high_frequency", func)
    ind = v.bool_scalar(inductance, "inductance", func)
    cond = v.bool_scalar(conductivity, "conductivity", func)
    if ind and kind_v != "impedance":
        raise ValueError(f"{func}: inductance=True belongs to kind='impedance'")
    if cond and kind_v != "permittivity":
        raise ValueError(f"{func}: conductivity=True belongs to kind='permittivity'")
    kmax = v.int_scalar(max_components, "max_components", func, lo=1, hi=8)
    if isinstance(n_components, str):
        if n_components != "auto":
            raise ValueError(f"{func}: n_components must be 'auto' or an integer, got {n_components!r}")
        k = -1
    else:
        k = v.int_scalar(n_components, "n_components", func, lo=0, hi=8)
        if k == 0 and not high:
            raise ValueError(f"{func}: n_components=0 needs high_frequency=True")
    valid = _valid_names(kind_v, model_v, k, high, ind, cond)
    prefix = "R" if kind_v == "impedance" else "delta_eps"
    held = _fix.check(fix, valid, func, per_term=(prefix, "tau"), k=k)
    for name, value in held.items():
        if name.startswith("tau") and not value > 0:
            raise ValueError(f"{func}: fix[{name!r}] must be > 0, got {value!r}")
        if name in ("alpha", "beta", "n") and not 0 < value <= 1:
            raise ValueError(f"{func}: fix[{name!r}] must lie in (0, 1], got {value!r}")
    n = fv.size
    zarr = v.as_complex_array(Z, "Z", func)
    if zarr.ndim == 2:
        rows = [_data(zarr[i], n, func) for i in range(zarr.shape[0])]
    else:
        rows = [_data(Z, n, func)]
    sig = v.sigma(sigma, func, shape=(n,))
    if sig is not None:
        sig = np.ascontiguousarray(np.broadcast_to(sig, (n,)), dtype=np.float64)
    nparams = (2 * max(k, 1) + (1 if high else 0) + (1 if ind else 0) + (2 if cond else 0)
               + (1 if model_v in ("cole_cole", "havriliak_negami") else 0)
               + (1 if model_v in ("cole_davidson", "havriliak_negami") else 0))
    v.check_sample_count(2 * n, nparams + 1, func, " (real and imaginary parts) for the model")

    def one(z: CArray) -> RelaxationFit:
        options = _native_options(kind_v, model_v, k, kmax, high, ind, cond, crit, held)
        return _one(omega, fv, ang, z, sig, options, kind_v, model_v, crit, held)

    if zarr.ndim != 2:
        result = one(rows[0])
        _warnings.emit(result.warnings)
        return result
    from .intervals import _run

    show = v.bool_scalar(progress, "progress", func)
    def task(z: CArray) -> Callable[[threading.Event], RelaxationFit]:
        return lambda _stop: one(z)

    fits: list[RelaxationFit] = _run([task(z) for z in rows], show, func, "spectrum")
    ok = sum(1 for f in fits if f.success)
    batch = RelaxationFits(success=ok == len(fits), message=f"{ok} of {len(fits)} spectra fitted",
                           warnings=_warnings.summarise([f.warnings for f in fits], len(fits)),
                           fits=fits)
    _warnings.emit(batch.warnings)
    return batch
