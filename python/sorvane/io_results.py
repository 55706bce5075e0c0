"""Saving results to files and reading them back: JSON for every result, NetCDF and zarr for
the parameter maps of a batch.

A JSON file is one strict-JSON object (no NaN or Infinity literals, so any JSON reader takes
it)::

    {"format": "sorvane-result", "version": 1, "type": "ExponentialFit",
     "sorvane_version": "...", "state_version": 3,
     "fields": {...}, "warnings": [{"code": ..., "text": ...}, ...]}

``fields`` holds every field of the result, each value encoded so that it reads back with its
type: JSON numbers, strings, booleans and null stand for themselves; the rest are objects with
one ``$`` key:

* ``{"$array": dtype, "shape": [...], "data": [...]}`` a numpy array, ``data`` its values in
  C order; a float that is not finite is the string "NaN", "Infinity" or "-Infinity" (a
  complex value is a pair [real, imag]);
* ``{"$float": "NaN"}`` (or "Infinity", "-Infinity") a Python float that is not finite;
* ``{"$scalar": dtype, "value": v}`` a numpy scalar;
* ``{"$tuple": [...]}`` a tuple; ``{"$dict": {...}}`` a mapping whose keys start with ``$``;
* ``{"$native": name, "state": [...]}`` a record of the compiled module (its pickled state);
* ``{"$result": {"type": ..., "fields": ..., "warnings": ...}}`` a result inside a result.

Reading never unpickles or evaluates anything: it builds arrays, numbers and strings, and the
result and record types are looked up by name among the package's own.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final

import numpy as np
import numpy.typing as npt

from ._optional import require
from ._results import Result

if TYPE_CHECKING:
    import xarray as xr

    from .batch import BatchFit

__all__ = ["FORMAT", "VERSION", "from_dict", "load", "save_json"]

FORMAT: Final = "sorvane-result"
VERSION: Final = 1

PathLike = str | os.PathLike[str]

_NONFINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}
_ARRAY_KINDS = "biufcU"
# Suffixes of the files load() reads, by format.
_NETCDF = (".nc", ".nc4", ".netcdf", ".cdf")
_ZARR = (".zarr",)


def _version() -> str:
    from . import __version__

    return __version__


def result_types() -> dict[str, type[Result]]:
    """Every result class of the package, by name (subclasses of subclasses too)."""
    # Importing the modules registers their classes as subclasses of Result.
    from . import (anisotropy, batch, decompose, fit, lifetime, recovery,  # noqa: F401
                   relaxation, spectrum)

    out: dict[str, type[Result]] = {}
    todo: list[type[Result]] = [Result]
    while todo:
        cls = todo.pop()
        for sub in cls.__subclasses__():
            if sub.__module__.startswith("sorvane.") and sub._fields:
                out[sub.__name__] = sub
            todo.append(sub)
    return out


# -- values -------------------------------------------------------------------------------------

def _float(x: float) -> float | str:
    if math.isfinite(x):
        return x
    return "NaN" if math.isnan(x) else ("Infinity" if x > 0 else "-Infinity")


def _unfloat(x: Any) -> float:
    if isinstance(x, str):
        if x not in _NONFINITE:
            raise ValueError(f"{x!r} is not a number")
        return _NONFINITE[x]
    if isinstance(x, bool) or not isinstance(x, (int, float)):
        raise ValueError(f"{x!r} is not a number")
    return float(x)


def _encode_array(a: np.ndarray[Any, Any]) -> dict[str, Any]:
    kind = a.dtype.kind
    if kind not in _ARRAY_KINDS:
        raise TypeError(f"cannot save an array of dtype {a.dtype}")
    flat = a.reshape(-1)
    data: list[Any]
    if kind == "f":
        data = [_float(x) for x in flat.astype(np.float64).tolist()]
    elif kind == "c":
        data = [[_float(z.real), _float(z.imag)] for z in flat.astype(np.complex128).tolist()]
    else:
        data = flat.tolist()
    # The byte order is the machine's business, not the file's.
    return {"$array": a.dtype.str.lstrip("=<>|"), "shape": list(a.shape), "data": data}


def _decode_array(obj: Mapping[str, Any]) -> np.ndarray[Any, Any]:
    dtype = np.dtype(str(obj["$array"]))
    if dtype.kind not in _ARRAY_KINDS:
        raise ValueError(f"arrays of dtype {dtype} are not read")
    shape = tuple(int(n) for n in obj["shape"])
    data = obj["data"]
    if not isinstance(data, list) or len(data) != math.prod(shape):
        raise ValueError(f"an array of shape {shape} needs {math.prod(shape)} values")
    if dtype.kind == "f":
        values: Any = [_unfloat(x) for x in data]
    elif dtype.kind == "c":
        values = [complex(_unfloat(re), _unfloat(im)) for re, im in data]
    else:
        values = data
    return np.array(values, dtype=dtype).reshape(shape)


def encode(value: Any) -> Any:
    """``value`` as strict-JSON types, tagged so that :func:`decode` gives it back."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else {"$float": _float(value)}
    if isinstance(value, np.ndarray):
        return _encode_array(value)
    if isinstance(value, np.generic):
        arr = _encode_array(np.asarray(value))
        return {"$scalar": arr["$array"], "value": arr["data"][0]}
    if isinstance(value, tuple):
        return {"$tuple": [encode(v) for v in value]}
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, Mapping):
        if not all(isinstance(k, str) for k in value):
            raise TypeError("cannot save a mapping with keys that are not strings")
        out = {k: encode(v) for k, v in value.items()}
        return {"$dict": out} if any(k.startswith("$") for k in out) else out
    if isinstance(value, Result):
        return {"$result": _body(value)}
    if type(value).__module__ == "_sorvane" and hasattr(value, "__reduce__"):
        state = value.__reduce__()[2]
        return {"$native": type(value).__name__, "state": encode(list(state))}
    raise TypeError(f"cannot save a value of type {type(value).__name__}")


