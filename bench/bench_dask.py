"""Fits per second of the batch on dask arrays against the threaded in-process batch: the same
two-exponential decays, chunked over the curves, on dask's threaded scheduler and on a
distributed LocalCluster of worker processes with one thread each.

    .venv/bin/python bench/bench_dask.py                       # 100,000 decays of 256 samples
    .venv/bin/python bench/bench_dask.py --curves 200000 --chunks 1000 5000 20000

The machine's cores may be shared, so each dask timing is paired with a threaded batch timed
just before it: ``ratio`` is the median of the paired ratios over ``--repeats``, fits/s the
best timing. On the cluster the
data are first persisted on the workers (as when they are read there from zarr or HDF5), so
the figure is that of the fits and their results; ``--from-client`` times a numpy array sent
from the client instead. The last lines time the global fit (``shared_rates=True``), by
map-reduce over the chunks on the cluster, against the in-process one on as many threads.
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import sorvane

TAUS = (0.5, 3.0)


def make_data(curves: int, samples: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 10.0, samples)
    amps = np.column_stack([rng.uniform(0.5, 1.5, curves), rng.uniform(0.25, 0.75, curves)])
    y = (amps[:, :1] * np.exp(-t / TAUS[0]) + amps[:, 1:] * np.exp(-t / TAUS[1])
         + 0.01 * rng.standard_normal((curves, samples)))
    return t, y


def best_of(repeats: int, fn: Callable[[], Any]) -> tuple[Any, float]:
    out, best = None, float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return out, best


def paired(repeats: int, base: Callable[[], Any],
           fn: Callable[[], Any]) -> tuple[Any, float, float, float]:
    """``fn`` timed right after ``base``, ``repeats`` times: (fn's last output, its best time,
    base's best time, the median of the paired ratios base/fn)."""
    out, best, best_base, ratios = None, float("inf"), float("inf"), []
    for _ in range(repeats):
        _, b = best_of(1, base)
        out, s = best_of(1, fn)
        best, best_base = min(best, s), min(best_base, b)
        ratios.append(b / s)
    return out, best, best_base, float(np.median(ratios))


def main() -> None:
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--curves", type=int, default=100_000)
    ap.add_argument("--samples", type=int, default=256)
    ap.add_argument("--chunks", type=int, nargs="+", default=[1000, 2000, 5000, 10000, 20000],
                    help="curves per chunk")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--from-client", action="store_true",
                    help="also time the cluster on a numpy array sent from the client")
    ap.add_argument("--global-curves", type=int, default=20_000)
    ap.add_argument("--seed", type=int, default=12)
    args = ap.parse_args()
    t, y = make_data(args.curves, args.samples, args.seed)
    n = args.curves
    threads = args.workers
    print(f"{n:,} decays of {args.samples} samples, two exponentials; threaded batch on "
          f"{threads} threads against dask on {threads} threads / a LocalCluster of {threads} "
          f"processes x 1 thread", flush=True)

    def threaded() -> Any:
        return sorvane.fit_exponentials_batch(t, y, n_components=2, threads=threads)

    expected = threaded()
    rows: list[tuple[str, int, float, float, float, bool]] = []

    def add(name: str, chunk: int, timed: tuple[Any, float, float, float]) -> None:
        got, seconds, base, ratio = timed
        same = got == expected
        rows.append((name, chunk, seconds, base, ratio, same))
        print(f"  {name:<34} chunk {chunk:>6,}: {n / seconds:>9,.0f} fits/s  "
              f"threaded {n / base:>9,.0f} fits/s  ratio {ratio:.2f}"
              f"{'' if same else '  RESULTS DIFFER'}", flush=True)

    def lazy_fit(Y: Any, **kw: Any) -> Any:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return sorvane.fit_exponentials_batch(t, Y, n_components=2).compute(**kw)

    for chunk in args.chunks:
        Y = da.from_array(y, chunks=(chunk, args.samples))
        add("dask, threaded scheduler", chunk, paired(
            args.repeats, threaded, lambda: lazy_fit(Y, scheduler="threads", num_workers=threads)))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = LocalCluster(n_workers=threads, threads_per_worker=1, processes=True,
                               dashboard_address=None)
    client = Client(cluster)
    try:
        for chunk in args.chunks:
            Y = da.from_array(y, chunks=(chunk, args.samples))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                Yp = client.persist(Y)
            wait(Yp)
            add("dask, cluster, data on workers", chunk,
                paired(args.repeats, threaded, lambda: lazy_fit(Yp)))
            del Yp
            if args.from_client:
                add("dask, cluster, data from client", chunk,
                    paired(args.repeats, threaded, lambda: lazy_fit(Y)))

        m = min(args.global_curves, n)
        g_expected, g_base = best_of(args.repeats, lambda: sorvane.fit_exponentials_batch(
            t, y[:m], n_components=2, shared_rates=True, threads=threads))
        Yg = da.from_array(y[:m], chunks=(max(1, m // 8), args.samples))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Yg = client.persist(Yg)
        wait(Yg)
        g, s = best_of(args.repeats, lambda: sorvane.fit_exponentials_batch(
            t, Yg, n_components=2, shared_rates=True).compute())
        diff = np.max(np.abs(g.shared_decay_times / g_expected.shared_decay_times - 1.0))
        print(f"  global fit of {m:,} curves in {len(Yg.chunks[0])} chunks: in process "
              f"{g_base:.2f} s, map-reduce on the cluster {s:.2f} s (ratio {g_base / s:.2f}; "
              f"{g.global_fit['iterations'] if g.global_fit else '?'} iterations; shared decay "
              f"times within {diff:.1e} relative)", flush=True)
    finally:
        client.close()
        cluster.close()

    print()
    print("fits/s: best of the repeats; ratio: median of the paired ratios to the threaded "
          "batch timed just before")
    print(f"{'path':<34} {'chunk':>7} {'fits/s':>10} {'threaded':>10} {'ratio':>6}")
    for name, chunk, s, base, ratio, same in rows:
        print(f"{name:<34} {chunk:>7,} {n / s:>10,.0f} {n / base:>10,.0f} {ratio:>6.2f}"
              f"{'' if same else '  differ'}")


if __name__ == "__main__":
    main()
