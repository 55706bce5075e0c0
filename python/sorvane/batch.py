"""Exponential fits of many decays at once: one per pixel or wavelength, or one global fit.

``fit_exponentials_batch`` fits every curve of an array ``Y`` of shape ``(..., N)`` (samples
on the last axis) on worker threads in C++, each exactly as ``fit_exponentials`` would fit it
alone; a curve that cannot be fitted gets NaN parameters and a reason, and the batch goes on.
With ``shared_rates=True`` it makes one global fit instead: decay times shared by all curves,
amplitudes (and backgrounds) per curve. A dask array gives lazy results computed chunk by
chunk (see ``sorvane.dask``).
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Hashable, Mapping, Sequence
from itertools import chain, repeat
from typing import TYPE_CHECKING, Any, cast, ClassVar, overload, TypedDict

import numpy as np
import numpy.typing as npt

from . import _format, _native
from . import _validate as v
from . import _fix, _warnings
from ._progress import progress_bar
from ._results import Result, component_table
from ._types import ArrayLike, Auto, BoolArray, Criterion, FloatArray, IrfBackground, IrfShift, Noise

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr
    from matplotlib.axes import Axes

__all__ = ["BatchFit", "fit_exponentials_batch"]

Array = npt.NDArray[np.float64]

_FUNC = "fit_exponentials_batch"

# Why a curve has no fit, by the status code the compiled layer gives it.
REASONS: tuple[str, ...] = ("ok", "not converged", "no signal (constant data)", "no fit found",
                            "too few finite samples", "no finite samples",
                            "invalid data (negative counts, or a non-finite bin with an IRF)")

# Per-curve arrays, in the order of the packed layout that the dask and xarray paths use:
# the per-component arrays (width columns each), then one column per per-curve value.
PER_COMPONENT = ("amplitudes", "amplitudes_stderr", "rates", "rates_stderr", "decay_times",
                 "decay_times_stderr")
PER_CURVE = ("offset", "offset_stderr", "chisqr", "redchi", "bic",
             "mean_decay_time_amplitude", "mean_decay_time_intensity", "n_components", "nfev",
             "status", "flags", "success")
_INTEGER = {"n_components": np.int32, "nfev": np.int32, "status": np.int8, "flags": np.uint16}

# The bits of BatchFit.flags: one per remark of a single fit's message, in the order of the
# remark table (the compiled layer sets them in that order), each giving the warning that
# remark gives on a single fit.
FLAG_CODES: tuple[str, ...] = tuple(code for code, _, _ in _warnings._REMARKS)
_FLAG_TEXTS = {code: text for code, _, text in _warnings._REMARKS}


def flag_warnings(flags: int) -> tuple[_warnings.Warning, ...]:
    """The warnings of one curve's flags, as its single fit's message gives them."""
    return tuple(_warnings.Warning(code, _FLAG_TEXTS[code])
                 for bit, code in enumerate(FLAG_CODES) if (flags >> bit) & 1)


class GlobalFit(TypedDict):
    """The figures of a global fit (``BatchFit.global_fit``)."""

    rates: Array
    rates_stderr: Array
    decay_times: Array
    decay_times_stderr: Array
    rate_covariance: Array
    chisqr: float
    redchi: float
    bic: float
    dof: int
    iterations: int
    converged: bool
    message: str


class BatchFit(Result):
    """Fits of many curves: arrays shaped like the curve axes of ``Y``.

    Per-component arrays (``amplitudes``, ``rates``, ``decay_times`` and their ``*_stderr``)
    have shape ``(..., K)``, components in ascending decay time, padded with NaN past a
    curve's ``n_components`` (``K = max_components`` under ``n_components="auto"``).
    Per-curve arrays (``offset``, ``chisqr``, ``redchi``, ``bic``, ``success``,
    ``n_components``, ``status``, ...) have shape ``(...)``. ``success`` is per curve here;
    ``status`` holds the reason of a failure as an index into ``BatchFit.REASONS``, and
    ``flags`` the remarks on each curve's fit as bits (bit ``i`` for ``batch.FLAG_CODES[i]``,
    the warning codes a single fit of the curve gives); ``warnings`` counts them.

    After a global fit (``shared_rates=True``), ``shared_decay_times`` and
    ``shared_decay_times_stderr`` hold the shared decay times, and ``global_fit`` the
    figures of the whole fit. Results of a dask array are lazy: ``compute()`` gives the
    in-memory result.
    """

    REASONS: ClassVar[tuple[str, ...]] = REASONS
    _fields = (*PER_COMPONENT, *PER_CURVE[:-1], "shared_decay_times",
               "shared_decay_times_stderr", "global_fit", "noise", "criterion", "has_offset",
               "t", "irf_shift", "irf_shift_stderr", "time_unit")
    _title: ClassVar[str] = "Batch of exponential fits"
    _state_version: ClassVar[int] = 4

    # Typed as the in-memory result holds them; a lazy result (``lazy``) holds dask arrays of
    # these shapes and dtypes until compute().
    amplitudes: Array
    amplitudes_stderr: Array
    rates: Array
    rates_stderr: Array
    decay_times: Array
    decay_times_stderr: Array
    offset: Array
    offset_stderr: Array
    chisqr: Array
    redchi: Array
    bic: Array
    mean_decay_time_amplitude: Array
    mean_decay_time_intensity: Array
    n_components: npt.NDArray[np.int32]
    nfev: npt.NDArray[np.int32]
    status: npt.NDArray[np.int8]
    flags: npt.NDArray[np.uint16]
    success: BoolArray  # type: ignore[assignment]  # per curve here
    shared_decay_times: Array | None
    shared_decay_times_stderr: Array | None
    global_fit: GlobalFit | None
    noise: str
    criterion: str
    has_offset: bool
    t: Array
    irf_shift: Array | None  # per curve, through an IRF; None otherwise
    irf_shift_stderr: Array | None
    time_unit: str | None  # the unit of t (and of the decay times), when known

    # Where a lazy result's fields come from (not fields themselves): the packed per-curve
    # results, and the figures of a global fit (a dask Delayed, or the plan of a fit over
    # chunks, whose compute_over_chunks() gives both). compute() fetches these alone and
    # unpacks them on the client; a result without them computes each field.
    _packed: Any = None
    _global: Any = None

    def _upgrade_state(self, state: dict[str, Any]) -> dict[str, Any]:
        version = state.get("version")
        if version not in (1, 2, 3):
            return super()._upgrade_state(state)
        fields = dict(state["fields"])
        if version == 1:
            fields.update(irf_shift=None, irf_shift_stderr=None)
        if version in (1, 2):
            # Results kept before the flags have none (their warnings were counted from status).
            fields["flags"] = np.zeros(np.shape(fields["status"]), dtype=np.uint16)
        fields.setdefault("time_unit", None)
        return {"version": 4, "fields": fields}

    # -- shape and laziness ----------------------------------------------------------------
    @property
    def shape(self) -> tuple[int, ...]:
        """The curve axes of ``Y``."""
        return tuple(int(x) for x in self.status.shape)

    @property
    def lazy(self) -> bool:
        """True when the arrays are dask arrays not computed yet."""
        return not isinstance(self.status, np.ndarray)

    def compute(self, **kwargs: object) -> BatchFit:
        """The in-memory result: every lazy array computed in one pass over the data; its
        warnings are emitted then."""
        if not self.lazy:
            return self
        out = self._computed(**kwargs)
        _warnings.emit(out.warnings)
        return out

    def _computed(self, **kwargs: object) -> BatchFit:
        from ._optional import require

        dask = require("dask", "dask")
        shared: GlobalFit | None = None
        if self._packed is not None:
            # A global fit over chunks runs its own loop of computations (dask.py); looked up
            # on the type, as a Delayed makes up any attribute asked of it.
            if hasattr(type(self._global), "compute_over_chunks"):
                packed, shared = self._global.compute_over_chunks(**kwargs)
            else:
                packed, shared = dask.compute(self._packed, self._global, **kwargs)
            values = {name: np.ascontiguousarray(x) for name, x in
                      unpack(np.asarray(packed), self.decay_times.shape[-1]).items()}
        else:
            names = (*PER_COMPONENT, *PER_CURVE)
            values = dict(zip(names, dask.compute(*(getattr(self, n) for n in names), **kwargs)))
        return _build(values, shared=shared, noise=self.noise, criterion=self.criterion,
                      has_offset=self.has_offset, t=self.t, time_unit=self.time_unit)

    def _values(self) -> BatchFit:
        return self._computed() if self.lazy else self

    # A lazy result compares and serialises its computed values: dask arrays have no truth
    # value and json cannot hold them.
    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, BatchFit)
        return Result.__eq__(self._values(), other._values())

    def to_dict(self, *, exact: bool = False) -> dict[str, Any]:
        """Every field in plain Python types (a lazy result is computed first)."""
        return Result.to_dict(self._values(), exact=exact)

    def to_netcdf(self, path: str | os.PathLike[str], dims: Sequence[Hashable] | None = None) -> None:
        """Writes the maps (as in ``to_xarray``) and the other fields to a NetCDF file that
        :func:`sorvane.load` reads back (a lazy result is computed first)."""
        from .io_results import save_netcdf

        save_netcdf(self, path, dims)

    def to_zarr(self, path: str | os.PathLike[str], dims: Sequence[Hashable] | None = None) -> None:
        """As ``to_netcdf``, to a zarr store."""
        from .io_results import save_zarr

        save_zarr(self, path, dims)

    def to_tiff(self, path: str | os.PathLike[str], *,
                extra: Mapping[str, Any] | None = None) -> None:
        """Writes the maps of curves on a 2-D grid to a multi-page float32 TIFF, one named
        page each (the TIFF PageName tag; JSON with the name and unit in the page's
        description): ``decay_time_j`` and ``fraction_j`` (the share of component j in the
        amplitudes) for each component, ``mean_decay_time_amplitude``,
        ``mean_decay_time_intensity``, ``chisqr``, ``redchi`` and ``status``; NaN where a
        curve was not fitted (``status`` says why). ``extra`` adds maps of the same shape
        by name, such as the intensity. Needs tifffile (``pip install 'sorvane[io]'``)."""
        from .io_results import save_tiff

        save_tiff(self, path, extra)

    # -- summaries ---------------------------------------------------------------------------
    def failures(self) -> dict[str, int]:
        """The number of curves without a fit, by reason."""
        r = self._values()
        codes, counts = np.unique(np.asarray(r.status)[~np.asarray(r.success)], return_counts=True)
        return {REASONS[int(c)]: int(n) for c, n in zip(codes, counts)}

    def __repr__(self) -> str:
        if self.lazy:
            return f"<BatchFit shape={self.shape} lazy>"
        ok = int(np.count_nonzero(self.success))
        total = int(np.asarray(self.success).size)
        taus = ", ".join(_format.number(x, 4) for x in self._median_decay_times())
        head = "shared decay_times" if self.shared_decay_times is not None else "median decay_times"
        return f"<BatchFit shape={self.shape} fitted={ok}/{total} {head}=[{taus}]>"

    def _median_decay_times(self) -> Array:
        if self.shared_decay_times is not None:
            return np.asarray(self.shared_decay_times)
        ok = np.asarray(self.success)
        taus = np.asarray(self.decay_times).reshape(-1, self.decay_times.shape[-1])[ok.reshape(-1)]
        if taus.size == 0:
            return np.zeros(0)
        counts = np.sum(np.isfinite(taus), axis=0)
        return np.array([np.nanmedian(taus[:, j]) if counts[j] else math.nan
                         for j in range(taus.shape[1]) if counts[j]])

    def _summary(self) -> list[tuple[str, str]]:
        r = self._values()
        ok = np.asarray(r.success)
        total = int(ok.size)
        rows = [("message", r.message), ("curves", f"{total} in shape {r.shape}"),
                ("fitted", f"{int(np.count_nonzero(ok))} of {total}"),
                ("noise", r.noise), ("samples per curve", str(r.t.size))]
        if r.time_unit:
            rows.append(("time unit", r.time_unit))
        fails = r.failures()
        if fails:
            rows.append(("failures", ", ".join(f"{n} {reason}" for reason, n in fails.items())))
        if r.global_fit is not None:
            g = r.global_fit
            rows += [("global fit", "converged" if g["converged"] else "not converged"),
                     ("chi-square (all curves)", _format.number(g["chisqr"])),
                     ("reduced chi-square", _format.number(g["redchi"])),
                     ("degrees of freedom", str(g["dof"]))]
        elif ok.any():
            if r.irf_shift is not None:
                rows.append(("median IRF shift", _format.number(float(np.nanmedian(np.asarray(r.irf_shift)[ok])))))
            ks, counts = np.unique(np.asarray(r.n_components)[ok], return_counts=True)
            rows.append(("components", ", ".join(f"{int(k)}: {int(c)} curves" for k, c in zip(ks, counts))))
            rows.append(("median reduced chi-square", _format.number(float(np.nanmedian(np.asarray(r.redchi)[ok])))))
        return rows

    def _tables(self) -> list[_format.Table]:
        r = self._values()
        ok = np.asarray(r.success).reshape(-1)
        width = r.decay_times.shape[-1]
        taus = np.asarray(r.decay_times).reshape(-1, width)[ok]
        amps = np.asarray(r.amplitudes).reshape(-1, width)[ok]
        tables: list[_format.Table] = []
        if r.shared_decay_times is not None and r.shared_decay_times_stderr is not None:
            tables.append(component_table("Shared decay times", [
                ("#", [str(i + 1) for i in range(r.shared_decay_times.size)]),
                ("decay time" + r._unit(), [_format.with_error(a, e) for a, e in
                                zip(r.shared_decay_times, r.shared_decay_times_stderr)]),
                ("amplitude (median over curves)",
                 [_format.number(float(np.nanmedian(amps[:, j]))) if amps.size else "nan"
                  for j in range(r.shared_decay_times.size)]),
            ]))
        else:
            tables.append(spread_table("Components over the fitted curves",
                                       "median decay time" + r._unit(), taus, amps))
        tables.append(failures_table(ok, np.asarray(r.status), r.shape, REASONS))
        return tables

    def _frame(self) -> dict[str, Any]:
        r = self._values()
        total = int(np.asarray(r.success).size)
        width = r.decay_times.shape[-1]
        cols: dict[str, Any] = {}
        index = np.unravel_index(np.arange(total), r.shape) if r.shape else ()
        for axis, idx in enumerate(index):
            cols[f"index_{axis}"] = idx
        for name, label in (("amplitudes", "amplitude"), ("amplitudes_stderr", "amplitude_stderr"),
                            ("decay_times", "decay_time"), ("decay_times_stderr", "decay_time_stderr")):
            arr = np.asarray(getattr(r, name)).reshape(total, width)
            for j in range(width):
                cols[f"{label}_{j + 1}"] = arr[:, j]
        for name in ("offset", "offset_stderr", "chisqr", "redchi", "n_components", "success"):
            cols[name] = np.asarray(getattr(r, name)).reshape(total)
        if r.irf_shift is not None:
            cols["irf_shift"] = np.asarray(r.irf_shift).reshape(total)
            cols["irf_shift_stderr"] = np.asarray(r.irf_shift_stderr).reshape(total)
        cols["reason"] = np.array(REASONS, dtype=object)[np.asarray(r.status).reshape(total)]
        return cols

    def to_dataframe(self) -> pd.DataFrame:
        """A pandas DataFrame with one row per curve (its index along each curve axis first)."""
        return super().to_dataframe()

    def to_xarray(self, dims: Sequence[Hashable] | None = None,
                  coords: Mapping[str, object] | None = None) -> xr.Dataset:
        """An ``xarray.Dataset`` of the parameter maps.

        ``dims`` names the curve axes (default ``dim_0``, ``dim_1``, ...); ``coords`` is passed
        to the Dataset. Per-component variables get a ``component`` axis numbered from 1.
        Lazy results stay lazy.
        """
        from ._optional import require

        xarray = require("xarray", "xarray")
        shape = self.shape
        names = tuple(dims) if dims is not None else tuple(f"dim_{i}" for i in range(len(shape)))
        if len(names) != len(shape):
            raise ValueError(f"BatchFit.to_xarray: dims needs {len(shape)} names for the curve "
                             f"axes of shape {shape}, got {len(names)}")
        width = self.decay_times.shape[-1]
        data: dict[str, Any] = {}
        for name in PER_COMPONENT:
            data[name] = ((*names, "component"), getattr(self, name))
        for name in PER_CURVE:
            data[name] = (names, getattr(self, name))
        if self.irf_shift is not None:
            data["irf_shift"] = (names, self.irf_shift)
            data["irf_shift_stderr"] = (names, self.irf_shift_stderr)
        ds = xarray.Dataset(data, coords=coords)
        ds = ds.assign_coords(component=np.arange(1, width + 1))
        ds.attrs.update(noise=self.noise, criterion=self.criterion, offset=int(self.has_offset))
        if self.time_unit:
            ds.attrs["time_unit"] = self.time_unit
            for name in ("decay_times", "decay_times_stderr", "mean_decay_time_amplitude",
                         "mean_decay_time_intensity", "irf_shift", "irf_shift_stderr"):
                if name in ds:
                    ds[name].attrs["units"] = self.time_unit
            for name in ("rates", "rates_stderr"):
                ds[name].attrs["units"] = f"1/{self.time_unit}"
        if self.shared_decay_times is not None and self.shared_decay_times_stderr is not None:
            ds.attrs["shared_decay_times"] = np.asarray(self.shared_decay_times)
            ds.attrs["shared_decay_times_stderr"] = np.asarray(self.shared_decay_times_stderr)
        return cast("xr.Dataset", ds)

    def _unit(self, unit: str | None = None) -> str:
        """" (unit)" for labels: ``unit``, else the result's time unit; "" when unknown."""
        unit = unit or self.time_unit
        return f" ({unit})" if unit else ""

    def plot(self, ax: Axes | None = None, *, component: int | None = None,
             time_unit: str | None = None) -> Axes:
        """Maps of decay time and amplitude for curves on a 2-D grid, histograms otherwise.

        By default the maps show the amplitude-weighted mean decay time and the total
        amplitude; ``component=j`` (from 1) shows that component's. Maps put pixel [0, 0] at
        the top left. With ``ax`` only the decay-time panel is drawn there. The decay-time
        labels carry ``time_unit`` (default: the result's ``time_unit``, when known).
        Returns the decay-time Axes.
        """
        from .plotting import pyplot

        r = self._values()
        unit = self._unit(time_unit)
        plt = pyplot()
        width = r.decay_times.shape[-1]
        if component is not None:
            component = v.int_scalar(component, "component", "BatchFit.plot", lo=1, hi=width)
            tau = np.asarray(r.decay_times)[..., component - 1]
            amp = np.asarray(r.amplitudes)[..., component - 1]
            what = f"component {component}"
        else:
            tau = np.asarray(r.mean_decay_time_amplitude)
            amp = np.nansum(np.where(np.asarray(r.success)[..., None], np.asarray(r.amplitudes), np.nan),
                            axis=-1)
            amp = np.where(np.asarray(r.success), amp, np.nan)
            what = "amplitude-weighted mean"
        tau = np.where(np.asarray(r.success), tau, np.nan)
        second = None
        if ax is None:
            fig, (ax, second) = plt.subplots(1, 2, figsize=(10, 4))
        if len(r.shape) == 2:
            # Images put pixel [0, 0] at the top left, as microscopes and image viewers do.
            im = ax.imshow(tau, origin="upper", cmap="viridis")
            ax.figure.colorbar(im, ax=ax, label="decay time" + unit)
            ax.set_title(f"{what} decay time" if component is None else f"decay time ({what})")
            if second is not None:
                im2 = second.imshow(amp, origin="upper", cmap="magma")
                second.figure.colorbar(im2, ax=second, label="amplitude")
                second.set_title(f"amplitude ({'total' if component is None else what})")
        else:
            if component is None and r.shared_decay_times is None:
                taus = np.asarray(r.decay_times).reshape(-1, width)[np.asarray(r.success).reshape(-1)]
                series = [(f"component {j + 1}", taus[:, j]) for j in range(width)]
            else:
                series = [(f"decay time ({what})", tau.reshape(-1))]
            finite = np.concatenate([s[np.isfinite(s) & (s > 0)] for _, s in series]) \
                if series else np.zeros(0)
            if finite.size:
                bins: Array | int = np.geomspace(finite.min(), finite.max() * (1 + 1e-9), 40) \
                    if finite.max() > finite.min() else 20
                for label, s in series:
                    s = s[np.isfinite(s) & (s > 0)]
                    if s.size:
                        ax.hist(s, bins=bins if isinstance(bins, int) else list(bins),
                                alpha=0.6, label=label)
                if isinstance(bins, np.ndarray):
                    ax.set_xscale("log")
                ax.legend(fontsize="small")
            if r.shared_decay_times is not None:
                for x in np.asarray(r.shared_decay_times):
                    ax.axvline(float(x), color="0.3", lw=1.0, ls="--")
            ax.set_xlabel("decay time" + unit)
            ax.set_ylabel("curves")
            ax.set_title("decay times")
            if second is not None:
                a = amp.reshape(-1)
                a = a[np.isfinite(a)]
                if a.size:
                    second.hist(a, bins=40, color="C3", alpha=0.8)
                second.set_xlabel(f"amplitude ({'total' if component is None else what})")
                second.set_ylabel("curves")
        return ax