def decode(obj: Any) -> Any:
    """The value that :func:`encode` gave ``obj`` for."""
    if obj is None or isinstance(obj, (bool, str, int, float)):
        return obj
    if isinstance(obj, list):
        return [decode(v) for v in obj]
    if not isinstance(obj, dict):
        raise ValueError(f"unexpected value of type {type(obj).__name__}")
    tags = [k for k in obj if k.startswith("$")]
    if not tags:
        return {k: decode(v) for k, v in obj.items()}
    tag = tags[0]
    if tag == "$array":
        return _decode_array(obj)
    if tag == "$float":
        return _unfloat(obj["$float"])
    if tag == "$scalar":
        return _decode_array({"$array": obj["$scalar"], "shape": [], "data": [obj["value"]]})[()]
    if tag == "$tuple":
        return tuple(decode(v) for v in obj["$tuple"])
    if tag == "$dict":
        return {k: decode(v) for k, v in obj["$dict"].items()}
    if tag == "$result":
        return _build(obj["$result"])
    if tag == "$native":
        return _native_record(str(obj["$native"]), decode(obj["state"]))
    raise ValueError(f"unknown tag {tag!r}")


def _native_record(name: str, state: Any) -> Any:
    import _sorvane

    cls: Any = getattr(_sorvane, name, None)
    if not isinstance(cls, type) or name.startswith("_"):
        raise ValueError(f"unknown record type {name!r}")
    factory: Any = cls
    try:
        record = factory.__new__(factory)
        record.__setstate__(tuple(state))
    except Exception as exc:  # the compiled types raise their own kinds for a bad state
        raise ValueError(f"cannot rebuild a {name} record: {exc}") from exc
    return record


# -- documents ----------------------------------------------------------------------------------

def _body(result: Result) -> dict[str, Any]:
    from .batch import BatchFit

    if isinstance(result, BatchFit):
        result = result._values()    # a lazy batch is saved computed
    fields = {n: encode(getattr(result, n)) for n in ("success", "message", *result._fields)}
    return {"type": type(result).__name__, "state_version": result._state_version,
            "fields": fields,
            "warnings": [{"code": w.code, "text": w.text} for w in result.warnings]}


def to_document(result: Result) -> dict[str, Any]:
    """The file's content for ``result``: plain, strict-JSON types with the format header."""
    return {"format": FORMAT, "version": VERSION, "sorvane_version": _version(),
            **_body(result)}


