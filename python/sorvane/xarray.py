"""Exponential fits of xarray data along one dimension, as a Dataset of parameter maps.

``sorvane.xarray`` is imported only when used (``import sorvane.xarray``); xarray itself only
when a function here is called.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, TypedDict, Unpack, cast

import numpy as np

from . import _validate as v
from . import batch as _batch
from ._optional import require
from ._types import ArrayLike, Auto, Criterion, Noise

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["fit_exponentials"]

_OPTIONS = ("n_components", "max_components", "sigma", "noise", "offset", "criterion",
            "shared_rates", "threads", "progress")


class BatchOptions(TypedDict, total=False):
    """The options of :func:`fit_exponentials` (those of ``fit_exponentials_batch``)."""

    n_components: int | Auto
    max_components: int
    sigma: ArrayLike | None
    noise: Noise
    offset: bool
    criterion: Criterion
    shared_rates: bool
    threads: int | None
    progress: bool


def fit_exponentials(da: xr.DataArray, dim: str = "time",
                     **options: Unpack[BatchOptions]) -> xr.Dataset:
    """Fit y(t) = Σ_k A_k·exp(−t/τ_k) [+ offset] along ``dim`` at every other position.

    The times are the coordinate of ``dim`` (its positions 0, 1, ... when it has none). The
    options are those of :func:`sorvane.fit_exponentials_batch`. Returns an
    ``xarray.Dataset`` with the per-component maps (``amplitudes``, ``decay_times``,
    ``rates`` and their ``*_stderr``) on the other dimensions plus ``component``, and the
    per-curve maps (``offset``, ``chisqr``, ``redchi``, ``success``, ``n_components``,
    ``status``, ...) on the other dimensions; their coordinates are kept.

    Dask-backed data stay lazy: the fits run through ``xarray.apply_ufunc(...,
    dask="parallelized")``, one thread per chunk, on the active dask scheduler (``progress``
    is then dask's business: use its diagnostics). ``shared_rates=True`` needs all curves:
    for dask-backed data the global fit runs over the chunks (as
    :func:`sorvane.fit_exponentials_batch` runs it on a dask array) and the Dataset is
    returned computed.
    """
    func = "sorvane.xarray.fit_exponentials"
    xarray = require("xarray", "xarray")
    if not isinstance(da, xarray.DataArray):
        raise TypeError(f"{func}: da must be an xarray.DataArray, got {type(da).__name__}")
    if not isinstance(dim, str) or dim not in da.dims:
        raise ValueError(f"{func}: dim {dim!r} is not a dimension of da (dimensions: "
                         f"{', '.join(map(str, da.dims))})")
    v.no_unknown_options(func, options, _OPTIONS, "fit_exponentials")
    others = [d for d in da.dims if d != dim]
    data = da.transpose(*others, dim)
    t = data[dim].values
    keep = {name: c for name, c in data.coords.items() if dim not in c.dims}
    if data.chunks is None:
        result = _batch.fit_exponentials_batch(t, data.values, **options)
        return result.to_xarray(dims=others, coords=keep)

    opts = _batch.Options(
        n_components=options.get("n_components", "auto"),
        max_components=options.get("max_components", 4), noise=options.get("noise", "gaussian"),
        offset=options.get("offset", False), criterion=options.get("criterion", "bic"),
        shared_rates=options.get("shared_rates", False), func=func)
    v.threads(options.get("threads"), func)
    v.bool_scalar(options.get("progress", False), "progress", func)
    if opts.shared:
        # The global fit runs as one task on a worker; the Dataset's attributes hold the
        # shared decay times, so it comes back computed.
        result = _batch.fit_exponentials_batch(t, data.data, **options).compute()
        return result.to_xarray(dims=others, coords=keep)
    tv = _batch.check_times(t, int(data.sizes[dim]), func)
    sigma = options.get("sigma")
    sig, shared = _batch.sigma_layout(sigma, tuple(int(s) for s in data.shape),
                                      opts.noise == "poisson", func)
    if not shared:
        raise ValueError(f"{func}: with dask-backed data sigma must be one value or one per "
                         f"sample along {dim!r}")
    data = data.chunk({dim: -1})
    width = opts.width
    packed = xarray.apply_ufunc(
        _batch.fit_block, data, input_core_dims=[[dim]], output_core_dims=[["_field"]],
        dask="parallelized", output_dtypes=[np.float64],
        dask_gufunc_kwargs={"output_sizes": {"_field": _batch.packed_width(width)}},
        kwargs={"t": tv, "shared_sigma": sig, "opts": opts})
    fields = _batch.unpack(packed.data, width)
    out: dict[str, Any] = {}
    for name in _batch.PER_COMPONENT:
        out[name] = ((*others, "component"), fields[name])
    for name in _batch.PER_CURVE:
        out[name] = (others, fields[name])
    ds = xarray.Dataset(out, coords=keep)
    ds = ds.assign_coords(component=np.arange(1, width + 1))
    ds.attrs.update(noise=opts.noise, criterion=opts.criterion, offset=int(opts.offset))
    return cast("xr.Dataset", ds)
