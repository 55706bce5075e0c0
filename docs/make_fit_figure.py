"""Makes docs/figures/fit.png, the exponential-fit figure of the user guide.

Writes into the folder given as the one argument (the test suite passes a scratch folder, so
that it checks the script runs without touching the tree); without one it remakes the figure
under docs/figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import sorvane  # noqa: E402


def main(out_dir: Path) -> Path:
    # Decay times 0.05 and 2 on a background, noise 0.001: the fit with its components and
    # residuals, and the information criterion of every number of components it tried.
    rng = np.random.default_rng(42)
    t = np.linspace(0.0, 10.0, 400)
    y = np.exp(-t / 0.05) + 0.5 * np.exp(-t / 2.0) + 0.02 + rng.normal(0.0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y, offset=True, sigma=1e-3)
    fig = plt.figure(figsize=(10, 4.8))
    grid = fig.add_gridspec(2, 2, width_ratios=[2.2, 1], height_ratios=[3, 1], hspace=0.08,
                            wspace=0.3)
    ax = fig.add_subplot(grid[0, 0])
    fit.plot(ax=ax)
    ax.set_yscale("log")
    ax.set_ylim(5e-3, 1.5)
    ax.set_xlabel("")
    ax.tick_params(labelbottom=False)
    rax = fig.add_subplot(grid[1, 0], sharex=ax)
    rax.axhline(0.0, color="0.3", lw=0.8)
    rax.plot(t, fit.residuals / 1e-3, ".", ms=2, color="C0")
    rax.set_ylabel("residual / σ")
    rax.set_xlabel("t")
    cax = fig.add_subplot(grid[:, 1])
    c = fit.candidates
    colours = ["C3" if chosen else "0.6" for chosen in c["chosen"]]
    cax.bar(c["n_components"], c["bic"] - np.nanmin(c["bic"]) + 1.0, color=colours)
    cax.set_yscale("log")
    cax.set_xlabel("components")
    cax.set_ylabel("BIC − min(BIC) + 1")
    cax.set_title("chosen: " + str(fit.n_components))
    out = out_dir / "fit.png"
    fig.savefig(out, dpi=90, bbox_inches="tight", metadata={"Software": None})
    plt.close(fig)
    return out


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "figures"
    target.mkdir(parents=True, exist_ok=True)
    print(main(target))
