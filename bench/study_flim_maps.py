"""How often the maps of a simulated lifetime image hold the truth, at full size.

A 128 × 128 × 256-bin image over 12.5 ns (tests/python/_flim_data.py: two decay times, 0.6
and 2.8 ns, amplitude fractions from 0.2 to 0.8 across x, about 2,000 photons a pixel on a
background of 1 count a bin, a Gaussian IRF of 0.25 ns FWHM recorded with its own counting
noise on a floor) is written to PTU by ptufile and to TIFF by tifffile, read back by
``sorvane.io.read`` and fitted through the IRF with K = 2. Printed: the share of pixels whose
decay times lie within 3 standard errors of the truth, the median error of the fast
fraction, and the time of each step.

    .venv/bin/python bench/study_flim_maps.py [--size 128] [--bins 256]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import sorvane
import sorvane.flim
import sorvane.io

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from _flim_data import PERIOD, TAUS, binned_fraction, simulate  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=128)
    ap.add_argument("--bins", type=int, default=256)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    import ptufile
    import tifffile

    start = time.perf_counter()
    image = simulate(args.size, args.size, args.bins, PERIOD / args.bins, seed=args.seed)
    print(f"simulated {image.counts.shape} in {time.perf_counter() - start:.1f} s")
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        ptufile.imwrite(root / "image.ptu", image.counts, PERIOD * 1e-9, image.width * 1e-9)
        tifffile.imwrite(root / "image.tif", image.counts,
                         metadata={"axes": "YXH", "bin_width": image.width, "period": PERIOD})
        print("file   pixels within 3 SE (fast, slow)   median |fraction error|   read s   fit s")
        for name in ("image.ptu", "image.tif"):
            t0 = time.perf_counter()
            da = sorvane.io.read(root / name)
            t1 = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", sorvane.SorvaneWarning)
                fit = sorvane.fit_exponentials_batch(
                    da["time"], da.values.astype(np.float64), n_components=2,
                    noise="poisson", offset=True, irf=image.irf, period=da.attrs["period"])
            t2 = time.perf_counter()
            z = np.abs(fit.decay_times - np.array(TAUS)) / fit.decay_times_stderr
            hits = np.mean(np.nan_to_num(z, nan=np.inf) < 3.0, axis=(0, 1))
            frac = fit.amplitudes[..., 0] / fit.amplitudes.sum(axis=-1)
            err = np.nanmedian(np.abs(frac - binned_fraction(image.amplitudes, 1)))
            print(f"{name:9s}  {100 * hits[0]:5.1f} %, {100 * hits[1]:5.1f} %"
                  f"{'':17s}{err:.3f}{'':19s}{t1 - t0:5.2f}   {t2 - t1:5.1f}")


if __name__ == "__main__":
    main()
