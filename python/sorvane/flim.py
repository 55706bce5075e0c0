"""Preparing lifetime images for fitting: binning, masking, the IRF, and the overview.

The images are those :func:`sorvane.io.read` gives (``xarray.DataArray`` with dims
``("y", "x", ["channel"], "time")``); numpy arrays work too, with y and x the first two axes
and the time bins the last. Coordinates and attributes are kept.
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, cast, overload

import numpy as np
import numpy.typing as npt

from . import _validate as v
from ._optional import require

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.figure import Figure

    from .batch import BatchFit

__all__ = ["bin", "intensity", "mask", "overview", "read_irf"]

Array = npt.NDArray[np.float64]
Kernel = Literal["sum", "gaussian"]


def _is_xarray(image: Any) -> bool:
    return type(image).__module__.startswith("xarray") and hasattr(image, "dims")


def _check_image(image: Any, func: str) -> None:
    if _is_xarray(image):
        missing = [d for d in ("y", "x", "time") if d not in image.dims]
        if missing:
            raise ValueError(f"{func}: image needs the dims y, x and time, got {tuple(image.dims)}")
    elif np.ndim(image) < 3:
        raise ValueError(f"{func}: image needs y, x and time axes, got shape {np.shape(image)}")


# -- binning ------------------------------------------------------------------------------------

def _gaussian_weights(k: int) -> Array:
    """A Gaussian of full width at half maximum ``k`` pixels, to 3 standard deviations."""
    sd = k / (2.0 * math.sqrt(2.0 * math.log(2.0)))
    r = max(1, math.ceil(3.0 * sd))
    x = np.arange(-r, r + 1, dtype=np.float64)
    return np.exp(-0.5 * (x / sd) ** 2)


def _smooth(a: Any, w: Array, xp: Any) -> Any:
    """Σ w(dy)·w(dx)·a[y+dy, x+dx] over the first two axes, zero outside the image."""
    r = w.size // 2
    pad = [(r, r), (r, r)] + [(0, 0)] * (a.ndim - 2)
    p = xp.pad(a, pad)
    ny, nx = a.shape[0], a.shape[1]
    rows = sum(w[i] * p[i:i + ny] for i in range(w.size))
    return sum(w[j] * rows[:, j:j + nx] for j in range(w.size))


def _edge_scale(ny: int, nx: int, w: Array) -> Array:
    """Per pixel Σw/Σw² over the weights inside the image: the factor that makes a smoothed
    count's variance equal its mean, as a count's is."""
    ones = np.ones((ny, nx))
    s1 = _smooth(ones, w, np)
    s2 = _smooth(ones, w * w, np)
    return np.asarray(s1 / s2, dtype=np.float64)


def bin(image: Any, k: int, *, kernel: Kernel = "sum") -> Any:
    """Pools the photons of neighbouring pixels: more counts per decay, fewer pixels.

    ``kernel="sum"`` adds the counts of each k×k block of pixels (the image shrinks k times
    along y and x; rows and columns left over at the far edges are dropped). The sums are
    photon counts again, so Poisson fits apply unchanged; coordinates become the blocks'
    means. ``kernel="gaussian"`` keeps the grid and adds the neighbours of each pixel with
    Gaussian weights of full width at half maximum ``k`` pixels (to 3 standard deviations),
    scaled so that each value's variance equals its mean, as for counts (the factor is
    Σw/Σw² over the weights inside the image, so the edges are scaled alike): a Poisson fit
    then weights the pooled decays right. A pixel away from the edges then holds as many
    counts as (Σw)²/Σw² ≈ 2.27·k² pixels summed (9 for k = 2). Dask-backed images stay lazy. ``k=1`` returns the image
    unchanged. Attributes gain ``binning`` and ``binning_kernel``.
    """
    func = "sorvane.flim.bin"
    _check_image(image, func)
    k = v.int_scalar(k, "k", func, lo=1)
    if kernel not in ("sum", "gaussian"):
        raise ValueError(f"{func}: kernel must be 'sum' or 'gaussian', got {kernel!r}")
    if k == 1:
        return image
    if _is_xarray(image):
        ny, nx = int(image.sizes["y"]), int(image.sizes["x"])
    else:
        ny, nx = int(np.shape(image)[0]), int(np.shape(image)[1])
    if kernel == "sum" and (k > ny or k > nx):
        raise ValueError(f"{func}: k={k} is larger than the image ({ny} × {nx} pixels)")
    if _is_xarray(image):
        if kernel == "sum":
            out = image.coarsen(y=k, x=k, boundary="trim").sum(keep_attrs=True)
        else:
            order = ("y", "x", *[d for d in image.dims if d not in ("y", "x")])
            moved = image.transpose(*order)
            values = _gaussian_image(moved.data, k)
            out = moved.copy(data=values).transpose(*image.dims)
        out.attrs = {**image.attrs, "binning": k, "binning_kernel": kernel}
        return out
    a = image if hasattr(image, "dask") or hasattr(image, "chunks") else np.asarray(image)
    if kernel == "sum":
        my, mx = ny // k * k, nx // k * k
        a = a[:my, :mx]
        shape = (my // k, k, mx // k, k, *a.shape[2:])
        return a.reshape(shape).sum(axis=(1, 3))
    return _gaussian_image(a, k)


def _gaussian_image(a: Any, k: int) -> Any:
    w = _gaussian_weights(k)
    scale = _edge_scale(int(a.shape[0]), int(a.shape[1]), w)
    scale = scale.reshape(scale.shape + (1,) * (a.ndim - 2))
    if hasattr(a, "map_overlap"):
        r = w.size // 2
        depth = {0: r, 1: r, **{i: 0 for i in range(2, a.ndim)}}
        smoothed = a.astype(np.float64).map_overlap(
            lambda b: _smooth(b, w, np),
            depth=depth, boundary=0, dtype=np.float64)
        return smoothed * scale
    return _smooth(np.asarray(a, dtype=np.float64), w, np) * scale


# -- masking ------------------------------------------------------------------------------------

def intensity(image: Any) -> Any:
    """The photons of each pixel: the counts summed over the time bins (and channels)."""
    _check_image(image, "sorvane.flim.intensity")
    if _is_xarray(image):
        out = image.sum([d for d in image.dims if d in ("time", "channel")], skipna=True)
        out.attrs = {"long_name": "intensity", "units": "photons"}
        return out
    a = np.asarray(image, dtype=np.float64)
    return np.nansum(a.reshape(a.shape[0], a.shape[1], -1), axis=-1)


@overload
def mask(image: Any, threshold: float, *, return_mask: Literal[False] = ...) -> Any: ...
@overload
def mask(image: Any, threshold: float, *, return_mask: Literal[True]) -> tuple[Any, Any]: ...
def mask(image: Any, threshold: float, *, return_mask: bool = False) -> Any:
    """Leaves out the pixels with fewer than ``threshold`` photons (summed over the time bins
    and channels).

    The counts of the pixels left out become NaN, so the image turns float. Why NaN and not
    0: a batch fit skips a curve without finite samples at once and counts it as such
    ("no finite samples") instead of spending a fit on it, maps and means that skip NaN
    leave those pixels out without a second mask, and plots show them blank; zeros would be
    counted as photons that were measured. With ``return_mask=True`` the boolean mask
    (True where kept, dims y and x) comes back as well: ``(masked, kept)``.
    """
    func = "sorvane.flim.mask"
    _check_image(image, func)
    level = v.real_scalar(threshold, "threshold", func, lo=0.0)
    counts = intensity(image)
    kept = counts >= level
    if _is_xarray(image):
        masked = image.where(kept)
        masked.attrs = {**image.attrs, "threshold": level}
    else:
        a = np.asarray(image, dtype=np.float64)
        keep = np.asarray(kept)
        masked = np.where(keep.reshape(keep.shape + (1,) * (a.ndim - 2)), a, np.nan)
    return (masked, kept) if return_mask else masked


# -- the IRF ------------------------------------------------------------------------------------

def _split(line: str) -> list[str]:
    for sep in ("\t", ",", ";"):
        if sep in line:
            return [c.strip() for c in line.split(sep)]
    return line.split()


def _unit_in(name: str) -> float:
    """The factor to ns of a unit named in a column header ("t_ps", "time (us)"), 1 if none."""
    low = name.lower()
    for unit, factor in (("ps", 1e-3), ("us", 1e3), ("µs", 1e3), ("ms", 1e6), ("ns", 1.0)):
        if low.endswith(unit) or f"({unit})" in low or f"[{unit}]" in low or f"_{unit}" in low:
            return factor
    return 1.0


def read_irf(path: str | os.PathLike[str], *, channel: int | None = None,
             dtime_bins: int | None = None) -> xr.DataArray:
    """A recorded instrument response as an ``xarray.DataArray`` with dim ``time``.

    From text (CSV, TSV or whitespace: one column of values, or a time column and a value
    column; a header naming a unit, such as ``t_ps``, converts the times to ns, else they
    are taken as ns), ``.npy`` (1-D values, or two columns time and value), or a PTU file (the
    decay of a point measurement, or an image's counts summed over its pixels; ``channel``
    and ``dtime_bins`` as in :func:`sorvane.io.read`: pass the image's number of bins, as a
    PTU file leaves out the empty bins after the last photon). ``dtime_bins`` applies to
    PTU files only. Times, when the file has them, are the ``time`` coordinate in ns; the fits
    need the IRF on the data's bins, one value per bin.
    """
    func = "sorvane.flim.read_irf"
    xarray = require("xarray", "io")
    p = Path(path)
    if not p.exists():
        raise FileNotFoundError(f"{func}: {os.fspath(path)}: no such file")
    name = p.name.lower()
    times: Array | None = None
    attrs: dict[str, Any] = {"long_name": "instrument response", "source": p.name}
    if name.endswith(".ptu"):
        from .io import read

        try:
            data = read(p, channel=channel, dtime_bins=dtime_bins)
        except ValueError as exc:
            raise ValueError(str(exc).replace("sorvane.io.read", func, 1)) from None
        if "channel" in data.dims:
            raise ValueError(f"{func}: {os.fspath(path)}: {data.sizes['channel']} channels: "
                             "pick one with channel=")
        if "y" in data.dims:
            data = data.sum(["y", "x"], keep_attrs=True)
        out = data.astype(np.float64)
        out.attrs = {**data.attrs, **attrs}
        return out
    if name.endswith(".npy"):
        try:
            arr = np.asarray(np.load(p, allow_pickle=False), dtype=np.float64)
        except (ValueError, OSError) as exc:
            raise ValueError(f"{func}: {os.fspath(path)}: not a numeric .npy array ({exc})") from None
        if arr.ndim == 2 and arr.shape[1] == 2:
            times, values = arr[:, 0], arr[:, 1]
        elif arr.ndim == 1:
            values = arr
        else:
            raise ValueError(f"{func}: {os.fspath(path)}: expected values (N,) or time and "
                             f"value columns (N, 2), got shape {arr.shape}")
    else:
        try:
            text = p.read_text(encoding="utf-8-sig")
        except UnicodeDecodeError:
            raise ValueError(f"{func}: {os.fspath(path)}: not a text file") from None
        rows = [_split(ln) for ln in text.splitlines()
                if ln.strip() and not ln.lstrip().startswith("#")]
        header: list[str] | None = None
        if rows:
            try:
                [float(c) for c in rows[0]]
            except ValueError:
                header, rows = rows[0], rows[1:]
        try:
            table = np.array([[float(c) for c in r] for r in rows], dtype=np.float64)
        except ValueError as exc:
            raise ValueError(f"{func}: {os.fspath(path)}: {exc}") from None
        if table.ndim != 2 or table.shape[1] not in (1, 2):
            raise ValueError(f"{func}: {os.fspath(path)}: expected one column (values) or two "
                             "(time and value) of the same length")
        if table.shape[1] == 2:
            times = table[:, 0] * (_unit_in(header[0]) if header else 1.0)
        values = table[:, -1]
    if values.size < 3:
        raise ValueError(f"{func}: {os.fspath(path)}: {values.size} bins; an IRF needs at least 3")
    if not np.all(np.isfinite(values)):
        raise ValueError(f"{func}: {os.fspath(path)}: the values must be finite")
    coords: dict[str, Any] = {}
    if times is not None:
        coords["time"] = ("time", times, {"units": "ns"})
        if times.size > 1:
            attrs["bin_width"] = float(np.mean(np.diff(times)))
    result: xr.DataArray = xarray.DataArray(values, dims=("time",), coords=coords, attrs=attrs)
    return result


# -- the overview --------------------------------------------------------------------------------

def _shaded(tau: Array, weight: Array, lo: float, hi: float, cmap: Any) -> Array:
    """RGB of ``tau`` in ``cmap`` over [lo, hi], darkened by ``weight`` in [0, 1] (NaN black)."""
    x = np.clip((tau - lo) / (hi - lo if hi > lo else 1.0), 0.0, 1.0)
    rgb = np.asarray(cmap(np.nan_to_num(x)))[..., :3]
    w = np.where(np.isfinite(tau), np.nan_to_num(weight), 0.0)
    return np.asarray(rgb * w[..., None], dtype=np.float64)


def overview(image: Any, fit: BatchFit, *, irf: Any = None, period: float | None = None,
             threshold: float = 0.0, title: str | None = None) -> Figure:
    """A page that shows a fitted lifetime image: the intensity, the intensity-weighted mean
    decay time in a perceptual colour map (viridis) with the intensity as brightness, the
    histogram of the decay times of the fitted pixels, and the phasors of the pixels.

    ``image`` is the image that was fitted (dims y, x, time; the same pixels as ``fit``),
    ``irf`` the IRF on its bins that calibrates the phasors (without it they are raw),
    ``period`` the laser period that sets their frequency (default: ``image.attrs["period"]``,
    else one period per span of the bins), ``threshold`` the photons below which pixels are
    left out of the phasor plot. Returns the matplotlib Figure (``fig.savefig(path)``).
    """
    func = "sorvane.flim.overview"
    from .lifetime import phasor, plot_phasor
    from .plotting import pyplot

    _check_image(image, func)
    plt = pyplot()
    if _is_xarray(image):
        img = image.transpose("y", "x", *[d for d in image.dims if d not in ("y", "x", "time")], "time")
        counts = np.asarray(img.values, dtype=np.float64)
        t = np.asarray(image["time"].values, dtype=np.float64) if "time" in image.coords else None
        unit = str(image["time"].attrs.get("units", "ns")) if t is not None else "ns"
        if period is None and "period" in image.attrs:
            period = float(image.attrs["period"])
    else:
        counts = np.asarray(image, dtype=np.float64)
        t, unit = None, fit.time_unit or ""
    if counts.ndim > 3:
        counts = np.nansum(counts.reshape(counts.shape[0], counts.shape[1], -1, counts.shape[-1]), axis=2)
    if t is None:
        t = np.asarray(fit.t, dtype=np.float64)
    if counts.shape[:2] != fit.shape:
        raise ValueError(f"{func}: the image has {counts.shape[:2]} pixels, the fit {fit.shape}")
    r = fit._values()
    total = np.nansum(counts, axis=-1)
    total = np.where(np.all(np.isnan(counts), axis=-1), np.nan, total)
    ok = np.asarray(r.success)
    tau = np.where(ok, np.asarray(r.mean_decay_time_intensity), np.nan)
    label = f" ({unit})" if unit else ""

    fig, axes = plt.subplots(2, 2, figsize=(11, 9))
    ax = axes[0, 0]
    im = ax.imshow(total, origin="upper", cmap=plt.get_cmap("gray").with_extremes(bad="#2b4c8c"))
    fig.colorbar(im, ax=ax, label="photons")
    ax.set_title("intensity" + (" (blue: left out)" if np.isnan(total).any() else ""))

    ax = axes[0, 1]
    finite = tau[np.isfinite(tau)]
    # The colours span the central 90 % of the pixels: a few fits with a decay time far
    # beyond the window would otherwise squeeze all the others into one colour.
    lo, hi = (np.percentile(finite, [5, 95]) if finite.size else (0.0, 1.0))
    top = np.nanpercentile(total, 99.5) if np.isfinite(total).any() else 1.0
    bright = np.sqrt(np.clip(total / (top or 1.0), 0.0, 1.0))
    cmap = plt.get_cmap("viridis")
    ax.imshow(_shaded(tau, bright, float(lo), float(hi), cmap), origin="upper")
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    fig.colorbar(ScalarMappable(norm=Normalize(float(lo), float(hi)), cmap=cmap), ax=ax,
                 label=f"decay time{label}")
    ax.set_title("intensity-weighted mean decay time\n(brightness: intensity)")

    ax = axes[1, 0]
    taus = np.asarray(r.decay_times)[ok]
    width = taus.shape[-1] if taus.ndim == 2 else 0
    series = [(f"component {j + 1}", taus[:, j]) for j in range(width)]
    series.append(("intensity-weighted mean", finite))
    pool = np.concatenate([s[np.isfinite(s) & (s > 0)] for _, s in series])
    if pool.size:
        # Up to 1.5 times the 95th percentile of all: outliers are counted, not drawn.
        top = 1.5 * float(np.percentile(pool, 95)) or 1.0
        edges = np.linspace(0.0, top, 60)
        for j, (name, s) in enumerate(series):
            s = s[np.isfinite(s)]
            beyond = int(np.count_nonzero(s > top))
            ax.hist(s[s <= top], bins=list(edges),
                    histtype="step" if j == width else "stepfilled",
                    alpha=1.0 if j == width else 0.5, lw=1.5,
                    label=name + (f" ({beyond} beyond)" if beyond else ""),
                    color="k" if j == width else f"C{j}")
        ax.legend(fontsize="small")
    ax.set_xlabel(f"decay time{label}")
    ax.set_ylabel("pixels")
    ax.set_title("decay times of the fitted pixels")

    ax = axes[1, 1]
    keep = np.isfinite(total)
    irf_values = None if irf is None else np.asarray(getattr(irf, "values", irf), dtype=np.float64)
    frequency = 1.0 / period if period else None
    if keep.any():
        g, sv = phasor(t, np.where(keep[..., None], np.nan_to_num(counts), 0.0),
                       frequency=frequency, irf=irf_values)
        plot_phasor(np.where(keep, g, np.nan), np.where(keep, sv, np.nan),
                    frequency=frequency or 1.0 / (float(t[1] - t[0]) * t.size),
                    intensity=np.nan_to_num(total), threshold=threshold, ax=ax)
    ax.set_title("phasors" + ("" if irf is not None else " (not calibrated)")
                 + (f", lifetimes in {unit}" if unit else ""))
    fails = r.failures()
    if threshold > 0 and "no finite samples" in fails:
        # Masked pixels are NaN by design: name them for what they are.
        fails = {("below the threshold" if why == "no finite samples" else why): c
                 for why, c in fails.items()}
    n = int(ok.size)
    text = f"{int(ok.sum())} of {n} pixels fitted"
    if fails:
        text += "; not fitted: " + ", ".join(f"{c} {why}" for why, c in fails.items())
    fig.suptitle((title + "\n" if title else "") + text, fontsize="medium")
    fig.tight_layout()
    return cast("Figure", fig)
