"""Batch fits of dask arrays: lazy results computed chunk by chunk on any dask scheduler.

``sorvane.fit_exponentials_batch`` comes here when ``Y`` is a dask array (the package
registers this path with ``sorvane.batch``, which does not import this module). Chunks split
only the curve axes (the sample axis is rechunked into one chunk when it is split); each fit
task fits its curves on one thread, so that the workers of a cluster share the machine's
cores instead of each starting a thread per core. Chunks larger than a task's worth of curves
are fitted in pieces and their results put back together, so that the last tasks of a
computation leave no worker idle for long (on a distributed cluster compute() spreads them
evenly over the workers itself: see PiecesOnCluster); many small chunks are fitted in groups
of whole chunks, so that the scheduler's cost per task stays a small share of the fits.
Every curve's result is the one the in-process call gives.

A task returns its curves' results as one packed array; ``BatchFit.compute()`` fetches those
arrays alone and unpacks them on the client, so a computation holds one task per piece and
one transfer per chunk, not one of each per field.

The global fit (``shared_rates=True``) runs by map-reduce over the chunks (see
SharedRatesOverChunks): the curves are never gathered. With Poisson noise, whose weights of
every curve change between steps, it runs as one task on a worker, which gathers the array
there (never on the client), so the memory of one worker bounds it; the package's size limit
is checked before anything is computed.

dask is imported only here.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from . import _limits, _native, _warnings
from . import _validate as v
from . import batch as _batch

__all__ = ["fit_batch_lazy"]

# Values of Y (curves x samples) per fit task. A curve of 256 samples takes about 0.2 ms on
# one thread, so a task of 2**18 values (1024 such curves, 2 MiB) takes about 0.2 s: long
# beside the scheduler's millisecond or so per task, short enough that the last tasks leave
# the other workers idle for a fraction of a second only (the fit time per curve varies
# with the curve and with the machine's load, so tasks do not end together).
TASK_VALUES = 2**18
# Chunks of fewer curves than this cost the scheduler a noticeable share of their fits ...
SMALL_CHUNK_CURVES = 256
# ... which matters once there are this many of them.
SMALL_CHUNK_COUNT = 64
# The global fit over chunks: a round of its loop costs the scheduler about a millisecond per
# chunk, against some 10 µs of work per curve of 256 samples. More chunks than this ...
GLOBAL_MANY_CHUNKS = 64
# ... holding fewer values on average are merged into chunks of about this many (16 MiB).
GLOBAL_CHUNK_VALUES = 2**21
# The working memory of the global fit on one worker, in copies of Y as float64: the chunks
# and the array assembled from them, and the compiled fit's weights.
GLOBAL_COPIES = 3


def fit_batch_lazy(t: Any, Y: Any, *, sigma: Any, opts: _batch.Options, irf: Any = None,
                   period: Any = None, threads: int = 0) -> _batch.BatchFit:
    """The lazy BatchFit of a dask array ``Y`` (options already checked). ``threads`` is the
    thread count of the Poisson global fit's one task (0: the worker's automatic count); the fits
    chunk by chunk use one thread per task."""
    from ._optional import require

    da = require("dask.array", "dask")

    func = "fit_exponentials_batch"
    if irf is not None or period is not None:
        raise NotImplementedError(f"{func}: irf and period are not available for dask arrays; "
                                  "compute the array first")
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
    per_curve = _lazy_sigma(sigma, shape, opts, da, func)
    checked = per_curve is None
    sig, shared = np.zeros(0), checked
    if checked:
        if isinstance(sigma, da.Array):
            sigma = sigma.compute()   # at most one row: no more than a curve's worth
        sig, shared = _batch.sigma_layout(sigma, shape, opts.noise == "poisson", func)
        if not shared:
            per_curve = da.from_array(sig.reshape(shape), chunks=Y.chunks)
    if opts.shared:
        return _global_lazy(da, tv, Y, per_curve, sig if shared else None, opts, threads,
                            checked, func)

    small = _warn_small_chunks(Y)
    pieces = _merged_chunks(Y.chunks, shape[-1]) if small else _piece_chunks(Y.chunks, shape[-1])
    Yp = Y if pieces == Y.chunks else Y.rechunk(pieces)
    arrays = (Yp,) if per_curve is None else (Yp, per_curve.rechunk(pieces))
    packed = da.map_blocks(_batch.fit_block if checked else _fit_checked, *arrays,
                           chunks=pieces[:-1] + ((nfields,),),
                           dtype=np.float64, meta=np.empty((0,) * Y.ndim),
                           t=tv, shared_sigma=sig if shared else None, opts=opts)
    if pieces != Y.chunks:
        # The results in the chunks of Y: a few concatenations of small arrays.
        packed = packed.rechunk(Y.chunks[:-1] + ((nfields,),))
    result = _batch._build(_batch.unpack(packed, width), shared=None, noise=opts.noise,
                           criterion=opts.criterion, has_offset=opts.offset, t=tv)
    result._packed = packed
    if pieces != Y.chunks and not small:
        result._global = PiecesOnCluster(packed, Y, per_curve, pieces, tv,
                                         sig if shared else None, opts, checked)
    return result


class PiecesOnCluster:
    """The pieces of large chunks spread evenly over a distributed cluster's workers. Dask
    runs a piece where its chunk is, and does not move it when the chunks sit unevenly on the
    workers (three chunks on two workers leave one with two thirds of the fits): its task
    carries the whole chunk. Here each worker gets an even share of the pieces, those of the
    chunks it holds first; a chunk crosses to another worker once. Other schedulers compute
    the graph."""

    def __init__(self, packed: Any, Y: Any, per_curve: Any, pieces: Any, t: Any,
                 shared_sigma: Any, opts: _batch.Options, checked: bool) -> None:
        self.packed, self.Y, self.sigma, self.pieces = packed, Y, per_curve, pieces
        self.common = {"t": t, "shared_sigma": shared_sigma, "opts": opts}
        self.checked = checked

    def compute_over_chunks(self, **kwargs: Any) -> tuple[Any, None]:
        from ._optional import require

        dask = require("dask", "dask")
        client = _distributed_client(dask, kwargs, self.Y)
        if client is None:
            return dask.compute(self.packed, **kwargs)[0], None
        distributed = require("distributed", "dask")
        arrays = client.persist([self.Y] if self.sigma is None else [self.Y, self.sigma])
        blocks = []
        for arr in arrays:
            held = {f.key: f for f in distributed.futures_of(arr)}
            blocks.append([held[key] for key in _flat_keys(arr.__dask_keys__())])
        distributed.wait(blocks[0])
        who = client.who_has(blocks[0])
        workers = sorted(client.scheduler_info()["workers"])
        # The pieces: row ranges of each chunk's curves (in C order).
        grid = [range(len(c)) for c in self.Y.chunks[:-1]]
        rows = [math.prod(self.Y.chunks[a][i] for a, i in enumerate(idx))
                for idx in np.ndindex(*[len(g) for g in grid])]
        step = max(1, TASK_VALUES // max(int(self.Y.shape[-1]), 1))
        tasks = [(b, lo, min(lo + step, n)) for b, n in enumerate(rows)
                 for lo in range(0, n, step)]
        share = -(-len(tasks) // max(len(workers), 1))
        load = dict.fromkeys(workers, 0)
        placed: list[Any] = [None] * len(tasks)
        for i, (b, _, _) in enumerate(tasks):   # the holders' own pieces first
            w = next(iter(who.get(blocks[0][b].key, ())), None)
            if w in load and load[w] < share:
                placed[i], load[w] = w, load[w] + 1
        for i in range(len(tasks)):
            if placed[i] is None and load:
                w = min(load, key=lambda x: load[x])
                placed[i], load[w] = w, load[w] + 1
        func = _fit_rows if self.checked else _fit_rows_checked
        futures = [client.submit(func, blocks[0][b], None if len(blocks) == 1 else blocks[1][b],
                                 lo, hi, **self.common, workers=None if w is None else [w],
                                 allow_other_workers=True, pure=False)
                   for (b, lo, hi), w in zip(tasks, placed)]
        results = client.gather(futures)
        nfields = _batch.packed_width(self.common["opts"].width)
        out = np.empty(tuple(int(x) for x in self.Y.shape[:-1]) + (nfields,))
        starts = [np.concatenate([[0], np.cumsum(c)]) for c in self.Y.chunks[:-1]]
        parts: dict[int, list[Any]] = {}
        for (b, _, _), r in zip(tasks, results):
            parts.setdefault(b, []).append(r)
        for b, idx in enumerate(np.ndindex(*[len(g) for g in grid])):
            where = tuple(slice(int(s[i]), int(s[i + 1])) for s, i in zip(starts, idx))
            block = np.concatenate(parts[b]) if b in parts else np.zeros((0, nfields))
            out[where] = block.reshape(out[where].shape)
        return out, None


def _fit_rows(y: Any, sigma: Any, lo: int, hi: int, **kwargs: Any) -> Any:
    """fit_block of rows lo:hi of a chunk's curves (in C order)."""
    n = y.shape[-1]
    part = np.asarray(y).reshape(-1, n)[lo:hi]
    sig = None if sigma is None else np.asarray(sigma).reshape(-1, n)[lo:hi]
    return _batch.fit_block(part, sig, **kwargs)


