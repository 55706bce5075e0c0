"""A lifetime image simulated apart from the package, for the reader and pipeline tests.

Two decay times (0.6 and 2.8 ns) whose amplitude fractions run from 0.2 to 0.8 across x,
through a Gaussian IRF of 0.25 ns FWHM, excited every 12.5 ns and recorded over the
period: each bin holds the exact integral of the pulse train convolved with the IRF, then
Poisson counts of about 2,000 photons a pixel on a background of 1 count a bin. The IRF is recorded with its own counting
noise on a floor of dark counts.
"""

from __future__ import annotations

from dataclasses import dataclass
from math import erf, erfc

import numpy as np

TAUS = (0.6, 2.8)
PERIOD = 12.5
FWHM = 0.25
T0 = 1.5


@dataclass
class Image:
    counts: np.ndarray      # (ny, nx, n) uint16
    irf: np.ndarray         # (n,) recorded IRF counts
    t: np.ndarray           # bin centres, ns
    width: float            # bin width, ns
    amplitudes: np.ndarray  # (ny, nx, 2) amplitude of each decay (fractions 0.2 to 0.8 in x)


_erf = np.vectorize(erf)
_erfc = np.vectorize(erfc)


def _cdf(x: np.ndarray, sd: float) -> np.ndarray:
    return 0.5 * (1.0 + _erf(x / (sd * np.sqrt(2.0))))


def _conv(x: np.ndarray, tau: float, sd: float) -> np.ndarray:
    """exp(-x/τ)·H(x) convolved with a unit-area Gaussian of deviation sd, in closed form
    (the exponent stays small over this window, so nothing overflows)."""
    z = (sd / tau - x / sd) / np.sqrt(2.0)
    return 0.5 * np.exp(0.5 * (sd / tau) ** 2 - x / tau) * _erfc(z)


def binned_decay(edges: np.ndarray, tau: float, sd: float, period: float,
                 pulses: int = 40) -> np.ndarray:
    """∫ over each bin of the pulse train (pulses at T0 − m·period) through the Gaussian IRF.

    f = g ⊛ e^(−t/τ) obeys f' = g − f/τ, so ∫_a^b f = τ·[G(b) − G(a)] − τ·[f(b) − f(a)]."""
    out = np.zeros(edges.size - 1)
    for m in range(pulses):
        x = edges - (T0 - m * period)
        f = _conv(x, tau, sd)
        G = _cdf(x, sd)
        out += tau * np.diff(G) - tau * np.diff(f)
    return out


def simulate(ny: int = 16, nx: int = 16, n: int = 160, width: float = PERIOD / 160,
             photons: float = 2000.0, background: float = 1.0, seed: int = 11) -> Image:
    """The image: n bins of ``width`` ns from the start of each 12.5 ns period. The default
    78 ps bins give the IRF 1.36 bins' standard deviation (an IRF sampled finer than its
    width, as a fit through it needs) and span the whole period."""
    rng = np.random.default_rng(seed)
    edges = np.arange(n + 1) * width
    sd = FWHM / (2.0 * np.sqrt(2.0 * np.log(2.0)))
    cols = np.stack([binned_decay(edges, tau, sd, PERIOD) for tau in TAUS])
    fraction = np.broadcast_to(np.linspace(0.2, 0.8, nx), (ny, nx)).copy()
    share = np.stack([fraction, 1.0 - fraction], axis=-1)
    # Amplitudes (the mean counts a unit column stands for) that put `photons` in each pixel.
    amplitudes = photons * share / (share @ cols.sum(axis=1))[..., None]
    counts = rng.poisson(amplitudes @ cols + background).astype(np.uint16)
    irf_shape = np.diff(_cdf(edges - T0, sd))
    irf = rng.poisson(1e5 * irf_shape / irf_shape.max() + 2.0).astype(np.float64)
    return Image(counts=counts, irf=irf, t=(np.arange(n) + 0.5) * width, width=width,
                 amplitudes=amplitudes)


def binned_fraction(amplitudes: np.ndarray, k: int) -> np.ndarray:
    """The fast decay's amplitude fraction of k×k blocks of pixels (their counts summed)."""
    ny, nx = amplitudes.shape[0] // k, amplitudes.shape[1] // k
    a = amplitudes[:ny * k, :nx * k].reshape(ny, k, nx, k, -1).sum(axis=(1, 3))
    return np.asarray(a[..., 0] / a.sum(axis=-1))
