"""Makes docs/figures/lifetime.png, the lifetime figure of the user guide.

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

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy import special  # noqa: E402

import sorvane  # noqa: E402

PERIOD = 12.5  # ns: an 80 MHz laser
BINS = 256
WIDTH = PERIOD / BINS
FWHM = 0.25
SD = FWHM / (2.0 * math.sqrt(2.0 * math.log(2.0)))
CENTRE = 1.5  # where the instrument really responds
SHIFT = 0.04  # the recorded IRF sits this much earlier
TAUS = (0.5, 2.5)


def gaussian_decay(x: np.ndarray, tau: float) -> np.ndarray:
    """(Gaussian of unit area at 0, s.d. SD) ⊛ e^(−t/τ) at x, in the form that cannot overflow."""
    b = (SD / tau - x / SD) / math.sqrt(2.0)
    with np.errstate(over="ignore", invalid="ignore"):
        rise = 0.5 * np.exp(-x * x / (2 * SD * SD)) * special.erfcx(np.maximum(b, 0.0))
        tail = 0.5 * np.exp(np.minimum(SD * SD / (2 * tau * tau) - x / tau, 0.0))
        tail = tail * special.erfc(np.minimum(b, 0.0))
    return np.asarray(np.where(b > 0, rise, tail))


def pulse_train(amps: tuple[float, ...]) -> np.ndarray:
    """Mean counts per bin of Σ A_k·(Gaussian IRF ⊛ e^(−t/τ_k)) under a pulse every PERIOD.

    Made apart from the package, from the closed-form convolution summed over the pulses and
    averaged over each bin by Gauss–Legendre quadrature (5 nodes on 4 pieces of a bin).
    """
    nodes, weights = np.polynomial.legendre.leggauss(5)
    h = WIDTH / 4
    starts = (np.arange(BINS)[:, None] * WIDTH + np.arange(4)[None, :] * h).reshape(-1)
    x = starts[:, None] + 0.5 * h * (nodes[None, :] + 1.0)
    values = np.zeros_like(x)
    for a, tau in zip(amps, TAUS):
        for m in range(int(40 * tau / PERIOD) + 2):
            values += a * gaussian_decay(x - CENTRE + m * PERIOD, tau)
    return np.asarray((values @ (0.5 * weights)).reshape(BINS, 4).mean(axis=1))


def main(out_dir: Path) -> Path:
    # A two-exponential histogram (0.5 and 2.5 ns, 60:40, 10^4 counts at the peak, 10
    # background counts a bin) fitted through an IRF recorded 40 ps early; on the right the
    # phasors of a small image whose pixels mix the same two decays in random proportions.
    rng = np.random.default_rng(1)
    t = (np.arange(BINS) + 0.5) * WIDTH
    edges = np.arange(BINS + 1) * WIDTH
    # The recorded IRF is a histogram too: the Gaussian's share of each bin.
    irf = np.diff(special.erf((edges - (CENTRE - SHIFT)) / (SD * math.sqrt(2.0))))
    mean = pulse_train((0.6, 0.4))
    counts = rng.poisson(1e4 * mean / mean.max() + 10.0).astype(float)
    fit = sorvane.fit_exponentials(t, counts, irf=irf, period=PERIOD, noise="poisson",
                                   offset=True)

    fig = plt.figure(figsize=(11.5, 5.2))
    grid = fig.add_gridspec(2, 2, width_ratios=[1.3, 1], height_ratios=[3, 1], hspace=0.08,
                            wspace=0.22)
    ax = fig.add_subplot(grid[0, 0])
    fit.plot(ax=ax)
    ax.set_ylim(20, 2.5e4)
    ax.set_xlabel("")
    ax.tick_params(labelbottom=False)
    ax.set_title(f"τ = {fit.decay_times[0]:.3f} ± {fit.decay_times_stderr[0]:.3f} and "
                 f"{fit.decay_times[1]:.3f} ± {fit.decay_times_stderr[1]:.3f} ns (true 0.5, 2.5)\n"
                 f"IRF shift {1e3 * fit.irf_shift:.1f} ± {1e3 * fit.irf_shift_stderr:.1f} ps "
                 f"(true {1e3 * SHIFT:.0f})", fontsize="medium")
    rax = fig.add_subplot(grid[1, 0], sharex=ax)
    model = counts - fit.residuals
    rax.axhline(0.0, color="0.3", lw=0.8)
    rax.plot(t, fit.residuals / np.sqrt(np.maximum(model, 1.0)), ".", ms=3, color="C0")
    rax.set_ylabel("residual / √model")
    rax.set_xlabel("t (ns)")

    # Phasors calibrated by the IRF: single decays lie on the semicircle, mixtures of two on
    # the chord between theirs.
    pax = fig.add_subplot(grid[:, 1])
    share = rng.uniform(0.0, 1.0, 300)[:, None]
    short, long_ = pulse_train((1.0, 0.0)), pulse_train((0.0, 1.0))
    pixels = rng.poisson(500 * (share * short / short.max() + (1 - share) * long_ / long_.max()))
    g, s = sorvane.phasor(t, pixels.astype(float), irf=irf)
    arc = np.linspace(0.0, np.pi, 200)
    pax.plot(0.5 + 0.5 * np.cos(arc), 0.5 * np.sin(arc), "-", color="0.3", lw=1.0)
    pax.plot(g, s, ".", ms=3, color="C0", alpha=0.6, label="pixels of mixed 0.5 and 2.5 ns")
    omega = 2 * math.pi / PERIOD
    for tau in (0.1, 0.5, 1.0, 2.5, 5.0, 10.0):
        wt = omega * tau
        gx, sx = 1 / (1 + wt * wt), wt / (1 + wt * wt)
        angle = math.atan2(sx, gx - 0.5)
        pax.plot(gx, sx, "o", ms=4, color="C3" if tau in TAUS else "0.4")
        pax.annotate(f"{tau:g} ns", (gx, sx), textcoords="offset points",
                     xytext=(14 * math.cos(angle), 10 * math.sin(angle)), ha="center",
                     va="center", fontsize="small")
    g0, s0 = sorvane.phasor(t, counts, irf=irf)
    pax.plot(g0, s0, "*", ms=11, color="C3", label="the histogram on the left")
    pax.set_xlim(-0.12, 1.12)
    pax.set_ylim(0.0, 0.6)
    pax.set_aspect("equal")
    pax.set_xlabel("g")
    pax.set_ylabel("s")
    pax.set_title("phasors at 80 MHz, calibrated by the IRF", fontsize="medium")
    pax.legend(loc="lower center", fontsize="small")

    out = out_dir / "lifetime.png"
    fig.savefig(out, dpi=90, bbox_inches="tight", metadata={"Software": None})
    plt.close(fig)
    return out


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "figures"
    target.mkdir(parents=True, exist_ok=True)
    print(main(target))