def spread_table(title: str, quantity: str, values: Array, amps: Array) -> _format.Table:
    """Each term's spread over the fitted curves (rows of ``values``/``amps``, one column a
    term): curves, median and quartiles of ``quantity``, median amplitude."""
    cols: list[list[str]] = [[], [], [], [], []]
    for j in range(values.shape[-1]):
        vj = values[:, j][np.isfinite(values[:, j])]
        aj = amps[:, j][np.isfinite(amps[:, j])]
        if vj.size == 0:
            continue
        q = np.percentile(vj, [25, 50, 75])
        cols[0].append(str(j + 1))
        cols[1].append(str(vj.size))
        cols[2].append(_format.number(q[1], 4))
        cols[3].append(f"{_format.number(q[0], 4)} to {_format.number(q[2], 4)}")
        cols[4].append(_format.number(float(np.median(aj)), 4))
    return component_table(title, [("#", cols[0]), ("curves", cols[1]), (quantity, cols[2]),
                                   ("quartiles", cols[3]), ("median amplitude", cols[4])])


def failures_table(ok: Any, status: Any, shape: tuple[int, ...],
                   reasons: Sequence[str]) -> _format.Table:
    """The failed curves by reason, with the first few indices of each."""
    ok = np.asarray(ok).reshape(-1)
    codes = np.asarray(status).reshape(-1)
    failed = np.flatnonzero(~ok)
    rows = []
    for code in np.unique(codes[failed]):
        where = failed[codes[failed] == code]
        first = ", ".join(str(tuple(int(i) for i in np.unravel_index(w, shape)))
                          for w in where[:5]) + (", ..." if where.size > 5 else "")
        rows.append([reasons[int(code)], str(where.size), first])
    return _format.Table("Failures", ["reason", "curves", "first (index)"], rows)


