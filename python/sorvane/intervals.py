"""Confidence intervals of fit results: Wald, profile likelihood and bootstrap.

Every fit result of ``fit_exponentials``, ``fit_stretched`` and ``fit_recovery`` has
``confidence_intervals()`` (from :class:`HasIntervals`), which returns an :class:`Intervals`
table: one row per fitted parameter, then the quantities derived from them (decay times,
fractions, mean decay times), each with the method that made it.

* ``wald``: value ± z·stderr from the fit's covariance; derived quantities by the delta method
  (the standard errors the fit already carries). Cheap, symmetric, and wrong where the
  likelihood is not quadratic (a poorly determined decay time).
* ``profile``: each parameter held at trial values while every other one is refitted; the
  interval ends where the refitted cost crosses its threshold. Asymmetric where the likelihood
  is; each point is a full refit, so it costs some tens of fits a parameter. A decay time's
  interval is its rate's, inverted. Derived quantities come from the delta method.
* ``bootstrap``: replicas of the data refitted (residuals resampled for Gaussian noise, Poisson
  draws from the fitted model for counts), percentile intervals. The cost of ``n_boot`` fits.

The last intervals computed are kept on the result (outside its fields: equality, pickles and
saved files are unchanged) and its report shows them.
"""

from __future__ import annotations

import math
import re
import threading
import warnings as _py_warnings
from collections.abc import Callable, Iterator, Sequence
from statistics import NormalDist
from typing import TYPE_CHECKING, Any, ClassVar, Literal, TypeAlias, cast

import numpy as np
import numpy.typing as npt

from . import _format
from . import _validate as v
from . import _warnings
from ._progress import progress_bar
from ._results import Result, component_table

if TYPE_CHECKING:
    from numpy.random import Generator

__all__ = ["HasIntervals", "Intervals"]

Array = npt.NDArray[np.float64]
Method: TypeAlias = Literal["profile", "wald", "bootstrap"]
METHODS: tuple[str, ...] = ("profile", "wald", "bootstrap")
DEFAULT_LEVEL = 0.683

# Stepping out to bracket a profile's crossing: doublings of z·stderr before a side is called
# unbounded; a positive parameter (rate, decay time) may move this factor either way at most.
_MAX_DOUBLINGS = 12
_MAX_FACTOR = 1e6
# The root of a side to this fraction of the Wald standard error.
_XTOL = 1e-3


# -- quantiles without scipy ------------------------------------------------------------------