def _fit_rows_checked(y: Any, sigma: Any, lo: int, hi: int, **kwargs: Any) -> Any:
    _check_sigma(sigma)
    return _fit_rows(y, sigma, lo, hi, **kwargs)


def _lazy_sigma(sigma: Any, shape: tuple[int, ...], opts: _batch.Options, da: Any,
                func: str) -> Any:
    """A dask σ with values per curve, broadcast to ``shape`` and left lazy (its values are
    checked in the tasks); None for any other σ."""
    if not isinstance(sigma, da.Array) or all(d == 1 for d in sigma.shape[:-1]):
        return None
    if opts.noise == "poisson":
        raise ValueError(f"{func}: sigma cannot be given with noise='poisson' "
                         "(the counts set their own variance)")
    if sigma.dtype.kind not in "iuf" or sigma.dtype.kind == "b":
        raise TypeError(f"{func}: sigma must hold real numbers, got dtype {sigma.dtype}")
    try:
        full: tuple[int, ...] | None = np.broadcast_shapes(sigma.shape, shape)
    except ValueError:
        full = None
    if full != shape:
        raise ValueError(f"{func}: sigma of shape {sigma.shape} does not broadcast against "
                         f"Y of shape {shape}")
    return da.broadcast_to(sigma, shape).astype(np.float64)