def _build(body: Mapping[str, Any], expected: type[Result] | None = None) -> Result:
    name = body.get("type")
    types = result_types()
    if not isinstance(name, str) or name not in types:
        raise ValueError(f"unknown result type {name!r} (known: {', '.join(sorted(types))})")
    cls = types[name]
    if expected is not None and not issubclass(cls, expected):
        raise ValueError(f"holds a {name}, not a {expected.__name__}")
    fields = body["fields"]
    if not isinstance(fields, dict):
        raise ValueError("'fields' is not an object")
    values = {k: decode(v) for k, v in fields.items()}
    warned = [(str(w["code"]), str(w["text"])) for w in body.get("warnings", [])]
    state_version = body.get("state_version", cls._state_version)
    result = cls.__new__(cls)
    # Files of older field layouts go through the same upgrades as old pickles.
    result.__setstate__({"version": state_version, "fields": {**values, "warnings": warned}})
    missing = [n for n in ("success", "message", *cls._fields) if not hasattr(result, n)]
    if missing:
        raise ValueError(f"{name} lacks the fields {', '.join(missing)}")
    return result


def from_dict(d: Mapping[str, Any], expected: type[Result] | None = None) -> Result:
    """The result a saved document describes (``result.to_dict(exact=True)``, or a JSON file's
    content); ValueError for another format, a newer version or an unknown type."""
    if not isinstance(d, Mapping):
        raise ValueError(f"a result document is a mapping, got {type(d).__name__}")
    if d.get("format") != FORMAT:
        if "format" not in d and "type" in d:
            try:
                return _from_plain(d, expected)
            except (KeyError, TypeError, IndexError, AttributeError) as exc:
                raise ValueError(f"damaged result dict: {type(exc).__name__}: {exc}") from exc
        raise ValueError(f"not a sorvane result (format {d.get('format')!r})")
    version = d.get("version")
    if not isinstance(version, int) or isinstance(version, bool) or version < 1:
        raise ValueError(f"invalid format version {version!r}")
    if version > VERSION:
        raise ValueError(f"format version {version} is newer than this sorvane reads "
                         f"({VERSION}); upgrade sorvane")
    try:
        return _build(d, expected)
    except (KeyError, TypeError, IndexError, AttributeError) as exc:
        raise ValueError(f"damaged result document: {type(exc).__name__}: {exc}") from exc


def _from_plain(d: Mapping[str, Any], expected: type[Result] | None) -> Result:
    """A result from plain ``to_dict()``: values take the types the class declares (so an
    empty array comes back one-dimensional; the exact form keeps its shape)."""
    import typing

    name = d["type"]
    types = result_types()
    if not isinstance(name, str) or name not in types:
        raise ValueError(f"unknown result type {name!r} (known: {', '.join(sorted(types))})")
    cls = types[name]
    if expected is not None and not issubclass(cls, expected):
        raise ValueError(f"holds a {name}, not a {expected.__name__}")
    hints = typing.get_type_hints(cls)
    fields = {n: _coerce(d[n], hints[n]) for n in ("success", "message", *cls._fields)}
    warned = [(str(w["code"]), str(w["text"])) for w in d.get("warnings", [])]
    result = cls.__new__(cls)
    result.__setstate__({"version": cls._state_version, "fields": {**fields, "warnings": warned}})
    return result


def _coerce(value: Any, hint: Any) -> Any:
    import types
    import typing

    origin = typing.get_origin(hint)
    args = typing.get_args(hint)
    if value is None:
        return None
    if origin in (typing.Union, types.UnionType):
        return _coerce(value, next(a for a in args if a is not type(None)))
    if origin is npt.NDArray:
        return np.array(value, dtype=args[0])
    if origin is np.ndarray:
        return np.array(value, dtype=typing.get_args(args[1])[0])
    if typing.is_typeddict(hint):
        inner = typing.get_type_hints(hint)
        return {k: _coerce(v, inner[k]) if k in inner else v for k, v in value.items()}
    if origin is list:
        return [_coerce(v, args[0]) for v in value]
    if isinstance(hint, type) and hint.__module__ == "_sorvane":
        record: Any = hint()
        for key, v in value.items():
            setattr(record, key, v)
        return record
    if hint in (float, int, bool, str):
        return hint(value)
    return value


def save_json(result: Result, path: PathLike) -> None:
    text = json.dumps(to_document(result), allow_nan=False, ensure_ascii=False)
    Path(path).write_text(text + "\n", encoding="utf-8")


# -- batch maps ---------------------------------------------------------------------------------