def _betainc(a: float, b: float, x: float) -> float:
    """The regularised incomplete beta function I_x(a, b), by its continued fraction (modified
    Lentz), on the side of x where it converges fast."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    if x > (a + 1.0) / (a + b + 2.0):
        return 1.0 - _betainc(b, a, 1.0 - x)
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    f = d
    for m in range(1, 500):
        for num in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                    -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + num * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + num / c
            c = c if abs(c) > tiny else tiny
            f *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return front * f / a


def normal_quantile(level: float) -> float:
    """z with P(|Z| <= z) = level for a standard normal Z."""
    return NormalDist().inv_cdf(0.5 + 0.5 * level)


def chi2_1_quantile(level: float) -> float:
    """The ``level`` quantile of χ² with one degree of freedom."""
    return normal_quantile(level) ** 2


def f_1_quantile(level: float, dof: int) -> float:
    """The ``level`` quantile of F(1, dof): t² for Student's t with ``dof`` degrees of freedom,
    from P(T² > f) = I_{dof/(dof + f)}(dof/2, 1/2), solved by bisection in x = dof/(dof + f)."""
    if dof <= 0:
        return math.inf
    a = 0.5 * dof
    lo, hi = 0.0, 1.0  # I_x grows with x; want I_x = 1 − level
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if _betainc(a, 0.5, mid) < 1.0 - level:
            lo = mid
        else:
            hi = mid
        if hi - lo < 1e-15:
            break
    x = 0.5 * (lo + hi)
    return dof * (1.0 - x) / x


# -- the table ---------------------------------------------------------------------------------

class Intervals(Result):
    """Confidence intervals of a fit: a table name → (low, high), mapping-like.

    ``names``, ``values``, ``low``, ``high``, ``methods`` (what made each row: "profile",
    "wald", "delta" for a derived quantity by the delta method, "bootstrap", "fixed" for a
    parameter the fit held) and ``notes`` (why a row is open or missing, "" when nothing)
    run over the rows: the fit's parameters in ``parameter_names`` order, then the quantities
    derived from them. ``level`` is the coverage asked for, ``method`` the method asked for;
    ``threshold`` is the rise of the cost (χ², residual sum of squares or −2·log-likelihood)
    that ended the profiles; ``refits`` counts the fits made, ``n_failed`` the replicas (or
    profile refits) that did not fit. An unbounded side is ±inf (0 for a rate's lower end).
    """

    _fields = ("names", "values", "low", "high", "methods", "notes", "level", "method",
               "threshold", "cost", "refits", "n_boot", "n_failed", "seed")
    _title: ClassVar[str] = "Confidence intervals"

    names: list[str]
    values: Array
    low: Array
    high: Array
    methods: list[str]
    notes: list[str]
    level: float
    method: str
    threshold: float
    cost: str
    refits: int
    n_boot: int
    n_failed: int
    seed: int | None

    # -- mapping-like --------------------------------------------------------------------------
    def __getitem__(self, name: str) -> tuple[float, float]:
        try:
            i = self.names.index(name)
        except ValueError:
            raise KeyError(f"{name!r}: no such row (rows: {', '.join(self.names)})") from None
        return float(self.low[i]), float(self.high[i])

    def __contains__(self, name: object) -> bool:
        return name in self.names

    def __iter__(self) -> Iterator[str]:
        return iter(self.names)

    def __len__(self) -> int:
        return len(self.names)

    def keys(self) -> list[str]:
        return list(self.names)

    def items(self) -> list[tuple[str, tuple[float, float]]]:
        return [(n, self[n]) for n in self.names]

    def method_of(self, name: str) -> str:
        """The method that made the row ``name``."""
        self[name]
        return self.methods[self.names.index(name)]

    # -- report ----------------------------------------------------------------------------------
    def _repr_fields(self) -> list[str]:
        return [f"method={self.method!r}", f"level={self.level:g}", f"rows={len(self.names)}"]

    def _summary(self) -> list[tuple[str, str]]:
        rows = [("success", str(self.success)), ("message", self.message),
                ("level", f"{100 * self.level:.4g} %"), ("method", self.method)]
        if self.method == "profile":
            rows.append(("profile threshold", f"{self.cost} + {_format.number(self.threshold, 4)}"))
        if self.method == "bootstrap":
            rows.append(("replicas", f"{self.n_boot} ({self.n_failed} failed)"))
            rows.append(("seed", "-" if self.seed is None else str(self.seed)))
        elif self.method == "profile":
            rows.append(("refits", f"{self.refits} ({self.n_failed} failed)"))
        return rows

    def table(self) -> _format.Table:
        """The interval table, as the report shows it (fit reports add it too)."""
        return component_table(f"Confidence intervals ({100 * self.level:.4g} %, {self.method})", [
            ("name", list(self.names)),
            ("value", [_format.number(x) for x in self.values]),
            ("low", [_format.number(x) for x in self.low]),
            ("high", [_format.number(x) for x in self.high]),
            ("method", list(self.methods)),
            ("note", list(self.notes)),
        ])

    def _tables(self) -> list[_format.Table]:
        return [self.table()]

    def _frame(self) -> dict[str, Any]:
        return {"name": np.array(self.names, dtype=object), "value": self.values,
                "low": self.low, "high": self.high,
                "method": np.array(self.methods, dtype=object)}


# -- what a fit gives the intervals -------------------------------------------------------------

_INDEXED = re.compile(r"(amplitude|rate|t1_)(\d+)")
_ARRAYS = {"amplitude": "amplitudes", "rate": "rates", "t1_": "t1"}


class _Model:
    """One fit's parameters and how to refit its data: the base reads parameters by name
    (amplitude1 → amplitudes[0], offset → offset, ...)."""

    # Parameters that are positive and stepped in log space.
    positive: ClassVar[tuple[str, ...]] = ()

    def __init__(self, fit: Any) -> None:
        self.fit = fit
        self.names: list[str] = list(fit.parameter_names)
        self.options: dict[str, Any] = dict(getattr(fit, "_fit_options", None) or {})
        self.notes: list[str] = []
        if not hasattr(fit, "_fit_options"):
            self.notes.append("the fit's bounds were not kept (a result read from a file): "
                              "refits use the default bounds")

    def value(self, name: str, fit: Any = None) -> float:
        src = self.fit if fit is None else fit
        m = _INDEXED.fullmatch(name)
        if m:
            return float(getattr(src, _ARRAYS[m.group(1)])[int(m.group(2)) - 1])
        return float(getattr(src, name))

    def stderr(self, name: str) -> float:
        m = _INDEXED.fullmatch(name)
        if m:
            return float(getattr(self.fit, _ARRAYS[m.group(1)] + "_stderr")[int(m.group(2)) - 1])
        return float(getattr(self.fit, name + "_stderr"))

    def is_positive(self, name: str) -> bool:
        return _INDEXED.sub(r"\1", name) in self.positive

    def held(self, name: str) -> bool:
        """Whether the fit held ``name`` (it is then no parameter to find)."""
        fixed = getattr(self.fit, "fixed", None)
        if fixed is None or len(fixed) != len(self.names):
            return False
        return bool(fixed[self.names.index(name)])

    def with_held(self, fix: dict[str, float] | None) -> dict[str, float]:
        """``fix`` and the parameters the fit itself held, at their values."""
        out = {n: self.value(n) for n in self.names if self.held(n)}
        out.update(fix or {})
        return out

    def box(self, name: str) -> tuple[float, float]:
        return -math.inf, math.inf

    def fallback_step(self, name: str) -> float:
        """A step (in the parameter's units, or log units when positive) when the standard
        error is undefined."""
        if self.is_positive(name):
            return 0.1
        return 0.1 * abs(self.value(name)) or 1.0

    def derived(self) -> list[tuple[str, float, float, str | None]]:
        """Rows derived from the parameters: (name, value, delta-method stderr, the parameter
        whose interval maps onto it by 1/x, or None)."""
        return []

    def quantities(self, fit: Any) -> dict[str, float]:
        """Every row's value in a refitted result (bootstrap)."""
        out = {n: self.value(n, fit) for n in self.names}
        for name, _, _, source in self.derived():
            out[name] = 1.0 / out[source] if source is not None else self._derived_value(name, fit)
        return out

    def _derived_value(self, name: str, fit: Any) -> float:
        m = re.fullmatch(r"fraction(\d+)", name)
        if m:
            return float(fit.fractions[int(m.group(1)) - 1])
        return float(getattr(fit, name))

    def refit(self, y: Array | None = None, fix: dict[str, float] | None = None) -> Any:
        raise NotImplementedError

    def batch(self, Y: Array, show: bool) -> dict[str, Array] | None:
        """Quantities of replicas fitted together natively, or None where no batch applies."""
        return None

    def cost(self, fit: Any) -> float:
        """What the profile follows: −2·log-likelihood for counts, χ² (or the residual sum of
        squares when σ was not given) otherwise."""
        if fit.noise == "poisson":
            return -2.0 * float(fit.log_likelihood)
        return float(fit.chisqr)


def _sigma(fit: Any) -> Any:
    """The fit's σ as its function takes it back (a scalar is kept as one value)."""
    sig = fit.sigma
    return float(sig.reshape(-1)[0]) if sig is not None and sig.size == 1 else sig


def _fractions_rows(fit: Any) -> list[tuple[str, float, float, str | None]]:
    return [(f"fraction{i + 1}", float(f), float(e), None)
            for i, (f, e) in enumerate(zip(fit.fractions, fit.fractions_stderr))]


class _Exponential(_Model):
    positive = ("rate",)

    def box(self, name: str) -> tuple[float, float]:
        if name == "irf_shift":
            limit = float(self.fit.t[1] - self.fit.t[0]) * max(2, self.fit.t.size // 4)
            return -limit, limit
        bounds = self.options.get("bounds")
        if bounds is not None and name.startswith("rate"):
            return 1.0 / bounds[1], 1.0 / bounds[0]
        return -math.inf, math.inf

    def fallback_step(self, name: str) -> float:
        if name == "irf_shift":
            return float(self.fit.t[1] - self.fit.t[0])
        return super().fallback_step(name)

    def derived(self) -> list[tuple[str, float, float, str | None]]:
        f = self.fit
        k = f.n_components
        rows: list[tuple[str, float, float, str | None]] = [
            (f"decay_time{i + 1}", float(f.decay_times[i]), float(f.decay_times_stderr[i]),
             f"rate{i + 1}") for i in range(k)]
        if k > 1:
            rows += _fractions_rows(f)
        if k > 0:
            rows += [(name, float(getattr(f, name)), float(getattr(f, name + "_stderr")), None)
                     for name in ("mean_decay_time_amplitude", "mean_decay_time_intensity")]
        return rows

    def _kwargs(self) -> dict[str, Any]:
        f = self.fit
        kw: dict[str, Any] = dict(n_components=f.n_components, sigma=_sigma(f), noise=f.noise,
                                  offset=f.has_offset, bounds=self.options.get("bounds"))
        if f.irf is not None:
            kw.update(irf=f.irf, irf_background=None,
                      irf_shift="fit" if "irf_shift" in self.names else float(f.irf_shift))
        if f.period:
            kw["period"] = f.period
        return kw

    def refit(self, y: Array | None = None, fix: dict[str, float] | None = None) -> Any:
        from .fit import fit_exponentials

        f = self.fit
        kw = self._kwargs()
        held = self.with_held(fix)
        if held:
            kw["fix"] = held
        return fit_exponentials(f.t, f.y if y is None else y, **kw)

    def batch(self, Y: Array, show: bool) -> dict[str, Array] | None:
        from .batch import fit_exponentials_batch

        f = self.fit
        kw = self._kwargs()
        # The batch knows no bounds, nor a period without an IRF, nor Rician noise.
        if kw.pop("bounds") is not None or (f.period and f.irf is None) or f.noise == "rician":
            return None
        held = self.with_held(None)
        if held:
            kw["fix"] = held
        r = fit_exponentials_batch(f.t, Y, progress=show, **kw)
        ok = np.asarray(r.success)
        out: dict[str, Array] = {"__ok__": ok.astype(np.float64)}
        k = f.n_components
        amps = np.asarray(r.amplitudes, dtype=np.float64)
        rates = np.asarray(r.rates, dtype=np.float64)
        for i in range(k):
            out[f"amplitude{i + 1}"] = amps[:, i]
            out[f"rate{i + 1}"] = rates[:, i]
            out[f"decay_time{i + 1}"] = 1.0 / rates[:, i]
        total = amps.sum(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            for i in range(k):
                out[f"fraction{i + 1}"] = np.where(total != 0, amps[:, i] / total, np.nan)
        out["offset"] = np.asarray(r.offset, dtype=np.float64)
        if r.irf_shift is not None:
            out["irf_shift"] = np.asarray(r.irf_shift, dtype=np.float64)
        out["mean_decay_time_amplitude"] = np.asarray(r.mean_decay_time_amplitude, dtype=np.float64)
        out["mean_decay_time_intensity"] = np.asarray(r.mean_decay_time_intensity, dtype=np.float64)
        return out


class _Stretched(_Model):
    positive = ("decay_time",)

    def box(self, name: str) -> tuple[float, float]:
        if name == "beta":
            return float(self.options.get("beta_min", 0.05)), 1.0
        if name == "irf_shift":
            limit = float(self.fit.t[1] - self.fit.t[0]) * max(2, self.fit.t.size // 4)
            return -limit, limit
        return -math.inf, math.inf

    def fallback_step(self, name: str) -> float:
        if name == "beta":
            return 0.05
        if name == "irf_shift":
            return float(self.fit.t[1] - self.fit.t[0])
        return super().fallback_step(name)

    def derived(self) -> list[tuple[str, float, float, str | None]]:
        f = self.fit
        return [("mean_decay_time", float(f.mean_decay_time), float(f.mean_decay_time_stderr), None)]

    def refit(self, y: Array | None = None, fix: dict[str, float] | None = None) -> Any:
        from .lifetime import fit_stretched

        f = self.fit
        kw: dict[str, Any] = dict(sigma=_sigma(f), noise=f.noise, offset=f.has_offset,
                                  beta_min=self.options.get("beta_min", 0.05))
        if f.irf is not None:
            kw.update(irf=f.irf, irf_background=None,
                      irf_shift="fit" if "irf_shift" in self.names else float(f.irf_shift))
        if f.period:
            kw["period"] = f.period
        held = self.with_held(fix)
        if held:
            kw["fix"] = held
        return fit_stretched(f.t, f.y if y is None else y, **kw)


class _Recovery(_Model):
    positive = ("t1_",)

    def box(self, name: str) -> tuple[float, float]:
        if name == "efficiency":
            lo, hi = self.options.get("efficiency_bounds", (0.5, 2.5))
            return float(lo), float(hi)
        bounds = self.options.get("bounds")
        if bounds is not None and name.startswith("t1_"):
            return float(bounds[0]), float(bounds[1])
        return -math.inf, math.inf

    def fallback_step(self, name: str) -> float:
        return 0.05 if name == "efficiency" else super().fallback_step(name)

    def derived(self) -> list[tuple[str, float, float, str | None]]:
        return _fractions_rows(self.fit) if self.fit.n_components > 1 else []

    def refit(self, y: Array | None = None, fix: dict[str, float] | None = None) -> Any:
        from .recovery import fit_recovery

        f = self.fit
        kw: dict[str, Any] = dict(kind=f.kind, n_components=f.n_components, offset=f.has_offset,
                                  sigma=_sigma(f), noise=f.noise, magnitude=f.magnitude,
                                  bounds=self.options.get("bounds"))
        if "efficiency_bounds" in self.options:
            kw["efficiency_bounds"] = self.options["efficiency_bounds"]
        held = self.with_held(fix)
        if held:
            kw["fix"] = held
        return fit_recovery(f.t, f.y if y is None else y, **kw)


_MODELS: dict[str, type[_Model]] = {"exponential": _Exponential, "stretched": _Stretched,
                                    "recovery": _Recovery}


# -- running refits on the threads ---------------------------------------------------------------

class _Stopped(Exception):
    """Raised in a worker once the caller stopped (Ctrl-C)."""


def _run(tasks: Sequence[Callable[[threading.Event], Any]], show: bool, desc: str,
         unit: str) -> list[Any]:
    """Runs ``tasks`` on the library's threads and returns their results in order; a progress
    bar when ``show``. Worker threads take the next task from a shared counter and the main
    thread only waits, so Ctrl-C reaches it: the workers then stop after their current refit
    and KeyboardInterrupt is raised."""
    from . import available_threads

    n = len(tasks)
    results: list[Any] = [None] * n
    errors: list[BaseException] = []
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"next": 0, "done": 0}

    def worker() -> None:
        while not stop.is_set():
            with lock:
                i = counts["next"]
                counts["next"] += 1
            if i >= n:
                return
            try:
                results[i] = tasks[i](stop)
            except _Stopped:
                return
            except BaseException as exc:  # raised again in the caller's thread
                errors.append(exc)
                stop.set()
                return
            with lock:
                counts["done"] += 1

    threads = [threading.Thread(target=worker, name=f"sorvane-{desc}-{i}", daemon=True)
               for i in range(max(1, min(available_threads(), n)))]
    with progress_bar(show, total=n, desc=desc, unit=unit) as report:
        try:
            for th in threads:
                th.start()
            for th in threads:
                while th.is_alive():
                    # A timeout keeps the main thread where Ctrl-C can reach it.
                    th.join(timeout=0.2)
                    if report is not None:
                        report(counts["done"])
        except BaseException:
            stop.set()
            for th in threads:
                th.join()
            raise
    if errors:
        raise errors[0]
    return results


# -- profiles -------------------------------------------------------------------------------------

class _Side:
    """One end of a profile interval: the bound, a note, and the refits it took."""

    def __init__(self, bound: float, note: str = "", refits: int = 0, failed: int = 0,
                 lower: bool = False) -> None:
        self.bound = bound
        self.note = note
        self.refits = refits
        self.failed = failed
        self.lower = lower  # a refit found a better optimum than the fit's


class _RefitFailed(Exception):
    pass


class _LowerOptimum(Exception):
    pass


def _profile_side(model: _Model, name: str, side: int, z: float, cost0: float, delta: float,
                  stop: threading.Event) -> _Side:
    """Where the profile of ``name`` crosses cost0 + delta on ``side`` (−1 below, +1 above)."""
    theta0 = model.value(name)
    se = model.stderr(name)
    log = model.is_positive(name) and theta0 > 0
    lo_box, hi_box = model.box(name)
    u0 = math.log(theta0) if log else theta0
    su = se / theta0 if log else se
    if not (math.isfinite(su) and su > 0):
        su = model.fallback_step(name)
    tol_cost = max(1e-3 * delta, 1e-9 * abs(cost0))
    count = [0, 0]
    crossed: list[float] = []  # held values where the held term left its place in the order

    def to_theta(u: float) -> float:
        return math.exp(u) if log else u

    def g(u: float) -> float:
        """Signed distance to the threshold: −1 at the optimum, 0 on it; near linear in u for
        a quadratic cost, so the root-finder's secant steps land almost at once."""
        if stop.is_set():
            raise _Stopped
        count[0] += 1
        try:
            fit = model.refit(fix={name: to_theta(u)})
        except (ValueError, TypeError) as exc:
            count[1] += 1
            raise _RefitFailed(f"refit failed at {name} = {to_theta(u):.6g}: {exc}") from None
        c = model.cost(fit) if fit.success else math.nan
        if not math.isfinite(c):
            count[1] += 1
            raise _RefitFailed(f"refit failed at {name} = {to_theta(u):.6g}: {fit.message}")
        if c < cost0 - tol_cost:
            raise _LowerOptimum(f"a refit at {name} = {to_theta(u):.6g} found a lower cost than "
                                f"the fit's ({c:.6g} < {cost0:.6g}): the fit is not at its best "
                                "optimum; this side is not given")
        if any(w.code == "fixed-rate-moved" for w in fit.warnings):
            crossed.append(to_theta(u))
        return math.sqrt(max(c - cost0, 0.0) / delta) - 1.0

    def done(bound: float, note: str = "", lower: bool = False) -> _Side:
        if crossed and not lower and not math.isnan(bound):
            # Past the crossing the profile is that of whichever term sits at the held rate.
            first = min(crossed) if side > 0 else max(crossed)
            if (bound - first) * side >= 0:
                note = "; ".join(filter(None, [note, f"from {name} = {first:.6g} on, the held "
                                                     "term changes place with another"]))
        return _Side(bound, note, count[0], count[1], lower)

    # Step out from the Wald end by doublings until the profile crosses, a bound stops it,
    # or it has gone so far that the data do not bound this side.
    inside_u, inside_g = u0, -1.0
    out_u = out_g = math.nan
    limit = lo_box if side < 0 else hi_box
    # A poorly determined positive parameter starts at a factor e at most.
    step = min(z * su, 1.0) if log else z * su
    try:
        for k in range(_MAX_DOUBLINGS + 1):
            u = u0 + side * step * 2.0 ** k
            at_box = capped = False
            if log and abs(u - u0) >= math.log(_MAX_FACTOR):
                u, capped = u0 + side * math.log(_MAX_FACTOR), True
            theta = to_theta(u)
            if (side < 0 and theta <= limit) or (side > 0 and theta >= limit):
                if not (log and limit <= 0):
                    theta, at_box = limit, True
                    u = math.log(theta) if log else theta
            gu = g(u)
            if gu >= 0:
                out_u, out_g = u, gu
                break
            inside_u, inside_g = u, gu
            if at_box:
                return done(limit, f"the profile stays under the threshold up to the bound "
                                   f"{limit:.6g}")
            if capped:
                edge = 0.0 if side < 0 else math.inf
                return done(edge, f"the data do not bound the {'lower' if side < 0 else 'upper'} "
                                  f"side: the profile stays under the threshold to "
                                  f"{theta:.3g}")
        else:
            edge = -math.inf if side < 0 else math.inf
            return done(edge, f"the data do not bound the {'lower' if side < 0 else 'upper'} side "
                              f"(the profile stays under the threshold to "
                              f"{to_theta(inside_u):.3g})")
        # Illinois regula falsi between the last point inside and the first outside.
        a, ga, b, gb = inside_u, inside_g, out_u, out_g
        tol_u = _XTOL * su
        best_u, best_g = (b, gb)
        retained = 0
        for _ in range(60):
            if abs(b - a) <= tol_u or abs(best_g) * z * su <= tol_u:
                break
            c = b - gb * (b - a) / (gb - ga)
            if not (min(a, b) < c < max(a, b)):
                c = 0.5 * (a + b)
            gc = g(c)
            if abs(gc) < abs(best_g):
                best_u, best_g = c, gc
            if gc < 0:
                a, ga = c, gc
                if retained == +1:
                    gb *= 0.5
                retained = +1
            else:
                b, gb = c, gc
                if retained == -1:
                    ga *= 0.5
                retained = -1
        root = best_u if abs(best_g) * z * su <= tol_u else (a * gb - b * ga) / (gb - ga)
        return done(to_theta(root))
    except _RefitFailed as exc:
        return done(math.nan, str(exc) + f"; the interval reaches at least {to_theta(inside_u):.6g}")
    except _LowerOptimum as exc:
        return done(math.nan, str(exc), lower=True)


# -- the driver -------------------------------------------------------------------------------------

def _check_parameters(parameters: Any, names: Sequence[str], rows: Sequence[str],
                      func: str) -> list[str] | None:
    if parameters is None:
        return None
    if isinstance(parameters, str):
        parameters = [parameters]
    out = []
    for p in parameters:
        if not isinstance(p, str) or p not in rows:
            raise ValueError(f"{func}: parameters: unknown name {p!r}; the choices are "
                             f"{', '.join(repr(r) for r in rows)}")
        out.append(p)
    return out


def compute(fit: Any, level: float, method: str, parameters: Any, n_boot: int, seed: Any,
            progress: bool) -> Intervals:
    func = f"{type(fit).__name__}.confidence_intervals"
    lvl = v.real_scalar(level, "level", func, lo=0.0, hi=1.0, lo_open=True, hi_open=True)
    how = v.choice(method, "method", func, METHODS)
    show = v.bool_scalar(progress, "progress", func)
    model = _MODELS[fit._interval_model](fit)
    derived = model.derived()
    rows = [*model.names, *(d[0] for d in derived)]
    wanted = _check_parameters(parameters, model.names, rows, func)
    if not fit.success:
        raise ValueError(f"{func}: the fit did not succeed ({fit.message}); no intervals")
    nb = v.int_scalar(n_boot, "n_boot", func, lo=2) if how == "bootstrap" else 0
    z = normal_quantile(lvl)
    values = {n: model.value(n) for n in model.names}
    values.update({d[0]: d[1] for d in derived})
    low = {n: math.nan for n in rows}
    high = dict(low)
    made = {n: how for n in rows}
    notes = {n: "" for n in rows}
    warned: list[_warnings.Warning] = []
    threshold = math.nan
    refits = failed = 0
    cost = "−2·log-likelihood" if fit.noise == "poisson" else (
        "chi-square" if fit.sigma is not None else "residual sum of squares")

    # Wald for every row first: the reference, and the delta method for derived rows.
    for n in model.names:
        se = model.stderr(n)
        low[n], high[n] = values[n] - z * se, values[n] + z * se
        if not math.isfinite(se):
            notes[n] = "standard error undefined"
    for name, value, se, source in derived:
        if source is not None:
            low[name], high[name] = _inverted(low[source], high[source])
        else:
            low[name], high[name] = value - z * se, value + z * se
            made[name] = "delta"
            if not math.isfinite(se):
                notes[name] = "standard error undefined"
    for n in model.names:
        if model.held(n):
            low[n] = high[n] = values[n]
            made[n] = "fixed"
    for name, _, _, source in derived:
        if source is not None:
            made[name] = made[source]
            if made[source] == "fixed":
                low[name] = high[name] = values[name]

    with _py_warnings.catch_warnings():
        # The refits' own remarks belong to them, not to the intervals.
        _py_warnings.simplefilter("ignore", _warnings.SorvaneWarning)
        if how == "profile":
            threshold = _threshold(fit, lvl, model.cost(fit))
            targets = [n for n in model.names if not model.held(n)]
            if wanted is not None:
                sources = {d[0]: d[3] for d in derived}
                chosen = {sources.get(w) or w for w in wanted}
                targets = [n for n in targets if n in chosen]
            sides = _profiles(model, targets, z, threshold, show)
            for n in targets:
                lo_side, hi_side = sides[(n, -1)], sides[(n, 1)]
                low[n], high[n] = lo_side.bound, hi_side.bound
                made[n] = "profile"
                notes[n] = "; ".join(s.note for s in (lo_side, hi_side) if s.note)
                refits += lo_side.refits + hi_side.refits
                failed += lo_side.failed + hi_side.failed
                for s in (lo_side, hi_side):
                    if s.lower:
                        warned.append(_warnings.Warning("interval-lower-optimum", s.note))
                    elif math.isnan(s.bound):
                        warned.append(_warnings.Warning("interval-refit-failed", s.note))
                    elif s.note:
                        warned.append(_warnings.Warning(
                            "interval-unbounded", f"{n}: {s.note}"))
            for name, _, _, source in derived:
                if source in targets:
                    low[name], high[name] = _inverted(low[source], high[source])
                    made[name] = "profile"
                    notes[name] = f"see {source}" if notes[source] else ""
        elif how == "bootstrap":
            draws, failed = _bootstrap(model, nb, seed, show, rows)
            refits = nb
            q = [(1.0 - lvl) / 2.0, (1.0 + lvl) / 2.0]
            for n in rows:
                if made[n] == "fixed":
                    continue
                col = draws.get(n)
                made[n] = "bootstrap"
                good = col[np.isfinite(col)] if col is not None else np.zeros(0)
                if good.size < 2:
                    low[n] = high[n] = math.nan
                    notes[n] = "no replica gave this quantity"
                    continue
                lo_q, hi_q = np.quantile(good, q)
                low[n], high[n] = float(lo_q), float(hi_q)
            if failed:
                warned.append(_warnings.Warning(
                    "bootstrap-failures", f"{failed} of {nb} bootstrap replicas did not fit; "
                                          "the intervals use the others"))
    out_rows = rows if wanted is None else [r for r in rows if r in _expanded(wanted, derived)]
    warned = list({w.code + w.text: w for w in warned}.values())
    noted = sum(1 for n in out_rows if notes[n])
    message = "; ".join([*model.notes, *([f"{noted} of {len(out_rows)} rows have a note"]
                                         if noted else [])])
    result = Intervals(
        success=all(not (math.isnan(low[n]) or math.isnan(high[n])) for n in out_rows),
        message=message, warnings=tuple(warned),
        names=list(out_rows), values=np.array([values[n] for n in out_rows], dtype=np.float64),
        low=np.array([low[n] for n in out_rows], dtype=np.float64),
        high=np.array([high[n] for n in out_rows], dtype=np.float64),
        methods=[made[n] for n in out_rows], notes=[notes[n] for n in out_rows],
        level=lvl, method=how, threshold=threshold, cost=cost, refits=refits, n_boot=nb,
        n_failed=failed, seed=seed if isinstance(seed, int) else None)
    _warnings.emit(result.warnings, stacklevel=3)
    return result


def _expanded(wanted: Sequence[str], derived: Sequence[tuple[str, float, float, str | None]]) -> set[str]:
    """The rows a profile of ``wanted`` gives: a rate's decay time with it and vice versa."""
    out = set(wanted)
    for name, _, _, source in derived:
        if source is not None and (source in out or name in out):
            out.update((name, source))
    return out


def _inverted(lo: float, hi: float) -> tuple[float, float]:
    """The interval of 1/x from x's, for a positive x (an end at or below 0 gives inf)."""
    if math.isnan(lo) or math.isnan(hi):
        return (math.nan if math.isnan(hi) else (1.0 / hi if hi > 0 else math.inf),
                math.nan if math.isnan(lo) else (1.0 / lo if lo > 0 else math.inf))
    return (1.0 / hi if hi > 0 else math.inf), (1.0 / lo if lo > 0 else math.inf)


def _threshold(fit: Any, level: float, cost0: float) -> float:
    """The rise of the cost that bounds the interval: the χ²(1) quantile for a likelihood
    (counts, or σ given); with σ estimated from the residuals, the F form
    S_min·F(1, n − p)/(n − p)."""
    if fit.noise == "poisson" or fit.sigma is not None:
        return chi2_1_quantile(level)
    return cost0 * f_1_quantile(level, int(fit.dof)) / max(int(fit.dof), 1)


def _profiles(model: _Model, targets: Sequence[str], z: float, delta: float,
              show: bool) -> dict[tuple[str, int], _Side]:
    cost0 = model.cost(model.fit)
    keys = [(n, s) for n in targets for s in (-1, 1)]

    def task(key: tuple[str, int]) -> Callable[[threading.Event], _Side]:
        return lambda stop: _profile_side(model, key[0], key[1], z, cost0, delta, stop)

    results = _run([task(k) for k in keys], show, "profile intervals", "side")
    return dict(zip(keys, results))


def _replicas(model: _Model, n_boot: int, rng: Generator) -> Array:
    """Bootstrap replicas of the data: Poisson draws from the fitted model for counts, its
    magnitudes under complex Gaussian noise of the given σ for Rician data; else
    the fitted model plus residuals resampled with replacement (divided by σ and multiplied
    back when σ is per sample; centred and inflated by √(n/(n − p)) for the degrees of
    freedom the fit used)."""
    f = model.fit
    mu = f.y - f.residuals
    n = mu.size
    if f.noise == "poisson":
        return rng.poisson(np.maximum(mu, 0.0), size=(n_boot, n)).astype(np.float64)
    if f.noise == "rician":
        # Magnitudes of the fitted decay under complex noise of the given σ.
        sig = np.broadcast_to(np.asarray(f.sigma, dtype=np.float64), (n,))
        noise = rng.standard_normal((n_boot, n)) + 1j * rng.standard_normal((n_boot, n))
        return np.asarray(np.abs(mu + sig * noise), dtype=np.float64)
    scale = np.ones(n) if f.sigma is None else np.broadcast_to(
        np.asarray(f.sigma, dtype=np.float64), (n,))
    e = f.residuals / scale
    e = (e - e.mean()) * math.sqrt(n / max(int(f.dof), 1))
    idx = rng.integers(0, n, size=(n_boot, n))
    out = np.asarray(mu + scale * e[idx], dtype=np.float64)
    # Magnitude data stay magnitudes.
    return np.abs(out) if getattr(f, "magnitude", False) else out


def _bootstrap(model: _Model, n_boot: int, seed: Any, show: bool,
               rows: Sequence[str]) -> tuple[dict[str, Array], int]:
    rng = seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)
    Y = _replicas(model, n_boot, rng)
    native = model.batch(Y, show)
    if native is not None:
        ok = native.pop("__ok__") > 0.5
        out = {n: np.where(ok, native[n], np.nan) for n in rows if n in native}
        return out, int(np.count_nonzero(~ok))

    def task(i: int) -> Callable[[threading.Event], dict[str, float] | None]:
        def run(stop: threading.Event) -> dict[str, float] | None:
            if stop.is_set():
                raise _Stopped
            try:
                fit = model.refit(y=Y[i])
            except ValueError:
                return None
            return model.quantities(fit) if fit.success else None
        return run

    found = _run([task(i) for i in range(n_boot)], show, "bootstrap", "replica")
    fails = sum(1 for q in found if q is None)
    cols = {n: np.array([math.nan if q is None else q.get(n, math.nan) for q in found])
            for n in rows}
    return cols, fails


# -- the mixin ------------------------------------------------------------------------------------

class HasIntervals:
    """``confidence_intervals()`` for a fit result; the report shows the last ones computed.

    A class sets ``_interval_model`` ("exponential", "stretched" or "recovery"); the fit
    function keeps the options the result's fields do not hold (bounds) in ``_fit_options``,
    which pickles carry but equality and saved files ignore.
    """

    _interval_model: ClassVar[str] = ""
    _fit_options: dict[str, Any]
    _intervals: Intervals | None = None

    def confidence_intervals(self, level: float = DEFAULT_LEVEL, method: Method = "profile",
                             parameters: Sequence[str] | str | None = None, n_boot: int = 1000,
                             seed: int | np.random.Generator | None = None,
                             progress: bool = False) -> Intervals:
        """Confidence intervals at ``level`` for every parameter of ``parameter_names`` and
        the quantities derived from them (decay times, fractions, mean decay times).

        ``method``: "profile" (default; each parameter held at trial values, every other one
        refitted, until the cost rises by the χ²(1) quantile of ``level``, or by the F form
        when σ was estimated: asymmetric where the likelihood is), "wald" (value ± z·stderr;
        derived quantities by the delta method) or "bootstrap" (``n_boot`` replicas refitted,
        percentile intervals; ``seed`` makes them reproducible). ``parameters`` limits the
        rows (and the profiles computed) to those names. Refits run on the library's threads;
        ``progress=True`` shows a bar, Ctrl-C stops. The result is kept on the fit and its
        report shows it. ValueError for an unknown name, method or a level outside (0, 1).
        """
        out = compute(self, level, method, parameters, n_boot, seed, progress)
        object.__setattr__(self, "_intervals", out)
        return out

    def _report_tables(self) -> list[_format.Table]:
        tables: list[_format.Table] = self._tables()  # type: ignore[attr-defined]
        if self._intervals is not None:
            tables.append(self._intervals.table())
        return tables

    def report(self) -> str:
        """A plain-text table of the result (with the last confidence intervals computed)."""
        return _format.text(self._title, self._summary(), self._report_tables())  # type: ignore[attr-defined]

    def _repr_html_(self) -> str:
        return _format.html_table(self._title, self._summary(), self._report_tables())  # type: ignore[attr-defined]

    def __getstate__(self) -> dict[str, Any]:
        state = cast(dict[str, Any], super().__getstate__())
        if getattr(self, "_fit_options", None) is not None:
            state["options"] = dict(self._fit_options)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)  # type: ignore[misc]
        if "options" in state:
            object.__setattr__(self, "_fit_options", dict(state["options"]))


def keep_options(result: Any, **options: Any) -> None:
    """Keeps the fit options the result's fields do not hold, for the refits of its
    confidence intervals."""
    object.__setattr__(result, "_fit_options", options)

