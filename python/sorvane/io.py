"""Reading lifetime images from instrument files into xarray.

:func:`read` turns a photon-counting image (PicoQuant PTU, a TIFF stack, ``.npy``/``.npz``,
NetCDF or zarr) into one ``xarray.DataArray`` of counts with dims ``("y", "x", ["channel"],
"time")``: the bin centres as the ``time`` coordinate in ns, the laser period and the bin
width (ns) and what the instrument recorded in ``attrs``. The readers are the optional extra
``io`` (``pip install 'sorvane[io]'``: xarray, ptufile, tifffile), each imported when its
format is read.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._optional import require

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["read"]

_FUNC = "sorvane.io.read"

PathLike = str | os.PathLike[str]

# Suffixes by format.
_PTU = (".ptu",)
_TIFF = (".tif", ".tiff", ".ome.tif", ".ome.tiff")
_NUMPY = (".npy", ".npz")
_NETCDF = (".nc", ".nc4", ".netcdf", ".cdf", ".h5", ".hdf5")
_ZARR = (".zarr",)

# Factors to ns from the time units files use.
_TO_NS = {"ns": 1.0, "nanosecond": 1.0, "nanoseconds": 1.0, "ps": 1e-3, "picosecond": 1e-3,
          "picoseconds": 1e-3, "us": 1e3, "µs": 1e3, "μs": 1e3, "microsecond": 1e3,
          "microseconds": 1e3, "ms": 1e6, "s": 1e9, "second": 1e9, "seconds": 1e9, "fs": 1e-6}


class _Fail(Exception):
    """A reason the file holds no lifetime image; read() adds its name and the file."""


def to_ns(unit: Any) -> float:
    """The factor from ``unit`` (a time unit's name) to ns."""
    key = str(unit).strip()
    for k in (key, key.lower()):
        if k in _TO_NS:
            return _TO_NS[k]
    raise _Fail(f"unknown time unit {unit!r} (expected ns, ps, us, ms or s)")


def read(path: PathLike, *, channel: int | None = None, frame: int | None = None,
         dtime_bins: int | None = None, bin_width: float | None = None,
         period: float | None = None, time_axis: int | None = None,
         chunks: int | Mapping[str, int] | str | None = None) -> xr.DataArray:
    """The photon counts of a lifetime image as an ``xarray.DataArray``.

    Dims are ``("y", "x", "time")``, with ``"channel"`` before ``"time"`` when the file holds
    several detection channels and ``channel`` picks none; pixel [0, 0] is the first row of
    the scan (the top left of the image). ``time`` holds the bin centres in ns (its ``units``
    attribute says so), and ``attrs`` the bin width and, when known, the laser period (both in
    ns, ``bin_width`` and ``period``), the format, the file's name and what the instrument
    recorded. A point measurement (a PTU without an image) gives its decay histograms, dims
    ``("time",)`` or ``("channel", "time")``.

    Formats, by the file's suffix:

    * PicoQuant PTU of T3 records (``.ptu``): the image histogram, all frames summed
      (``frame=`` one frame), every channel (``channel=`` one), the bins up to the last
      that recorded photons (``dtime_bins=`` that many bins; 0 for one laser period). The
      period is the inverse sync rate.
    * TIFF stacks (``.tif``, ``.tiff``): the lifetime axis is the one tifffile's axes call
      ``H``, else ``time_axis`` (default the last); an axis ``C`` is the channel, ``T`` the
      frames (summed unless ``frame=``). The bin width is ``bin_width=`` (ns), else
      ``bin_width`` (with ``time_unit``) in tifffile's JSON metadata, else the step of an
      OME ``ModuloAlongT/C/Z`` of type lifetime; ``period`` likewise.
    * ``.npy`` (an array ``(y, x, [channel,] time)``, time last or at ``time_axis``) and
      ``.npz`` (the array as ``counts``, ``image`` or ``data``, or its only array; ``time``
      or ``t`` the bin centres in ns; ``bin_width`` and ``period`` optional scalars).
    * NetCDF (``.nc``) and zarr (``.zarr``) through xarray: the data variable with a ``time``
      dim (or ``H``); its coordinate's ``units`` converted to ns (ns assumed without one).

    ``chunks`` (e.g. ``{"y": 128}`` or ``"auto"``) gives a dask array read lazily: TIFF,
    NetCDF and zarr chunk by chunk as they are stored, ``.npy`` through a memory map. A PTU
    file is a stream of photons from all pixels in the order they arrived, so any part of
    the image needs a pass over all of it: with ``chunks`` the file is decoded once into a
    memory-mapped temporary array and the dask array reads that, so memory holds the parts
    in use, not the image.

    A file that holds no lifetime image (PTU of T2 records, a 2-D TIFF, an array without a
    time axis) raises ``ValueError`` naming this function, the file and the reason.
    """
    p = Path(path)
    if not p.exists():
        raise FileNotFoundError(f"{_FUNC}: {os.fspath(path)}: no such file")
    name = p.name.lower()
    opts = _Options(channel=channel, frame=frame, dtime_bins=dtime_bins, bin_width=bin_width,
                    period=period, time_axis=time_axis, chunks=chunks)
    try:
        if name.endswith(_PTU):
            return _read_ptu(p, opts)
        if name.endswith(_TIFF):
            return _read_tiff(p, opts)
        if name.endswith(_NUMPY):
            return _read_numpy(p, opts)
        if name.endswith(_ZARR) or (p.is_dir() and ((p / ".zattrs").exists()
                                                    or (p / "zarr.json").exists())):
            return _read_xarray(p, opts, zarr=True)
        if name.endswith(_NETCDF):
            return _read_xarray(p, opts, zarr=False)
    except _Fail as exc:
        raise ValueError(f"{_FUNC}: {os.fspath(path)}: {exc}") from None
    raise ValueError(f"{_FUNC}: {os.fspath(path)}: unknown format (expected .ptu, .tif, .npy, "
                     ".npz, .nc or .zarr)")


class _Options:
    """read()'s options, checked."""

    def __init__(self, *, channel: Any, frame: Any, dtime_bins: Any, bin_width: Any,
                 period: Any, time_axis: Any, chunks: Any) -> None:
        from . import _validate as v

        self.channel = None if channel is None else v.int_scalar(channel, "channel", _FUNC, lo=0)
        self.frame = None if frame is None else v.int_scalar(frame, "frame", _FUNC, lo=0)
        self.dtime_bins = None if dtime_bins is None else \
            v.int_scalar(dtime_bins, "dtime_bins", _FUNC, lo=0)
        self.bin_width = None if bin_width is None else \
            v.real_scalar(bin_width, "bin_width", _FUNC, lo=0.0, lo_open=True)
        self.period = None if period is None else \
            v.real_scalar(period, "period", _FUNC, lo=0.0, lo_open=True)
        self.time_axis = None if time_axis is None else v.int_scalar(time_axis, "time_axis", _FUNC)
        self.chunks = chunks


# -- building the result --------------------------------------------------------------------

def _plain(value: Any) -> Any:
    """A metadata value as types every attribute writer takes (NetCDF, zarr), or None."""
    if isinstance(value, bool | np.bool_):
        return int(value)
    if isinstance(value, int | float | str | np.integer | np.floating):
        return value.item() if isinstance(value, np.generic) else value
    return None


def _result(data: Any, dims: tuple[str, ...], *, bin_width: float, period: float | None,
            times: npt.NDArray[np.float64] | None, fmt: str, path: Path,
            coords: Mapping[str, Any] | None = None,
            meta: Mapping[str, Any] | None = None, opts: _Options) -> xr.DataArray:
    """The DataArray read() returns: the last axis of ``data`` is the time axis."""
    xarray = require("xarray", "io")
    n = int(data.shape[-1])
    if opts.dtime_bins and fmt != "PTU":
        if opts.dtime_bins > n:
            raise _Fail(f"dtime_bins={opts.dtime_bins} but the file has {n} time bins")
        data = data[..., :opts.dtime_bins]
        n = opts.dtime_bins
        times = None if times is None else times[:n]
    if n < 3:
        raise _Fail(f"{n} time bins: a lifetime histogram needs at least 3")
    if times is None:
        times = np.asarray((np.arange(n) + 0.5) * bin_width, dtype=np.float64)
    all_coords: dict[str, Any] = {"time": ("time", np.asarray(times, dtype=np.float64),
                                           {"units": "ns", "long_name": "bin centre"})}
    for key, value in (coords or {}).items():
        if key in dims and key != "time":
            all_coords[key] = value
    attrs: dict[str, Any] = {"long_name": "photon counts", "units": "counts",
                             "bin_width": float(bin_width), "time_unit": "ns", "format": fmt,
                             "source": path.name}
    if period is not None:
        attrs["period"] = float(period)
    for key, value in (meta or {}).items():
        plain = _plain(value)
        if plain is not None:
            attrs[key] = plain
    out: xr.DataArray = xarray.DataArray(data, dims=dims, coords=all_coords, attrs=attrs)
    return out


def _lazy(array: Any, chunks: Any) -> Any:
    """``array`` as a dask array of ``chunks`` (a dict by dim name is applied by the caller)."""
    da = require("dask.array", "dask")
    return da.from_array(array, chunks="auto" if isinstance(chunks, Mapping) else chunks)


def _rechunk(out: xr.DataArray, chunks: Any) -> xr.DataArray:
    if isinstance(chunks, Mapping):
        return out.chunk(dict(chunks))
    return out


# -- PTU ---------------------------------------------------------------------------------------

def _read_ptu(path: Path, opts: _Options) -> xr.DataArray:
    ptufile = require("ptufile", "io")
    try:
        ptu = ptufile.PtuFile(path)
    except (ptufile.PqFileError, ValueError) as exc:
        raise _Fail(f"not a readable PTU file ({exc})") from None
    with ptu:
        mode = str(getattr(ptu.measurement_mode, "name", ptu.measurement_mode))
        if not ptu.is_t3:
            raise _Fail(f"a {mode} measurement: its photons carry no delay time after the "
                        "laser pulse (T3 records do), so it holds no lifetime histogram")
        # The file keeps seconds; in ns to 12 digits, so 12.5 stays 12.5.
        bin_width = float(f"{float(ptu.tcspc_resolution) * 1e9:.12g}")
        period = float(f"{float(ptu.global_resolution) * 1e9:.12g}") \
            if ptu.global_resolution else None
        meta = {
            "record_type": str(getattr(ptu.record_type, "name", ptu.record_type)),
            "measurement_submode": str(getattr(ptu.measurement_submode, "name",
                                               ptu.measurement_submode)),
            "syncrate": ptu.syncrate, "acquisition_time": ptu.acquisition_time,
            "comment": ptu.comment or "",
            "instrument": json.dumps({k: _plain(v) if _plain(v) is not None else str(v)
                                      for k, v in ptu.tags.items()}, ensure_ascii=True),
        }
        dtime = opts.dtime_bins
        if not ptu.is_image:
            hist = ptu.decode_histogram(dtype=np.uint32, dtime=dtime)
            return _point(np.asarray(hist), opts, bin_width=bin_width, period=period,
                          path=path, meta=meta)
        dims = tuple(str(d) for d in ptu.dims)
        if "Z" in dims:
            raise _Fail("a z-stack: read one plane with ptufile and pass it as an array")
        frames = int(ptu.shape[dims.index("T")]) if "T" in dims else 1
        if opts.frame is not None and opts.frame >= frames:
            raise _Fail(f"frame={opts.frame} but the file has {frames} frame(s)")
        channels = int(ptu.shape[dims.index("C")]) if "C" in dims else 1
        if opts.channel is not None and opts.channel >= channels:
            raise _Fail(f"channel={opts.channel} but the file has {channels} channel(s)")
        kwargs: dict[str, Any] = {"dtype": np.uint32, "keepdims": True,
                                  "frame": -1 if opts.frame is None else opts.frame}
        if dtime is not None:
            kwargs["dtime"] = dtime
        if opts.channel is not None:
            kwargs["channel"] = opts.channel
        if opts.chunks is not None:
            kwargs["out"] = "memmap"
        try:
            image = ptu.decode_image(**kwargs)
        except (NotImplementedError, IndexError) as exc:
            raise _Fail(f"cannot decode the image ({exc})") from None
        coords = ptu.coords
        meta.update(frames=frames, pixel_time=ptu.pixel_time,
                    channels=json.dumps([int(c) for c in np.asarray(coords.get("C", [0])).tolist()]))
    # Drop the frame axis (summed or chosen) and a channel axis of one.
    index: list[Any] = []
    out_dims: list[str] = []
    names = {"Y": "y", "X": "x", "C": "channel", "H": "time"}
    for d, size in zip(dims, image.shape):
        if d == "T" or (d == "C" and (size == 1 or opts.channel is not None)):
            index.append(0)
        else:
            index.append(slice(None))
            out_dims.append(names[d])
    data: Any = image[tuple(index)]
    if opts.chunks is not None:
        data = _lazy(data, opts.chunks)
    xy: dict[str, Any] = {}
    for d in ("Y", "X"):
        if d in coords:
            # Stage positions in m as ptufile gives them, here in µm.
            xy[names[d]] = (names[d], np.asarray(coords[d], dtype=np.float64) * 1e6,
                            {"units": "µm"})
    if "channel" in out_dims and "C" in coords:
        xy["channel"] = ("channel", np.asarray(coords["C"]))
    out = _result(data, tuple(out_dims), bin_width=bin_width, period=period, times=None,
                  fmt="PTU", path=path, coords=xy, meta=meta, opts=opts)
    return _rechunk(out, opts.chunks)


def _point(hist: npt.NDArray[Any], opts: _Options, *, bin_width: float, period: float | None,
           path: Path, meta: Mapping[str, Any]) -> xr.DataArray:
    """The decay histograms of a point measurement, by channel."""
    # Channels without photons are no detector of this measurement.
    used = np.flatnonzero(hist.sum(axis=-1) > 0)
    dims: tuple[str, ...] = ("time",)
    coords: dict[str, Any] = {}
    if opts.channel is not None:
        if opts.channel >= hist.shape[0]:
            raise _Fail(f"channel={opts.channel} but the file has {hist.shape[0]} channel(s)")
        data = hist[opts.channel]
    elif used.size <= 1:
        data = hist[int(used[0]) if used.size else 0]
    else:
        data, dims = hist[used], ("channel", "time")
        coords["channel"] = ("channel", used)
    return _result(data, dims, bin_width=bin_width, period=period, times=None, fmt="PTU",
                   path=path, coords=coords, meta=meta, opts=opts)


# -- TIFF ---------------------------------------------------------------------------------------

def _ome_lifetime(xml: str | None) -> tuple[float | None, str | None]:
    """The bin width and its unit from an OME ``Modulo`` of type lifetime, if any."""
    if not xml or "lifetime" not in xml.lower():
        return None, None
    import xml.etree.ElementTree as ET

    try:
        root = ET.fromstring(xml)
    except ET.ParseError:
        return None, None
    for el in root.iter():
        if el.tag.rsplit("}", 1)[-1].startswith("ModuloAlong") and \
                str(el.attrib.get("Type", "")).lower() == "lifetime" and "Step" in el.attrib:
            return float(el.attrib["Step"]), el.attrib.get("Unit")
    return None, None


def _read_tiff(path: Path, opts: _Options) -> xr.DataArray:
    tifffile = require("tifffile", "io")
    try:
        tif = tifffile.TiffFile(path)
    except (tifffile.TiffFileError, ValueError) as exc:
        raise _Fail(f"not a readable TIFF file ({exc})") from None
    with tif:
        series = tif.series[0]
        axes = str(series.axes)
        shape = tuple(int(n) for n in series.shape)
        shaped = tif.shaped_metadata[0] if tif.shaped_metadata else {}
        meta = dict(shaped) if isinstance(shaped, Mapping) else {}
        step, unit = _ome_lifetime(tif.ome_metadata)
        if opts.chunks is None:
            data: Any = series.asarray()
    if opts.chunks is not None:
        zarr = require("zarr", "zarr")
        store = tifffile.imread(path, aszarr=True)
        data = _lazy(zarr.open(store, mode="r"), opts.chunks)
    if len([n for n in shape if n > 1]) < 3:
        raise _Fail(f"a single image of shape {shape}: no time axis, so no lifetime data "
                    "(a lifetime stack has y, x and the time bins)")
    # The time axis: the given one, tifffile's lifetime axis H, or the last.
    if opts.time_axis is not None:
        if not -len(shape) <= opts.time_axis < len(shape):
            raise _Fail(f"time_axis={opts.time_axis} is out of range for shape {shape}")
        t_ax = opts.time_axis % len(shape)
    elif "H" in axes:
        t_ax = axes.index("H")
    else:
        t_ax = len(shape) - 1
    index: list[Any] = []
    roles: list[str] = []
    for i, (code, size) in enumerate(zip(axes, shape)):
        if i == t_ax:
            roles.append("time")
        elif code == "C" and size > 1:
            roles.append("channel")
        elif code == "T" and size > 1:
            roles.append("frame")
        elif size == 1:
            roles.append("drop")
        else:
            roles.append("space")
    if roles.count("space") != 2:
        raise _Fail(f"cannot tell y and x among the axes {axes!r} of shape {shape} with the "
                    f"time axis at {t_ax}: pass time_axis=, or save the stack with axes "
                    "metadata (tifffile's metadata={'axes': 'YXH'})")
    frames = shape[roles.index("frame")] if "frame" in roles else 1
    if opts.frame is not None and opts.frame >= frames:
        raise _Fail(f"frame={opts.frame} but the file has {frames} frame(s)")
    channels = shape[roles.index("channel")] if "channel" in roles else 1
    if opts.channel is not None and opts.channel >= channels:
        raise _Fail(f"channel={opts.channel} but the file has {channels} channel(s)")
    for role, size in zip(roles, shape):
        if role == "drop":
            index.append(0)
        elif role == "frame" and opts.frame is not None:
            index.append(opts.frame)
        elif role == "channel" and opts.channel is not None:
            index.append(opts.channel)
        else:
            index.append(slice(None))
    kept = [r for r, i in zip(roles, index) if isinstance(i, slice)]
    data = data[tuple(index)]
    if "frame" in kept:
        data = data.sum(axis=kept.index("frame"), dtype=np.uint64 if data.dtype.kind in "ui" else None)
        kept.remove("frame")
    order = [kept.index("space"), len(kept) - 1 - kept[::-1].index("space")]
    order += [kept.index("channel")] if "channel" in kept else []
    order += [kept.index("time")]
    data = data.transpose(order)
    dims = ("y", "x", *(["channel"] if "channel" in kept else []), "time")
    units = meta.get("time_unit", "ns")
    width = opts.bin_width
    if width is None and "bin_width" in meta:
        width = float(meta["bin_width"]) * to_ns(units)
    if width is None and step is not None:
        width = step * to_ns(unit or "ns")
    if width is None:
        raise _Fail("the bin width is not in the file's metadata: pass bin_width= (ns)")
    period = opts.period
    if period is None and "period" in meta:
        period = float(meta["period"]) * to_ns(units)
    extra = {k: v for k, v in meta.items() if k not in ("shape", "axes", "bin_width", "period",
                                                        "time_unit")}
    extra["axes"] = axes
    return _rechunk(_result(data, dims, bin_width=width, period=period, times=None, fmt="TIFF",
                            path=path, meta=extra, opts=opts), opts.chunks)


# -- numpy --------------------------------------------------------------------------------------

def _read_numpy(path: Path, opts: _Options) -> xr.DataArray:
    times = None
    width = opts.bin_width
    period = opts.period
    try:
        if path.suffix.lower() == ".npz":
            with np.load(path, allow_pickle=False) as z:
                names = list(z.files)
                pick = next((n for n in ("counts", "image", "data") if n in names), None)
                if pick is None:
                    arrays = [n for n in names if z[n].ndim >= 2]
                    if len(arrays) != 1:
                        raise _Fail(f"holds the arrays {names}: name the counts 'counts'")
                    pick = arrays[0]
                data: Any = z[pick]
                if "time" in names or "t" in names:
                    times = np.asarray(z["time" if "time" in names else "t"], dtype=np.float64)
                if width is None and "bin_width" in names:
                    width = float(z["bin_width"])
                if period is None and "period" in names:
                    period = float(z["period"])
        else:
            data = np.load(path, allow_pickle=False,
                           mmap_mode="r" if opts.chunks is not None else None)
    except (ValueError, OSError) as exc:
        raise _Fail(f"not a readable numpy file ({exc})") from None
    if data.dtype.kind not in "iuf":
        raise _Fail(f"the counts must be numbers, got dtype {data.dtype}")
    if data.ndim not in (3, 4):
        raise _Fail(f"an array of shape {data.shape}: a lifetime image is (y, x, time) or "
                    "(y, x, channel, time)")
    if opts.time_axis is not None:
        if not -data.ndim <= opts.time_axis < data.ndim:
            raise _Fail(f"time_axis={opts.time_axis} is out of range for shape {data.shape}")
        data = np.moveaxis(data, opts.time_axis, -1)
    if opts.frame is not None:
        raise _Fail("frame= applies to files with frames (PTU, TIFF)")
    if data.ndim == 4 and opts.channel is not None:
        if opts.channel >= data.shape[2]:
            raise _Fail(f"channel={opts.channel} but the array has {data.shape[2]} channel(s)")
        data = data[:, :, opts.channel]
    if times is not None:
        if times.shape != (data.shape[-1],):
            raise _Fail(f"'time' has {times.size} values for {data.shape[-1]} bins")
        width = float(np.mean(np.diff(times))) if times.size > 1 else width
    if width is None:
        raise _Fail("the bin width is unknown: pass bin_width= (ns), or save 'time' or "
                    "'bin_width' in the .npz")
    if opts.chunks is not None:
        data = _lazy(data, opts.chunks)
    dims = ("y", "x", "channel", "time") if data.ndim == 4 else ("y", "x", "time")
    return _rechunk(_result(data, dims, bin_width=width, period=period, times=times,
                            fmt="NPY", path=path, opts=opts), opts.chunks)


# -- NetCDF and zarr ----------------------------------------------------------------------------

_DIM_NAMES = {"y": "y", "x": "x", "time": "time", "h": "time", "channel": "channel",
              "c": "channel", "frame": "frame", "t": "frame"}


def _read_xarray(path: Path, opts: _Options, *, zarr: bool) -> xr.DataArray:
    xarray = require("xarray", "io")
    chunks = opts.chunks
    try:
        if zarr:
            require("zarr", "zarr")
            import warnings

            with warnings.catch_warnings():
                # A store without consolidated metadata is read as it is: no advice needed.
                warnings.simplefilter("ignore", RuntimeWarning)
                ds = xarray.open_zarr(path, chunks=chunks, consolidated=None)
        else:
            ds = xarray.open_dataset(path, chunks=chunks)
    except (OSError, ValueError, KeyError) as exc:
        raise _Fail(f"not a readable {'zarr store' if zarr else 'NetCDF file'} ({exc})") from None
    with ds:
        candidates = [n for n, var in ds.data_vars.items()
                      if any(_DIM_NAMES.get(str(d).lower()) == "time" for d in var.dims)]
        named = [n for n in candidates if str(n) in ("counts", "image", "data")]
        if len(named) == 1 or len(candidates) == 1:
            arr = ds[(named or candidates)[0]]
        else:
            raise _Fail("no variable with a time dim" if not candidates else
                        f"several variables with a time dim {candidates}: name the counts "
                        "'counts'")
        arr = arr.rename({d: _DIM_NAMES[str(d).lower()] for d in arr.dims
                          if str(d).lower() in _DIM_NAMES})
        if chunks is None:
            arr = arr.load()
    unknown = [d for d in arr.dims if d not in ("y", "x", "time", "channel", "frame")]
    if unknown or "y" not in arr.dims or "x" not in arr.dims:
        raise _Fail(f"dims {tuple(arr.dims)}: a lifetime image has y, x and time (and "
                    "optionally channel, frame)")
    if "frame" in arr.dims:
        arr = arr.sum("frame") if opts.frame is None else arr.isel(frame=opts.frame)
    elif opts.frame is not None:
        raise _Fail(f"frame={opts.frame} but the data have no frame dim")
    if "channel" in arr.dims and opts.channel is not None:
        arr = arr.isel(channel=opts.channel)
    arr = arr.transpose("y", "x", *(["channel"] if "channel" in arr.dims else []), "time")
    times = None
    width = opts.bin_width
    if "time" in arr.coords:
        factor = to_ns(arr["time"].attrs.get("units", "ns"))
        times = np.asarray(arr["time"].values, dtype=np.float64) * factor
        if times.size > 1:
            width = width or float(np.mean(np.diff(times)))
    if width is None:
        width = arr.attrs.get("bin_width")
        if width is None:
            raise _Fail("the bin width is unknown: give the time coordinate or pass bin_width=")
        width = float(width) * to_ns(arr.attrs.get("time_unit", "ns"))
    period = opts.period
    if period is None and "period" in arr.attrs:
        period = float(arr.attrs["period"]) * to_ns(arr.attrs.get("time_unit", "ns"))
    coords = {d: arr[d] for d in ("y", "x", "channel") if d in arr.coords}
    meta = {k: v for k, v in arr.attrs.items()
            if k not in ("bin_width", "period", "time_unit", "units", "long_name")}
    return _result(arr.data, tuple(str(d) for d in arr.dims), bin_width=float(width),
                   period=period, times=times, fmt="zarr" if zarr else "NetCDF", path=path,
                   coords=coords, meta=meta, opts=opts)

