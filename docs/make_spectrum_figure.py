"""Makes docs/figures/spectrum.png, the figure of the decay-time distribution guide.

A bimodal log-normal distribution of decay times (peaks 10 times apart) sampled at SNR 1000,
its distribution from decay_spectrum with GCV and with the L-curve beside the true one, and
the data with the fit.
Writes into the folder given as the one argument (the test suite passes a scratch folder, so
that it checks the script runs without touching the tree); without one it remakes the figure
under docs/figures.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402

import sorvane  # noqa: E402

PEAKS = [(1.0, 0.1, 0.2), (0.8, 1.0, 0.2)]  # area, decay time, σ of ln τ


def true_density(u: np.ndarray) -> np.ndarray:
    return np.asarray(sum(a / (math.sqrt(2 * math.pi) * s) * np.exp(-((u - math.log(t0)) ** 2) / (2 * s * s))
                          for a, t0, s in PEAKS))


def main(out_dir: Path) -> Path:
    t = np.geomspace(1e-3, 1e2, 400)
    u = np.linspace(-16.0, 16.0, 8001)
    clean = np.exp(-t[:, None] / np.exp(u)[None, :]) @ true_density(u) * (u[1] - u[0])
    y = clean + clean.max() / 1000 * np.random.default_rng(3).standard_normal(t.size)
    gcv = sorvane.decay_spectrum(t, y)
    lcurve = sorvane.decay_spectrum(t, y, regularization="lcurve")
    assert isinstance(gcv, sorvane.DecaySpectrum) and isinstance(lcurve, sorvane.DecaySpectrum)

    ax = gcv.plot()
    ax.lines[0].set_label(f"GCV, α = {gcv.alpha:.3g}")
    ax.plot(lcurve.tau, lcurve.density, "--", color="C2", lw=1.4,
            label=f"L-curve, α = {lcurve.alpha:.3g}")
    fine = np.linspace(math.log(gcv.tau[0]), math.log(gcv.tau[-1]), 2000)
    ax.plot(np.exp(fine), true_density(fine), ":", color="k", lw=1.2, label="true")
    ax.set_title("decay-time distribution, SNR 1000")
    ax.legend(loc="upper left", fontsize="small")
    out = out_dir / "spectrum.png"
    ax.figure.savefig(out, dpi=90, bbox_inches="tight", metadata={"Software": None})
    return out


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "figures"
    target.mkdir(parents=True, exist_ok=True)
    print(main(target))