def _build(values: dict[str, Any], *, shared: GlobalFit | None, noise: str, criterion: str,
           has_offset: bool, t: Array, irf_shift: Any = None,
           irf_shift_stderr: Any = None, period: float | None = None,
           time_unit: str | None = None) -> BatchFit:
    """A BatchFit from arrays already in the curve shape (numpy or dask)."""
    success = values["success"]
    fields = {name: values[name] for name in (*PER_COMPONENT, *PER_CURVE[:-1])}
    shared_taus = shared_se = None
    if shared is not None:
        shared_taus = np.asarray(shared["decay_times"])
        shared_se = np.asarray(shared["decay_times_stderr"])
    warned: tuple[_warnings.Warning, ...] = ()
    if isinstance(success, np.ndarray):
        message = _message(success, values["status"], shared)
        warned = _batch_warnings(np.asarray(values["status"]), np.asarray(values["flags"]),
                                 shared)
        warned = _with_data_checks(warned, values, t, noise, has_offset, period)
    else:
        message = "lazy: call compute() to fit"
    return BatchFit(success=success, message=message, warnings=warned, **fields, shared_decay_times=shared_taus,
                    shared_decay_times_stderr=shared_se, global_fit=shared, noise=noise,
                    criterion=criterion, has_offset=has_offset, t=t, irf_shift=irf_shift,
                    irf_shift_stderr=irf_shift_stderr, time_unit=time_unit)


