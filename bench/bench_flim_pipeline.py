"""Seconds from a lifetime image's PTU file to written maps and an overview PNG.

    .venv/bin/python bench/bench_flim_pipeline.py                 # 512 x 512 pixels of 256 bins
    .venv/bin/python bench/bench_flim_pipeline.py --size 128 --photons 1000

The image (written beforehand, not timed): two decay times (0.6 and 2.8 ns) whose amplitude
fractions run from 0.2 to 0.8 across the image, through a Gaussian IRF of 0.25 ns FWHM, one
12.5 ns period in 256 bins, about --photons photons a pixel on a background of 0.2 counts a
bin, Poisson counts; each bin holds the exact integral of the pulse train through the IRF
(the simulation of tests/python/_flim_data.py). The IRF is recorded with counting noise on a
floor of dark counts and saved as CSV.

Timed: ``sorvane flim image.ptu --irf irf.csv --bin 2 --threshold 100 --components 2
--out maps.nc --png overview.png``, run in this process as the command line runs it: reading
and decoding the PTU records, 2 x 2 binning, masking, the fits of every pixel through the IRF
(Poisson likelihood, IRF shift fitted, period included), the NetCDF maps and the PNG. The
stages are timed apart as well, by the same calls the command makes.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from _flim_data import FWHM, PERIOD, T0, _cdf, binned_decay  # noqa: E402

import sorvane  # noqa: E402
from sorvane import flim  # noqa: E402
from sorvane.cli import _global_shift, main  # noqa: E402
from sorvane.io import read  # noqa: E402


def write_image(root: Path, size: int, bins: int, photons: float, seed: int) -> None:
    import ptufile

    width = PERIOD / bins
    edges = np.arange(bins + 1) * width
    sd = FWHM / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    cols = np.stack([binned_decay(edges, tau, sd, PERIOD) for tau in (0.6, 2.8)])
    cols /= cols.sum(axis=1, keepdims=True)          # unit photons per column
    rng = np.random.default_rng(seed)
    counts = np.empty((size, size, bins), dtype=np.uint16)
    fraction = np.linspace(0.2, 0.8, size)
    for y in range(size):                             # row by row: bounded memory
        # Brightness varies down the image, fractions across it.
        level = photons * (0.5 + y / size)
        mean = level * (fraction[:, None] * cols[0] + (1 - fraction[:, None]) * cols[1]) + 0.2
        counts[y] = rng.poisson(mean)
    ptufile.imwrite(root / "image.ptu", counts, PERIOD * 1e-9, width * 1e-9)
    shape = np.diff(_cdf(edges - T0, sd))
    irf = rng.poisson(1e5 * shape / shape.max() + 2.0)
    t = (np.arange(bins) + 0.5) * width
    np.savetxt(root / "irf.csv", np.column_stack([t, irf]), delimiter=",",
               header="t_ns,counts", comments="", fmt=["%.6f", "%d"])


def stages(root: Path) -> dict[str, float]:
    """The command's stages timed one by one (the same calls it makes)."""
    import matplotlib

    matplotlib.use("Agg")
    out: dict[str, float] = {}
    t0 = time.perf_counter()
    image = read(root / "image.ptu")
    irf = flim.read_irf(root / "irf.csv")
    out["read"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    binned = flim.bin(image, 2)
    masked = flim.mask(binned, 100)
    Y = np.asarray(masked.values, dtype=np.float64)
    out["bin + mask"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        shift = _global_shift(masked["time"].values, Y, irf.values, image.attrs["period"],
                              "auto", 2)
    out["global shift"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):
        fit = sorvane.fit_exponentials_batch(masked["time"], Y, n_components=2, noise="poisson",
                                             offset=True, irf=irf.values, irf_shift=shift,
                                             period=image.attrs["period"])
    out["fit"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    fit.to_netcdf(root / "stage_maps.nc", dims=("y", "x"))
    out["maps"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    fig = flim.overview(masked, fit, irf=irf.values, period=image.attrs["period"], threshold=100)
    fig.savefig(root / "stage_overview.png", dpi=110)
    out["png"] = time.perf_counter() - t0
    out["pixels fitted"] = float(np.count_nonzero(fit.success))
    return out


def main_bench() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--bins", type=int, default=256)
    ap.add_argument("--photons", type=float, default=300.0, help="photons a pixel (mean)")
    ap.add_argument("--dir", help="where the image is written (default: a temporary directory)")
    ap.add_argument("--stages", action="store_true", help="time the stages apart too")
    args = ap.parse_args()
    keep = args.dir is not None
    root = Path(args.dir) if keep else Path(tempfile.mkdtemp(prefix="sorvane-flim-"))
    root.mkdir(parents=True, exist_ok=True)
    if not (root / "image.ptu").exists():
        t0 = time.perf_counter()
        write_image(root, args.size, args.bins, args.photons, seed=1)
        print(f"wrote {root / 'image.ptu'} ({os.path.getsize(root / 'image.ptu') / 2**20:.0f} "
              f"MiB) in {time.perf_counter() - t0:.1f} s (not timed)")
    load = os.getloadavg()[0]
    print(f"threads: {sorvane.available_threads()}, load average before: {load:.2f}")
    sink = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(io.StringIO()):
        code = main(["flim", str(root / "image.ptu"), "--irf", str(root / "irf.csv"), "--bin",
                     "2", "--threshold", "100", "--components", "2",
                     "--out", str(root / "maps.nc"), "--png", str(root / "overview.png")])
    total = time.perf_counter() - t0
    report = sink.getvalue()
    print(report.splitlines()[0])
    print(next(ln for ln in report.splitlines() if ln.strip().startswith("fitted ")).strip())
    print(f"sorvane flim, {args.size} x {args.size} x {args.bins} PTU, 2 x 2 binning, K = 2, "
          f"through the IRF: {total:.1f} s (exit status {code}; goal <= 60 s on two cores); "
          f"load average after: {os.getloadavg()[0]:.2f}")
    if args.stages:
        for name, value in stages(root).items():
            print(f"  {name:14s} {value:8.2f}" + ("" if name == "pixels fitted" else " s"))
    if not keep:
        shutil.rmtree(root)


if __name__ == "__main__":
    main_bench()