def batch_dataset(result: BatchFit, dims: Any = None) -> xr.Dataset:
    """``result``'s Dataset for a file: its maps as variables, ``t`` on ``sample``, and its
    other fields in the attribute ``sorvane_fields`` (the JSON encoding above)."""
    from .batch import PER_COMPONENT, PER_CURVE

    r = result._values()
    ds = r.to_xarray(dims=dims)
    ds = ds.assign(t=(("sample",), np.asarray(r.t)))
    maps = {*PER_COMPONENT, *PER_CURVE, "irf_shift", "irf_shift_stderr"}
    rest = {n: encode(getattr(r, n)) for n in ("message", *r._fields) if n not in maps and n != "t"}
    body = {"type": "BatchFit", "state_version": r._state_version, "fields": rest,
            "warnings": [{"code": w.code, "text": w.text} for w in r.warnings]}
    ds.attrs.pop("shared_decay_times", None)
    ds.attrs.pop("shared_decay_times_stderr", None)
    ds.attrs.update(format=FORMAT, format_version=VERSION, sorvane_version=_version(),
                    sorvane_fields=json.dumps(body, allow_nan=False, ensure_ascii=True))
    for name in ds.data_vars:
        # Per-curve maps keep their dtypes through every backend (netCDF-3 has no bool).
        ds[name].attrs["sorvane_dtype"] = ds[name].dtype.str[1:]
    return ds


def _netcdf_engine() -> str:
    import importlib.util

    for module, engine in (("netCDF4", "netcdf4"), ("h5netcdf", "h5netcdf"), ("scipy", "scipy")):
        if importlib.util.find_spec(module) is not None:
            return engine
    raise ImportError("writing NetCDF needs netCDF4, h5netcdf or scipy: pip install 'sorvane[netcdf]'")


def save_netcdf(result: BatchFit, path: PathLike, dims: Any = None) -> None:
    require("xarray", "netcdf")
    engine = _netcdf_engine()
    ds = batch_dataset(result, dims)
    for name in ds.data_vars:
        if ds[name].dtype == bool:
            # netCDF-3 (the scipy engine) has no booleans; sorvane_dtype restores them.
            ds[name] = ds[name].astype(np.int8)
    ds.to_netcdf(path, engine=engine)  # type: ignore[call-overload]


def save_zarr(result: BatchFit, path: PathLike, dims: Any = None) -> None:
    require("xarray", "zarr")
    require("zarr", "zarr")
    batch_dataset(result, dims).to_zarr(path, mode="w", consolidated=False)


