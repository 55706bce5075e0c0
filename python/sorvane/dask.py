"""Batch fits of dask arrays: lazy results computed chunk by chunk on any dask scheduler.

``sorvane.fit_exponentials_batch`` comes here when ``Y`` is a dask array (the package
registers this path with ``sorvane.batch``, which does not import this module). Chunks split
only the curve axes (the sample axis is rechunked into one chunk when it is split); each chunk
is one task that fits its curves on one thread, so that the workers of a cluster share the
machine's cores instead of each starting a thread per core. Every curve's result is the one
the in-process call gives. dask is imported only here.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import batch as _batch

__all__ = ["fit_batch_lazy"]


def fit_batch_lazy(t: Any, Y: Any, *, sigma: Any, opts: _batch.Options, irf: Any = None,
                   period: Any = None) -> _batch.BatchFit:
    """The lazy BatchFit of a dask array ``Y`` (options already checked)."""
    from ._optional import require

    da = require("dask.array", "dask")

    func = "fit_exponentials_batch"
    if irf is not None or period is not None:
        raise NotImplementedError(f"{func}: irf and period are not available for dask arrays; "
                                  "compute the array first")
    if opts.shared:
        raise NotImplementedError(
            f"{func}: shared_rates=True fits every curve together and cannot run chunk by "
            "chunk on a dask array; pass Y.compute() (a numpy array) instead")
    if Y.ndim < 1:
        raise ValueError(f"{func}: Y must have at least 1 dimension(s), got shape {Y.shape}")
    if Y.dtype.kind not in "iuf" or Y.dtype.kind == "b":
        raise TypeError(f"{func}: Y must hold real numbers, got dtype {Y.dtype}")
    if any(isinstance(s, float) and np.isnan(s) for s in Y.shape):
        raise ValueError(f"{func}: Y must have a known shape (call compute_chunk_sizes() first)")
    tv = _batch.check_times(t, int(Y.shape[-1]), func)
    last = Y.ndim - 1
    if len(Y.chunks[last]) > 1:
        Y = Y.rechunk({last: -1})
    Y = Y.astype(np.float64)
    shape = tuple(int(s) for s in Y.shape)
    width = opts.width
    nfields = _batch.packed_width(width)
    if isinstance(sigma, da.Array):
        sigma = sigma.compute()
    sig, shared = _batch.sigma_layout(sigma, shape, opts.noise == "poisson", func)
    per_curve = None
    if not shared:
        per_curve = da.from_array(sig.reshape(shape), chunks=Y.chunks)
    out_chunks = Y.chunks[:-1] + ((nfields,),)
    kwargs = {"t": tv, "shared_sigma": sig if shared else None, "opts": opts}
    arrays = (Y,) if per_curve is None else (Y, per_curve)
    packed = da.map_blocks(_batch.fit_block, *arrays, chunks=out_chunks, dtype=np.float64,
                           meta=np.empty((0,) * Y.ndim), **kwargs)
    values = _batch.unpack(packed, width)
    return _batch._build(values, shared=None, noise=opts.noise, criterion=opts.criterion,
                         has_offset=opts.offset, t=tv)
