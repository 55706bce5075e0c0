"""The bias of decay times fitted to magnitude data: Gaussian least squares against the
Rician maximum likelihood.

Data: magnitudes |s(t) + σ·(n₁ + i·n₂)| with n₁, n₂ standard normal, at SNR = A/σ of 10, 20,
30 and 50 (A the signal at t = 0, or the equilibrium of the recovery), 200 seeds each:

* a two-exponential decay 0.6·e^(−t/0.5) + 0.4·e^(−t/3), 150 samples on [0, 15] (the slow
  term sinks into the noise floor within the record);
* an inversion recovery 1 − 2·e^(−t/1), 40 delays log-spaced on [0.01, 8] (the magnitude
  passes through the floor at the null), fitted with magnitude=True;
* a saturation recovery 1 − e^(−t/1), 40 delays log-spaced on [0.003, 8] (the early delays
  sit in the floor).

Both fits know σ and the number of terms. For each decay time: the mean and the rms relative
error over the seeds, and how often the truth lies within 3 standard errors.

Spectra: 30·e^(−t/0.3) + 20·e^(−t/3) (scaled to SNR 20 and 50), 300 samples on [0, 30], 90
decay times on [0.03, 300]; the slow peak's position from decay_spectrum on the magnitudes as
they are, with magnitude=True, and on the same decay under real Gaussian noise (what the
regularisation itself costs), 50 seeds: mean and rms of ln(position/3).

    nice .venv/bin/python bench/study_rician.py [--seeds 200]
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Callable

import numpy as np

import sorvane

SNRS = (10.0, 20.0, 30.0, 50.0)
SIGMA = 1.0
T_DECAY = np.linspace(0.0, 15.0, 150)
T_INVERSION = np.geomspace(0.01, 8.0, 40)
T_SATURATION = np.geomspace(0.003, 8.0, 40)

Fit = Callable[[np.ndarray, str], tuple[np.ndarray, np.ndarray]]


def magnitude(signal: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    noise = rng.standard_normal(signal.size) + 1j * rng.standard_normal(signal.size)
    return np.asarray(np.abs(signal + SIGMA * noise))


def fit_decay(y: np.ndarray, noise: str) -> tuple[np.ndarray, np.ndarray]:
    f = sorvane.fit_exponentials(T_DECAY, y, n_components=2, sigma=SIGMA, noise=noise)  # type: ignore[arg-type]
    return f.decay_times, f.decay_times_stderr


def recovery(kind: str, t: np.ndarray) -> Fit:
    def fit(y: np.ndarray, noise: str) -> tuple[np.ndarray, np.ndarray]:
        f = sorvane.fit_recovery(t, y, kind=kind, n_components=1, sigma=SIGMA,  # type: ignore[arg-type]
                                 noise=noise, magnitude=True)  # type: ignore[arg-type]
        return f.t1, f.t1_stderr
    return fit


MODELS: list[tuple[str, Callable[[float], np.ndarray], np.ndarray, Fit]] = [
    ("two-exponential decay",
     lambda a: a * (0.6 * np.exp(-T_DECAY / 0.5) + 0.4 * np.exp(-T_DECAY / 3.0)),
     np.array([0.5, 3.0]), fit_decay),
    ("inversion recovery", lambda a: a * (1.0 - 2.0 * np.exp(-T_INVERSION / 1.0)),
     np.array([1.0]), recovery("inversion", T_INVERSION)),
    ("saturation recovery", lambda a: a * (1.0 - np.exp(-T_SATURATION / 1.0)),
     np.array([1.0]), recovery("saturation", T_SATURATION)),
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=200)
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.2f}; {args.seeds} seeds per row\n")
    for name, signal, truth, fit in MODELS:
        names = [f"τ{i + 1} = {t:g}" for i, t in enumerate(truth)]
        print(f"### {name}\n")
        print("| SNR | decay time | Gaussian mean err | Gaussian rms err | Gaussian in 3 SE "
              "| Rician mean err | Rician rms err | Rician in 3 SE |")
        print("|---|---|---|---|---|---|---|---|")
        seconds = {"gaussian": 0.0, "rician": 0.0}
        for snr in SNRS:
            errs: dict[str, list[np.ndarray]] = {"gaussian": [], "rician": []}
            hits: dict[str, list[np.ndarray]] = {"gaussian": [], "rician": []}
            for seed in range(args.seeds):
                y = magnitude(signal(snr * SIGMA), np.random.default_rng(1000 * int(snr) + seed))
                for noise in ("gaussian", "rician"):
                    t0 = time.perf_counter()
                    tau, se = fit(y, noise)
                    seconds[noise] += time.perf_counter() - t0
                    if tau.size != truth.size:
                        tau = np.full(truth.size, np.nan)
                    errs[noise].append(tau / truth - 1.0)
                    hits[noise].append(np.abs(tau - truth) <= 3.0 * se)
            for j, label in enumerate(names):
                cells = []
                for noise in ("gaussian", "rician"):
                    e = np.array(errs[noise])[:, j]
                    h = np.array(hits[noise])[:, j]
                    cells += [f"{np.nanmean(e):+.2%}", f"{np.sqrt(np.nanmean(e**2)):.2%}",
                              f"{np.mean(h):.0%}"]
                print(f"| {snr:g} | {label} | " + " | ".join(cells) + " |")
        fits = len(SNRS) * args.seeds
        print(f"\ntime per fit: Gaussian {1e3 * seconds['gaussian'] / fits:.1f} ms, "
              f"Rician {1e3 * seconds['rician'] / fits:.1f} ms\n")
    spectra(max(args.seeds // 4, 2))
    print(f"load average at end: {os.getloadavg()[0]:.2f}")


def spectra(seeds: int) -> None:
    t = np.linspace(0.0, 30.0, 300)
    tau = np.geomspace(0.03, 300.0, 90)
    shape = 0.6 * np.exp(-t / 0.3) + 0.4 * np.exp(-t / 3.0)
    print("### Spectra: the slow peak (true 3)\n")
    print("| SNR | data | mean ln(pos/3) | rms ln(pos/3) | spurious area beyond the record |")
    print("|---|---|---|---|---|")
    for snr in (20.0, 50.0):
        rows: dict[str, list[tuple[float, float]]] = {"magnitudes as they are": [],
                                                      "magnitude=True": [],
                                                      "Gaussian noise (reference)": []}
        for seed in range(seeds):
            rng = np.random.default_rng(7000 + seed)
            s = snr * shape
            m = magnitude(s, rng)
            g = s + SIGMA * np.random.default_rng(9000 + seed).standard_normal(t.size)
            for name, y, mag in (("magnitudes as they are", m, False), ("magnitude=True", m, True),
                                 ("Gaussian noise (reference)", g, False)):
                r = sorvane.decay_spectrum(t, y, tau=tau, sigma=SIGMA, magnitude=mag)
                assert isinstance(r, sorvane.DecaySpectrum)
                pos = r.peaks()["position"]
                slow = float(pos[np.argmin(np.abs(np.log(pos / 3.0)))]) if pos.size else np.nan
                rows[name].append((np.log(slow / 3.0),
                                   float(r.amplitudes[tau > 30.0].sum() / r.amplitudes.sum())))
        for name, vals in rows.items():
            e = np.array([v[0] for v in vals])
            a = np.array([v[1] for v in vals])
            print(f"| {snr:g} | {name} | {np.nanmean(e):+.3f} | {np.sqrt(np.nanmean(e**2)):.3f} "
                  f"| {np.mean(a):.1%} |")
    print()


if __name__ == "__main__":
    main()