def _curve_warnings(status: int, flags: int) -> tuple[_warnings.Warning, ...]:
    """One curve's warnings: its fit's remarks, then what its status adds."""
    remarks = flag_warnings(flags)
    seen = {w.code for w in remarks}
    return (*remarks, *(w for w in _warnings.from_status(status) if w.code not in seen))


def _batch_warnings(status: npt.NDArray[np.integer[Any]], flags: npt.NDArray[np.integer[Any]],
                    shared: GlobalFit | None) -> tuple[_warnings.Warning, ...]:
    """One warning per code: how many curves' remarks and status gave it, then the global
    fit's own."""
    codes = status.reshape(-1).astype(np.int64)
    bits = flags.reshape(-1).astype(np.int64)
    # Curves with the same status and flags warn alike: each distinct pair is looked up once.
    found, counts = np.unique((codes << 16) | bits, return_counts=True)
    per_curve = chain.from_iterable(repeat(_curve_warnings(int(k) >> 16, int(k) & 0xFFFF), int(n))
                                    for k, n in zip(found, counts))
    out = list(_warnings.summarise(per_curve, int(codes.size)))
    if shared is not None:
        seen = {w.code for w in out}
        out += [w for w in _warnings.from_message(str(shared["message"])) if w.code not in seen]
    return tuple(out)