def _check_sigma(sigma: Any) -> None:
    """A chunk of a lazy σ, checked as the in-process call checks σ."""
    func = "fit_exponentials_batch"
    v.check_positive(v.as_real_array(sigma, "sigma", func), "sigma", func)


def _fit_checked(block: Any, sigma: Any, **kwargs: Any) -> Any:
    """fit_block of a chunk with its own lazy σ."""
    _check_sigma(sigma)
    return _batch.fit_block(block, sigma, **kwargs)


def _piece_chunks(chunks: tuple[tuple[int, ...], ...], samples: int) -> tuple[tuple[int, ...], ...]:
    """The chunks of ``chunks`` split along the curve axes into pieces of at most a task's
    worth of values (outer axes first), each piece within one chunk."""
    most = max(1, TASK_VALUES // max(samples, 1))
    lead = chunks[:-1]
    if any(0 in c for c in lead):
        return chunks
    out: list[tuple[int, ...]] = []
    for axis, sizes in enumerate(lead):
        inner = math.prod(max(c) for c in lead[axis + 1:])
        if inner > most:
            # Even one row of the inner axes is too large: split this axis to single rows.
            out.append((1,) * sum(sizes))
            continue
        step = max(1, most // inner)
        out.append(tuple(part for size in sizes for part in _split(size, step)))
        out.extend(lead[axis + 1:])
        break
    return (*out, chunks[-1])


def _split(size: int, step: int) -> tuple[int, ...]:
    """``size`` in the fewest parts of at most ``step``, as even as can be."""
    parts = -(-size // step)
    base, extra = divmod(size, parts)
    return (base + 1,) * extra + (base,) * (parts - extra)


def _merged_chunks(chunks: tuple[tuple[int, ...], ...],
                   samples: int) -> tuple[tuple[int, ...], ...]:
    """Small chunks grouped, neighbours along the curve axes (innermost first), into pieces
    of at most a task's worth of values: whole chunks of ``chunks`` each."""
    most = max(1, TASK_VALUES // max(samples, 1))
    lead = list(chunks[:-1])
    for axis in reversed(range(len(lead))):
        inner = math.prod(max(c, default=1) for c in lead[axis + 1:])
        per = max(1, most // max(inner, 1))
        groups: list[int] = []
        for size in lead[axis]:
            if groups and groups[-1] + size <= per:
                groups[-1] += size
            else:
                groups.append(size)
        whole = len(groups) == 1
        lead[axis] = tuple(groups)
        if not whole:
            break   # the outer axes' rows no longer fit in one piece
    return (*lead, chunks[-1])


def _warn_small_chunks(Y: Any) -> bool:
    """Warns when Y comes in many small chunks (they are then fitted in groups); whether it
    does."""
    nchunks = math.prod(len(c) for c in Y.chunks[:-1])
    curves = math.prod(Y.shape[:-1])
    if nchunks >= SMALL_CHUNK_COUNT and curves < SMALL_CHUNK_CURVES * nchunks:
        _warnings.emit([_warnings.Warning(
            "small-chunks",
            f"the {nchunks} chunks of Y hold {curves / nchunks:.3g} curves each on average: "
            f"they are fitted in groups of neighbouring chunks, which moves them between "
            f"workers; rechunk Y to at least {SMALL_CHUNK_CURVES} curves per chunk (results "
            f"do not depend on it)")],
            stacklevel=4)
        return True
    return False


def _global_lazy(da: Any, tv: Any, Y: Any, per_curve: Any, shared_sigma: Any,
                 opts: _batch.Options, threads: int, checked: bool,
                 func: str) -> _batch.BatchFit:
    """The global fit of a dask array: by map-reduce over its chunks (Gaussian noise), or as
    one task on a worker (Poisson noise, whose weights change with every curve's fit)."""
    if opts.noise == "poisson":
        return _global_one_task(da, tv, Y, per_curve, shared_sigma, opts, threads, checked, func)
    from ._optional import require

    dask = require("dask", "dask")
    plan = SharedRatesOverChunks(tv, Y, per_curve, shared_sigma, opts, checked)
    # Fields computed on their own run the loop in a task; BatchFit.compute() runs it on the
    # client (compute_over_chunks), each evaluation one round of tasks over the chunks.
    fit = dask.delayed(_fit_in_task, pure=False, nout=2)(_Held(plan))
    k = opts.k if opts.k > 0 else math.nan
    packed = plan.packed(fit[0])
    result = _batch._build(_batch.unpack(packed, opts.width), shared=None,
                           noise=opts.noise, criterion=opts.criterion, has_offset=opts.offset,
                           t=tv)
    object.__setattr__(result, "shared_decay_times",
                       da.from_delayed(fit[1]["decay_times"], shape=(k,), dtype=np.float64))
    object.__setattr__(result, "shared_decay_times_stderr",
                       da.from_delayed(fit[1]["decay_times_stderr"], shape=(k,),
                                       dtype=np.float64))
    result._packed = packed
    result._global = plan
    return result


class _Held:
    """A plan passed to a task whole: dask does not look inside it for collections."""

    def __init__(self, plan: SharedRatesOverChunks) -> None:
        self.plan = plan


def _fit_in_task(held: _Held) -> tuple[Any, _batch.GlobalFit | None]:
    """The loop of the global fit inside a task: its rounds over the chunks go to the cluster
    through the worker's client, or run here under the local schedulers."""
    try:
        from distributed import get_worker, worker_client

        get_worker()
    except (ImportError, ValueError):
        return held.plan.fit(scheduler="sync")
    with worker_client() as client:
        return held.plan.fit(scheduler=client)


class SharedRatesOverChunks:
    """The global fit of a dask array by map-reduce. Each evaluation of the compiled loop
    sends the log-rates to one task per chunk, which returns the chunk's K × K factor,
    projected residual and cost; the loop combines them in the chunks' order, so the result
    does not depend on the scheduler, and equals the in-memory fit's up to rounding. The
    curves stay where the chunks are: the array is persisted once (on the workers of a
    cluster) and only the starts' sample of at most 256 curves reaches the client. The
    curve axes are flattened, so that the chunks hold runs of curves in the in-memory order
    (the starts come from the same curves)."""

    def __init__(self, t: Any, Y: Any, per_curve: Any, shared_sigma: Any,
                 opts: _batch.Options, checked: bool) -> None:
        self.t = t
        self.lead = tuple(int(s) for s in Y.shape[:-1])
        self.chunks = Y.chunks[:-1]
        samples = int(Y.shape[-1])
        flat = Y.reshape(-1, samples) if Y.ndim != 2 else Y
        rows = flat.chunks[0]
        target = max(1, GLOBAL_CHUNK_VALUES // max(samples, 1))
        if len(rows) > GLOBAL_MANY_CHUNKS and sum(rows) < target * len(rows):
            flat = flat.rechunk({0: target})
        self.Y = flat
        self.sigma = None if per_curve is None else \
            per_curve.reshape(-1, samples).rechunk(flat.chunks)
        self.shared_sigma = np.zeros(0) if shared_sigma is None else shared_sigma
        self.opts = opts
        self.checked = checked

    def packed(self, fit: Any) -> Any:
        """The per-curve results (lazy) from the chosen fit (a value or a Delayed), in the
        chunks of Y."""
        from ._optional import require

        da = require("dask.array", "dask")
        nfields = _batch.packed_width(self.opts.width)
        arrays = (self.Y,) if self.sigma is None else (self.Y, self.sigma)
        packed = da.map_blocks(_report_block, *arrays, chunks=(self.Y.chunks[0], (nfields,)),
                               dtype=np.float64, meta=np.empty((0, 0)), t=self.t,
                               shared_sigma=self.shared_sigma, opts=self.opts, fit=fit)
        if len(self.lead) != 1:
            packed = packed.reshape(self.lead + (nfields,))
        return packed.rechunk(self.chunks + ((nfields,),))

    def fit(self, **kwargs: Any) -> tuple[Any, _batch.GlobalFit | None]:
        """Runs the loop, computing on the scheduler of ``kwargs``: (the chosen fit, its
        figures)."""
        rounds = _Rounds(self.Y, self.sigma, kwargs)
        common = {"t": self.t, "shared_sigma": self.shared_sigma, "opts": self.opts}
        first = [True]

        def counts(k: int) -> list[Any]:
            check = not self.checked and first[0]
            first[0] = False
            return rounds.run(_count_block, k=k, check=check, **common)

        def shares(log_rates: Any) -> list[Any]:
            return rounds.run(_share_block, log_rates=log_rates, **common)

        fit = _native.fit_shared_rates_chunked(self.t, self.shared_sigma,
                                               self.sigma is not None, self.opts.native(),
                                               counts, rounds.rows, shares)
        return fit, _batch._global_fit(fit.figures)

    def compute_over_chunks(self, **kwargs: Any) -> tuple[Any, _batch.GlobalFit | None]:
        """The packed per-curve results and the figures, the loop run from the client."""
        from ._optional import require

        dask = require("dask", "dask")
        fit, shared = self.fit(**kwargs)
        packed, = dask.compute(self.packed(fit), **kwargs)
        return packed, shared


class _Rounds:
    """Rounds of one task per chunk of Y (and of its σ per curve), persisted once on the
    scheduler's workers; each round gives the tasks' results in the chunks' order. On a
    distributed cluster a round maps the function over the chunks' futures: a graph per round
    would cost the client and the scheduler a tenth of a second, the map a few milliseconds."""

    def __init__(self, Y: Any, sigma: Any, kwargs: dict[str, Any]) -> None:
        from ._optional import require

        self.dask = require("dask", "dask")
        self.kwargs = kwargs
        self.client = _distributed_client(self.dask, kwargs, Y)
        arrays = [Y] if sigma is None else [Y, sigma]
        if self.client is not None:
            distributed = require("distributed", "dask")
            arrays = self.client.persist(arrays)
            self.blocks = []
            for arr in arrays:
                held = {f.key: f for f in distributed.futures_of(arr)}
                self.blocks.append([held[key] for key in _flat_keys(arr.__dask_keys__())])
            # One task per worker and round, on the chunks it holds: under load every task
            # costs a round trip to the scheduler. (Where a chunk's share is computed does
            # not change it.)
            distributed.wait(self.blocks[0])
            who = self.client.who_has(self.blocks[0])
            groups: dict[Any, list[int]] = {}
            for i, f in enumerate(self.blocks[0]):
                groups.setdefault(next(iter(who.get(f.key, ())), None), []).append(i)
            self.groups = list(groups.items())
        else:
            arrays = list(self.dask.persist(*arrays, **kwargs))
            self.blocks = [arr.to_delayed().ravel().tolist() for arr in arrays]
        if sigma is None:
            self.blocks.append([None] * len(self.blocks[0]))
        self.Y, self.sigma = arrays[0], (arrays[1] if sigma is not None else None)

    def run(self, func: Any, **kw: Any) -> list[Any]:
        if self.client is not None:
            futures = [self.client.submit(_run_group, func, [[b[i] for i in idx]
                                                             for b in self.blocks], kw,
                                          workers=None if w is None else [w],
                                          allow_other_workers=True, pure=False)
                       for w, idx in self.groups]
            out: list[Any] = [None] * len(self.blocks[0])
            for (_, idx), got in zip(self.groups, self.client.gather(futures)):
                for i, value in zip(idx, got):
                    out[i] = value
            return out
        task = self.dask.delayed(func, pure=False)
        return list(self.dask.compute(*(task(*b, **kw) for b in zip(*self.blocks)),
                                      **self.kwargs))

    def rows(self, indices: Any) -> tuple[Any, Any]:
        """The curves at these indices, with their σ rows (none when σ is shared)."""
        kwargs = {"scheduler": self.client} if self.client is not None else self.kwargs
        y, sigma = self.dask.compute(self.Y[indices],
                                     None if self.sigma is None else self.sigma[indices],
                                     **kwargs)
        return (np.ascontiguousarray(y, dtype=np.float64),
                np.zeros(0) if sigma is None else np.ascontiguousarray(sigma, dtype=np.float64))


def _run_group(func: Any, blocks: list[list[Any]], kw: dict[str, Any]) -> list[Any]:
    """``func`` of each chunk of a group, in order."""
    return [func(*b, **kw) for b in zip(*blocks)]


def _distributed_client(dask: Any, kwargs: dict[str, Any], Y: Any) -> Any:
    """The distributed Client that computes Y with these compute() arguments, or None."""
    try:
        from distributed import Client
    except ImportError:
        return None
    chosen = kwargs.get("scheduler")
    if isinstance(chosen, Client):
        return chosen
    if chosen is not None or kwargs.get("get") is not None:
        return None
    get = dask.base.get_scheduler(collections=[Y])
    owner = getattr(get, "__self__", None)
    return owner if isinstance(owner, Client) else None


def _flat_keys(keys: Any) -> list[Any]:
    """The keys of an array's blocks in C order."""
    if isinstance(keys, list):
        return [k for part in keys for k in _flat_keys(part)]
    return [keys]


def _native_sigma(sigma: Any, shared_sigma: Any) -> Any:
    return shared_sigma if sigma is None else np.ascontiguousarray(sigma, dtype=np.float64)


def _count_block(y: Any, sigma: Any, *, t: Any, shared_sigma: Any, opts: _batch.Options,
                 k: int, check: bool) -> Any:
    """Which curves of a chunk take part in a K-term fit (its lazy σ checked first)."""
    if check and sigma is not None:
        _check_sigma(sigma)
    return _native.shared_rate_count(t, y, _native_sigma(sigma, shared_sigma), opts.native(), k)


def _share_block(y: Any, sigma: Any, *, t: Any, shared_sigma: Any, opts: _batch.Options,
                 log_rates: Any) -> Any:
    """A chunk's share of the global fit at the log-rates."""
    return _native.shared_rate_share(t, y, _native_sigma(sigma, shared_sigma), opts.native(),
                                     log_rates)


def _report_block(y: Any, sigma: Any = None, *, t: Any, shared_sigma: Any,
                  opts: _batch.Options, fit: Any) -> Any:
    """Packed per-curve results of a chunk from the chosen global fit."""
    raw = _native.shared_rate_report(t, np.ascontiguousarray(y, dtype=np.float64),
                                     _native_sigma(sigma, shared_sigma), opts.native(), fit,
                                     opts.width)
    return _batch.pack(raw)


def _global_one_task(da: Any, tv: Any, Y: Any, per_curve: Any, shared_sigma: Any,
                     opts: _batch.Options, threads: int, checked: bool,
                     func: str) -> _batch.BatchFit:
    """The global fit of a dask array: one task on a worker fits the whole array."""
    from ._optional import require

    dask = require("dask", "dask")
    shape = tuple(int(s) for s in Y.shape)
    curves = math.prod(shape[:-1])
    width = opts.width
    nfields = _batch.packed_width(width)
    copies = GLOBAL_COPIES + (2 if per_curve is not None else 0)
    _limits.check_bytes(func, f"the global fit of a dask array of shape {shape} (in one task "
                              f"on one worker)", 8 * (copies * math.prod(shape) + nfields * curves))
    whole = Y.rechunk(shape)
    blocks = [whole.to_delayed().reshape(-1)[0]]
    if per_curve is not None:
        blocks.append(per_curve.rechunk(shape).to_delayed().reshape(-1)[0])
    task = dask.delayed(_global_task, pure=True)(*blocks, t=tv, shared_sigma=shared_sigma,
                                                 opts=opts, threads=threads,
                                                 checked=checked)
    packed = da.from_delayed(task[0], shape=shape[:-1] + (nfields,), dtype=np.float64)
    packed = packed.rechunk(Y.chunks[:-1] + ((nfields,),))
    k = opts.k if opts.k > 0 else math.nan
    result = _batch._build(_batch.unpack(packed, width), shared=None, noise=opts.noise,
                           criterion=opts.criterion, has_offset=opts.offset, t=tv)
    object.__setattr__(result, "shared_decay_times",
                       da.from_delayed(task[1]["decay_times"], shape=(k,), dtype=np.float64))
    object.__setattr__(result, "shared_decay_times_stderr",
                       da.from_delayed(task[1]["decay_times_stderr"], shape=(k,),
                                       dtype=np.float64))
    result._packed = packed
    result._global = task[1]
    return result


def _global_task(block: Any, sigma: Any = None, *, t: Any, shared_sigma: Any,
                 opts: _batch.Options, threads: int,
                 checked: bool) -> tuple[Any, _batch.GlobalFit | None]:
    """The global fit of the whole array on the worker's threads: (packed results, figures)."""
    if not checked:
        _check_sigma(sigma)
    lead = block.shape[:-1]
    flat = np.ascontiguousarray(block, dtype=np.float64).reshape(-1, block.shape[-1])
    if sigma is None:
        sig = shared_sigma if shared_sigma is not None else np.zeros(0)
    else:
        sig = np.ascontiguousarray(sigma, dtype=np.float64).reshape(-1)
    raw = _batch.native_fit(t, flat, sig, opts, threads, None)
    packed = _batch.pack(raw)
    return packed.reshape(lead + packed.shape[-1:]), _batch._global_fit(raw)