def tiff_pages(result: BatchFit) -> list[tuple[str, str | None, Any]]:
    """The maps a TIFF of ``result`` holds, as (page name, unit, 2-D float array): each
    component's decay time and fraction of the amplitude, the amplitude- and
    intensity-weighted mean decay times, χ², reduced χ² and the status. Curves without a fit
    are NaN in every map but the status."""
    r = result._values()
    if len(r.shape) != 2:
        raise ValueError(f"BatchFit.to_tiff: maps need curves on a 2-D grid, got shape {r.shape}")
    ok = np.asarray(r.success)
    unit = r.time_unit

    def shown(a: Any) -> npt.NDArray[np.float64]:
        return np.where(ok, np.asarray(a, dtype=np.float64), np.nan)

    taus = np.asarray(r.decay_times, dtype=np.float64)
    amps = np.asarray(r.amplitudes, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        fractions = amps / np.nansum(amps, axis=-1, keepdims=True)
    pages: list[tuple[str, str | None, Any]] = []
    for j in range(taus.shape[-1]):
        pages.append((f"decay_time_{j + 1}", unit, shown(taus[..., j])))
    for j in range(taus.shape[-1]):
        pages.append((f"fraction_{j + 1}", None, shown(fractions[..., j])))
    pages += [("mean_decay_time_amplitude", unit, shown(r.mean_decay_time_amplitude)),
              ("mean_decay_time_intensity", unit, shown(r.mean_decay_time_intensity)),
              ("chisqr", None, shown(r.chisqr)), ("redchi", None, shown(r.redchi)),
              ("status", None, np.asarray(r.status, dtype=np.float64))]
    return pages


def save_tiff(result: BatchFit, path: PathLike,
              extra: Mapping[str, Any] | None = None) -> None:
    """Writes :func:`tiff_pages` (then ``extra``, name to 2-D map) as float32 pages, each
    named in its PageName tag and described by JSON (name, units) in its ImageDescription."""
    tifffile = require("tifffile", "io")
    pages = tiff_pages(result)
    shape = result.shape
    for name, values in (extra or {}).items():
        arr = np.asarray(values, dtype=np.float64)
        if arr.shape != shape:
            raise ValueError(f"BatchFit.to_tiff: extra map {name!r} has shape {arr.shape}, the "
                             f"fits {shape}")
        pages.append((str(name), getattr(values, "attrs", {}).get("units"), arr))
    with tifffile.TiffWriter(path) as tw:
        for name, unit, values in pages:
            desc = json.dumps({"name": name, "units": unit or ""}, ensure_ascii=True)
            tw.write(np.ascontiguousarray(values, dtype=np.float32), photometric="minisblack",
                     description=desc, metadata=None, extratags=[(285, "s", 0, name, True)])


def _from_dataset(ds: xr.Dataset) -> Result:
    from .batch import PER_COMPONENT, PER_CURVE

    if ds.attrs.get("format") != FORMAT:
        raise ValueError(f"not a sorvane result (format {ds.attrs.get('format')!r})")
    version = int(ds.attrs.get("format_version", 0))
    if version > VERSION:
        raise ValueError(f"format version {version} is newer than this sorvane reads "
                         f"({VERSION}); upgrade sorvane")
    body = json.loads(str(ds.attrs["sorvane_fields"]))
    if body.get("type") != "BatchFit":
        raise ValueError(f"unknown result type {body.get('type')!r} in a dataset")
    lead = list(ds["status"].dims)
    fields = dict(body["fields"])
    fields["t"] = encode(np.asarray(ds["t"].values, dtype=np.float64))
    names = [*PER_COMPONENT, *PER_CURVE]
    names += [n for n in ("irf_shift", "irf_shift_stderr") if n in ds.data_vars]
    for n in ("irf_shift", "irf_shift_stderr"):
        fields.setdefault(n, None)
    for name in names:
        var = ds[name]
        order = [*lead, "component"] if name in PER_COMPONENT else lead
        arr = np.asarray(var.transpose(*order).values)
        fields[name] = encode(arr.astype(np.dtype(str(var.attrs.get("sorvane_dtype", arr.dtype.str[1:])))))
    body["fields"] = fields
    return from_dict({"format": FORMAT, "version": version, **body})


# -- load ---------------------------------------------------------------------------------------

def _kind(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix in _ZARR or (path.is_dir() and ((path / ".zattrs").exists()
                                              or (path / "zarr.json").exists())):
        return "zarr"
    if suffix in _NETCDF:
        return "netcdf"
    if suffix == ".json":
        return "json"
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith((b"CDF", b"\x89HDF")):
        return "netcdf"
    return "json"


def load(path: PathLike, expected: type[Result] | None = None) -> Result:
    """The result saved in ``path`` (``.json`` from ``to_json``; ``.nc`` or ``.zarr`` from a
    batch's ``to_netcdf``/``to_zarr``). A file that is damaged, of a newer format version or
    of an unknown type raises ValueError naming it."""
    p = Path(path)
    kind = _kind(p) if p.exists() else "json"
    try:
        if kind == "json":
            try:
                text = p.read_text(encoding="utf-8")
                doc = json.loads(text, parse_constant=_refuse_constant)
            except (UnicodeDecodeError, json.JSONDecodeError) as exc:
                raise ValueError(f"not a JSON file ({exc})") from exc
            return from_dict(doc, expected)
        xarray = require("xarray", kind)
        if kind == "zarr":
            require("zarr", "zarr")
            with xarray.open_zarr(p, mask_and_scale=False, consolidated=False) as ds:
                out = _from_dataset(ds.load())
        else:
            with xarray.open_dataset(p, engine=_netcdf_engine(), mask_and_scale=False) as ds:
                out = _from_dataset(ds.load())
        if expected is not None and not isinstance(out, expected):
            raise ValueError(f"holds a {type(out).__name__}, not a {expected.__name__}")
        return out
    except ValueError as exc:
        raise ValueError(f"sorvane.load: {os.fspath(path)}: {exc}") from exc
    except (KeyError, TypeError, IndexError, AttributeError, OSError, RuntimeError) as exc:
        if isinstance(exc, FileNotFoundError):
            raise
        raise ValueError(f"sorvane.load: {os.fspath(path)}: damaged file ({type(exc).__name__}: "
                         f"{exc})") from exc


def _refuse_constant(name: str) -> float:
    # The files are strict JSON: NaN and Infinity literals mean someone else wrote it.
    raise ValueError(f"non-standard JSON constant {name}")