def _with_data_checks(warned: tuple[_warnings.Warning, ...], values: dict[str, Any], t: Array,
                      noise: str, has_offset: bool,
                      period: float | None) -> tuple[_warnings.Warning, ...]:
    """``warned``, then the data checks cheap from the batch's arrays. Per-curve
    flags of the core belong here too, counted into the same summary."""
    counts = _warnings.batch_checks(values["decay_times"], values["redchi"], values["chisqr"],
                                    values["success"], t, noise=noise, has_offset=has_offset,
                                    period=period)
    seen = {w.code for w in warned}
    extra = [w for w in _warnings.counted(counts, int(np.size(values["success"])))
             if w.code not in seen]
    return (*warned, *extra)


def _message(success: npt.NDArray[np.bool_], status: npt.NDArray[Any],
             shared: GlobalFit | None) -> str:
    total = int(success.size)
    ok = int(np.count_nonzero(success))
    text = f"{ok} of {total} curve{'s' if total != 1 else ''} fitted"
    if ok < total:
        codes, counts = np.unique(status[~success], return_counts=True)
        text += "; failed: " + ", ".join(f"{int(n)} {REASONS[int(c)]}" for c, n in zip(codes, counts))
    if shared is not None:
        text = f"global fit: {shared['message']}; {text}"
    return text


def _reshape(raw: _native.BatchResult, lead: tuple[int, ...]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for name in PER_COMPONENT:
        arr = np.asarray(getattr(raw, name))
        out[name] = arr.reshape(lead + arr.shape[-1:])
    for name in PER_CURVE:
        arr = np.asarray(getattr(raw, name))
        if name == "success":
            arr = arr.astype(bool)
        elif name in _INTEGER:
            arr = arr.astype(_INTEGER[name])
        out[name] = arr.reshape(lead)
    return out


def _global_fit(raw: _native.BatchResult) -> GlobalFit | None:
    """The figures of a global fit (None for independent fits), as BatchFit.global_fit."""
    if not raw.shared:
        return None
    return {"rates": raw.shared_rates, "rates_stderr": raw.shared_rates_stderr,
            "decay_times": raw.shared_decay_times,
            "decay_times_stderr": raw.shared_decay_times_stderr,
            "rate_covariance": raw.shared_rate_covariance, "chisqr": raw.total_chisqr,
            "redchi": raw.total_redchi, "bic": raw.total_bic, "dof": raw.total_dof,
            "iterations": raw.iterations, "converged": raw.converged, "message": raw.message}


def pack(raw: _native.BatchResult) -> Array:
    """The per-curve results of one native call as one (curves, fields) float array."""
    parts = [np.asarray(getattr(raw, n), dtype=np.float64) for n in PER_COMPONENT]
    parts += [np.asarray(getattr(raw, n), dtype=np.float64)[:, None] for n in PER_CURVE]
    return np.concatenate(parts, axis=1) if parts[0].shape[0] else \
        np.zeros((0, packed_width(parts[0].shape[1])))


def packed_width(width: int) -> int:
    return len(PER_COMPONENT) * width + len(PER_CURVE)


def unpack(packed: Any, width: int) -> dict[str, Any]:
    """Per-curve arrays from the packed layout (numpy or dask), typed as the fields."""
    out: dict[str, Any] = {}
    for i, name in enumerate(PER_COMPONENT):
        out[name] = packed[..., i * width:(i + 1) * width]
    base = len(PER_COMPONENT) * width
    for i, name in enumerate(PER_CURVE):
        col = packed[..., base + i]
        if name == "success":
            col = col > 0.5
        elif name in _INTEGER:
            col = col.astype(_INTEGER[name])
        out[name] = col
    return out


class Options:
    """Checked options of a batch fit, in the form the compiled layer takes."""

    def __init__(self, *, n_components: Any, max_components: Any, noise: Any, offset: Any,
                 criterion: Any, shared_rates: Any, func: str = _FUNC, fix: Any = None,
                 irf: bool = False) -> None:
        self.noise = v.noise(noise, func)
        self.criterion = v.criterion(criterion, func)
        self.offset = v.bool_scalar(offset, "offset", func)
        self.shared = v.bool_scalar(shared_rates, "shared_rates", func)
        self.max_components = v.int_scalar(max_components, "max_components", func, lo=1, hi=8)
        if isinstance(n_components, str):
            if n_components != "auto":
                raise ValueError(f"{func}: n_components must be 'auto' or an integer, got {n_components!r}")
            self.k = -1
        else:
            self.k = v.int_scalar(n_components, "n_components", func, lo=0, hi=8)
            if self.k == 0 and not self.offset:
                raise ValueError(f"{func}: n_components=0 needs offset=True (a background-only model)")
            if self.k == 0 and self.shared:
                raise ValueError(f"{func}: shared_rates=True needs n_components >= 1 or 'auto'")
        self.width = self.max_components if self.k < 0 else self.k
        self.held = _fix.check(fix, _fix.term_names(("amplitude", "rate"), self.k) + ["offset"]
                               + (["irf_shift"] if irf else []), func,
                               per_term=("amplitude", "rate"), k=self.k)
        if self.held and self.shared:
            raise ValueError(f"{func}: fix= is not available with shared_rates=True")
        if "offset" in self.held:
            self.offset = True
        self.fixed_amplitudes = _fix.by_rank(self.held, "amplitude", self.k)
        self.fixed_rates = _fix.by_rank(self.held, "rate", self.k)
        if np.any(self.fixed_rates[~np.isnan(self.fixed_rates)] <= 0):
            raise ValueError(f"{func}: a fixed rate must be > 0")

    def native(self) -> _native.ExpFitOptions:
        return _native.ExpFitOptions(
            n_components=-1 if self.fixed_rates.size else self.k,
            max_components=self.max_components,
            noise=_native.Noise[self.noise], offset=self.offset,
            criterion=_native.Criterion[self.criterion], fixed_rates=self.fixed_rates,
            fixed_amplitudes=self.fixed_amplitudes,
            fixed_offset=self.held.get("offset", math.nan))


def check_times(t: Any, n: int, func: str) -> Array:
    tv = v.as_real_array(t, "t", func, ndim=1)
    if tv.size != n:
        raise ValueError(f"{func}: t has {tv.size} samples but the last axis of Y has {n}")
    if tv.size < 3:
        raise ValueError(f"{func}: t needs at least 3 samples, got {tv.size}")
    v.check_interval(tv, func)
    return tv


def sigma_layout(sigma: Any, shape: tuple[int, ...], poisson: bool, func: str) -> tuple[Array, bool]:
    """σ checked against the shape of Y: (values for the compiled layer, shared by curves)."""
    sig = v.sigma(sigma, func, shape=shape, poisson=poisson, curves="broadcast", data="Y")
    if sig is None:
        return np.zeros(0), True
    lead = sig.shape[:-1] if sig.ndim else ()
    if all(d == 1 for d in lead):
        flat = sig.reshape(-1)
        if flat.size == 1:
            return np.ascontiguousarray(flat), True
        return np.ascontiguousarray(np.broadcast_to(flat, shape[-1:])), True
    return np.ascontiguousarray(np.broadcast_to(sig, shape).reshape(-1)), False


def native_fit(t: Array, flat: Array, sigma: Array, opts: Options, threads: int,
               report: Any) -> _native.BatchResult:
    """The compiled batch fit of (curves, samples) values."""
    return _native.fit_exponentials_batch(t, flat, sigma, opts.native(), opts.shared, threads,
                                          report)


def fit_block(block: Any, sigma: Any = None, *, t: Array, shared_sigma: Array | None,
              opts: Options) -> Array:
    """Packed fits (..., fields) of one chunk (..., N) of a dask or xarray computation, on one
    thread: the workers of a cluster share the cores instead of each using all of them."""
    lead = block.shape[:-1]
    flat = np.ascontiguousarray(block, dtype=np.float64).reshape(-1, block.shape[-1])
    if sigma is None:
        sig = shared_sigma if shared_sigma is not None else np.zeros(0)
    else:
        sig = np.ascontiguousarray(sigma, dtype=np.float64).reshape(-1)
    packed = pack(native_fit(t, flat, sig, opts, 1, None))
    return packed.reshape(lead + packed.shape[-1:])


# Arrays fitted lazily, chunk by chunk (dask arrays): an integration registers a function
# that returns how to fit such an array, None for others. The package wires them in
# (sorvane/__init__.py), so they depend on this module and never the reverse.
LazyFit = Callable[..., "BatchFit"]
_lazy_paths: list[Callable[[Any], LazyFit | None]] = []


def register_lazy_path(path: Callable[[Any], LazyFit | None]) -> None:
    """Adds a lazy path: ``path(Y)`` returns ``fit(t, Y, sigma=, opts=, irf=, period=,
    threads=)`` for the arrays it fits lazily, None otherwise."""
    _lazy_paths.append(path)


def lazy_path(Y: Any) -> LazyFit | None:
    """How to fit ``Y`` lazily, or None for an array in memory."""
    for path in _lazy_paths:
        fit = path(Y)
        if fit is not None:
            return fit
    return None


def fit_exponentials_batch(t: ArrayLike, Y: ArrayLike, *, n_components: int | Auto = "auto",
                           max_components: int = 4, sigma: ArrayLike | None = None,
                           noise: Noise = "gaussian", offset: bool = False,
                           criterion: Criterion = "bic", shared_rates: bool = False,
                           threads: int | None = None, progress: bool = False,
                           irf: ArrayLike | None = None, irf_shift: IrfShift = "fit",
                           period: float | None = None,
                           irf_background: IrfBackground = "auto",
                           fix: Mapping[str, float] | None = None,
                           time_unit: str | None = None) -> BatchFit:
    """Fit y(t) = Σ_k A_k·exp(−t/τ_k) [+ offset] to every curve of ``Y``, without starts.

    ``Y`` has shape ``(..., N)`` with the N samples of each curve on the last axis, at times
    ``t`` (length N, any order); ``sigma`` broadcasts against ``Y``. The options mean what they
    mean for :func:`sorvane.fit_exponentials`, and every curve's result equals that function's
    result on the curve alone. Non-finite values leave their samples out; a curve that cannot
    be fitted (no or too few finite samples, constant, no convergence, negative counts under
    ``noise="poisson"``) gets NaN parameters, ``success=False`` and its ``status``, and the
    batch goes on.

    The fits run in C++ on ``threads`` worker threads (default: the CPUs this process may use,
    or ``SORVANE_NUM_THREADS``) without the interpreter lock. ``progress=True`` shows a tqdm
    bar; Ctrl-C stops the batch with ``KeyboardInterrupt``.

    ``shared_rates=True`` fits one set of decay times shared by all curves (a global fit by
    variable projection over the shared rates) with per-curve amplitudes and, with
    ``offset=True``, backgrounds; ``n_components="auto"`` then chooses the number of shared
    decay times on all curves together. The shared decay times and their standard errors are
    in ``shared_decay_times`` and ``shared_decay_times_stderr``.

    With a dask array ``Y`` the result is lazy, computed chunk by chunk on the active
    scheduler with one thread per task (large chunks in pieces of about 2**18 values). The
    global fit on a dask array runs by map-reduce: each step sums the chunks' K × K
    summaries, computed where the chunks are, and gives the in-memory fit's decay times up to
    rounding. With ``noise="poisson"`` it runs as one task on one worker (on ``threads``
    threads there), so the memory of one worker bounds it, and ``sorvane.SizeLimitError``
    refuses it at once when about three copies of ``Y`` in float64 exceed the package's
    limit (``sorvane.set_limits``).

    Photon-counting images: ``irf`` (one IRF for all curves, shape (N,), or one per curve,
    broadcasting against ``Y``), ``irf_shift``, ``period`` and ``irf_background`` fit every
    curve by reconvolution as :func:`sorvane.fit_exponentials` does; ``irf_shift`` and
    ``irf_shift_stderr`` then hold each curve's IRF shift. A curve with a non-finite bin is
    left out there (status "invalid data"). Not with ``shared_rates`` or a dask array.

    ``fix`` holds parameters of every curve at given values, as in
    :func:`sorvane.fit_exponentials` (not with ``shared_rates``).

    ``time_unit`` names the unit of ``t`` (e.g. "ns"); by default the ``units`` attribute of
    ``t`` when it has one (an xarray coordinate such as ``image["time"]``). The result keeps
    it in ``time_unit`` and puts it on its report, plot labels and written files.
    """
    func = _FUNC
    if time_unit is None:
        found = getattr(t, "attrs", {}).get("units")
        time_unit = str(found) if found else None
    elif not isinstance(time_unit, str):
        raise TypeError(f"{func}: time_unit must be a string, got {type(time_unit).__name__}")
    opts = Options(n_components=n_components, max_components=max_components, noise=noise,
                   offset=offset, criterion=criterion, shared_rates=shared_rates, fix=fix,
                   irf=irf is not None)
    if "irf_shift" in opts.held:
        if not (isinstance(irf_shift, str) and irf_shift == "fit"):
            raise ValueError(f"{func}: fix['irf_shift'] conflicts with irf_shift={irf_shift!r}; "
                             "give the shift in one of them")
        irf_shift = opts.held["irf_shift"]
    nthreads = v.threads(threads, func)
    show = v.bool_scalar(progress, "progress", func)
    lazy = lazy_path(Y)
    if lazy is not None:
        out = lazy(t, Y, sigma=sigma, opts=opts, irf=irf, period=period, threads=nthreads)
        out.time_unit = time_unit
        return out
    if irf is not None or period is not None:
        return _fit_through_irf(t, Y, sigma, opts, nthreads, show, irf, irf_shift, period,
                                irf_background, time_unit)
    yv = v.as_real_array(Y, "Y", func, min_ndim=1, finite=False)
    tv = check_times(t, yv.shape[-1], func)
    sig, _ = sigma_layout(sigma, yv.shape, opts.noise == "poisson", func)
    lead = yv.shape[:-1]
    flat = yv.reshape(-1, tv.size)
    curves = flat.shape[0]
    with progress_bar(show, total=None if opts.shared else curves, desc=func,
                      unit="pass" if opts.shared else "curve") as report:
        raw = native_fit(tv, flat, sig, opts, nthreads, report)
    result = _build(_reshape(raw, lead), shared=_global_fit(raw), noise=opts.noise,
                    criterion=opts.criterion, has_offset=opts.offset, t=tv, time_unit=time_unit)
    _warnings.emit(result.warnings)
    return result


def _fit_through_irf(t: Any, Y: Any, sigma: Any, opts: Options, nthreads: int, show: bool,
                     irf: Any, irf_shift: Any, period: Any, irf_background: Any,
                     time_unit: str | None = None) -> BatchFit:
    """fit_exponentials_batch by reconvolution (every curve on its own, on the threads)."""
    from .lifetime import prepare_response

    func = _FUNC
    if opts.shared:
        raise ValueError(f"{func}: shared_rates cannot be combined with irf or period")
    if irf is None:
        raise ValueError(f"{func}: period applies with an irf in the batch")
    yv = v.as_real_array(Y, "Y", func, min_ndim=1, finite=False)
    tv = check_times(t, yv.shape[-1], func)
    response = prepare_response(tv, irf, irf_shift, period, irf_background, func, stack=True)
    assert response is not None and response.irf is not None
    sig, _ = sigma_layout(sigma, yv.shape, opts.noise == "poisson", func)
    lead = yv.shape[:-1]
    flat = yv.reshape(-1, tv.size)
    irfs = response.irf
    if irfs.ndim > 1:
        try:
            irfs = np.broadcast_to(irfs, yv.shape)
        except ValueError:
            raise ValueError(f"{func}: irf of shape {response.irf.shape} does not broadcast "
                             f"against Y of shape {yv.shape}") from None
    irfs = np.ascontiguousarray(irfs.reshape(-1, tv.size))
    options = response.options(opts.native(), with_irf=False)
    with progress_bar(show, total=flat.shape[0], desc=func, unit="curve") as report:
        raw = _native.fit_reconvolution_batch(tv, flat, sig, irfs, options, nthreads, report)
    result = _build(_reshape(raw, lead), shared=None, noise=opts.noise,
                    criterion=opts.criterion, has_offset=opts.offset, t=tv,
                    irf_shift=raw.irf_shift.reshape(lead),
                    irf_shift_stderr=raw.irf_shift_stderr.reshape(lead),
                    period=response.period or None, time_unit=time_unit)
    response.annotate(result)
    _warnings.emit(result.warnings, stacklevel=3)
    return result
