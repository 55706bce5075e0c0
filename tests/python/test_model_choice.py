"""The number of terms and the optimum for it: a fixed number of terms reaches the best
optimum any path finds, decisive evidence keeps a term, and the automatic choice never keeps
a term at a bound.

Histograms are simulated here with numpy: Gaussian IRFs of a given width, convolved exactly
over each bin with the periodic decay, then Poisson counts; the IRF is measured with counting
noise and given early, as real ones are."""

from __future__ import annotations

import warnings
from collections.abc import Iterator

import numpy as np
import pytest
from scipy.special import erf

import sorvane

PERIOD, BINS = 12.5, 256
EDGES = np.linspace(0.0, PERIOD, BINS + 1)
T = 0.5 * (EDGES[1:] + EDGES[:-1])


def _binned_gaussian(centre: float, fwhm: float) -> np.ndarray:
    s = fwhm / 2.3548 * np.sqrt(2.0)
    return 0.5 * np.diff(erf((EDGES - centre) / s))


def _pulse_train_decay(tau: float) -> np.ndarray:
    """∫ over each bin of the periodic decay e^(−t/τ)/(1 − e^(−P/τ)) from a pulse at 0."""
    return tau * -np.diff(np.exp(-EDGES / tau)) / -np.expm1(-PERIOD / tau)


def histogram(rng: np.random.Generator, taus: tuple[float, float], share: float, fwhm: float,
              centre: float, early: float) -> tuple[np.ndarray, np.ndarray]:
    """Counts (peak 1e4, background 5) and the IRF measured with counting noise, `early`
    before the one the data went through."""
    irf_true = _binned_gaussian(centre + early, fwhm)
    decay = share * _pulse_train_decay(taus[0]) / taus[0] + (1 - share) * _pulse_train_decay(taus[1]) / taus[1]
    # Circular convolution: the pulse train wraps.
    mean = np.real(np.fft.ifft(np.fft.fft(irf_true) * np.fft.fft(decay)))
    counts = rng.poisson(np.clip(mean, 0.0, None) / mean.max() * 1e4 + 5.0).astype(float)
    irf = rng.poisson(_binned_gaussian(centre, fwhm) / _binned_gaussian(centre, fwhm).max() * 2e4)
    return counts, irf.astype(float)


def _fit(counts: np.ndarray, irf: np.ndarray, **kw: object) -> sorvane.ExponentialFit:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        return sorvane.fit_exponentials(T, counts, irf=irf, period=PERIOD, noise="poisson",
                                        offset=True, **kw)  # type: ignore[arg-type]


def close_pairs(n: int) -> Iterator[tuple[tuple[float, float], np.ndarray, np.ndarray]]:
    """Close decay times (the second 1.8–2.5 times the first), IRFs of 0.2–0.3 ns given
    20–80 ps early."""
    for seed in range(n):
        rng = np.random.default_rng(1000 + seed)
        t1 = rng.uniform(0.5, 2.0)
        taus = (t1, t1 * rng.uniform(1.8, 2.5))
        counts, irf = histogram(rng, taus, rng.uniform(0.3, 0.7), rng.uniform(0.2, 0.3),
                                rng.uniform(1.0, 2.0), rng.uniform(0.02, 0.08))
        yield taus, counts, irf


def test_fixed_terms_reach_the_best_optimum_on_close_decay_times() -> None:
    """K = 2 fixed on 40 histograms: the likelihood is never below that of a fit with one
    decay time held at its true value (another path to a two-term optimum), and the true
    decay times lie within 3 standard errors as on well-separated ones."""
    covered = below = 0
    for taus, counts, irf in close_pairs(40):
        fit = _fit(counts, irf, n_components=2)
        others = [_fit(counts, irf, decay_times=[taus[0], None]),
                  _fit(counts, irf, decay_times=[None, taus[1]])]
        below += fit.log_likelihood < max(o.log_likelihood for o in others) - 1e-3
        z = np.abs(fit.decay_times - np.array(taus)) / fit.decay_times_stderr
        covered += int(np.sum(z < 3.0))
    assert below == 0
    assert covered >= 0.9 * 80


@pytest.fixture(scope="module")
def early_irf_cases() -> list[tuple[np.ndarray, np.ndarray]]:
    """3.2 and 6.0 ns, equal amplitudes, IRF of 0.25 ns at 1.5 ns given 50 ps early."""
    out = []
    for seed in range(10):
        rng = np.random.default_rng(seed)
        out.append(histogram(rng, (3.2, 6.0), 0.5, 0.25, 1.5, 0.05))
    return out


def test_fixed_terms_beat_every_other_path(early_irf_cases: list[tuple[np.ndarray, np.ndarray]]) -> None:
    """With the number of terms fixed no term far shorter than a bin stands in for the early
    IRF where a better optimum exists; partly fixed decay times start the free one from the
    grid, and it does not end at a bound."""
    for counts, irf in early_irf_cases:
        fit = _fit(counts, irf, n_components=2)
        auto = _fit(counts, irf)
        partly = [_fit(counts, irf, decay_times=[3.2, None]), _fit(counts, irf, decay_times=[None, 6.0])]
        for other in [*partly, *([auto] if auto.n_components == 2 else [])]:
            assert fit.log_likelihood >= other.log_likelihood - 1e-3
        assert fit.success
        free = [partly[0].decay_times[1], partly[1].decay_times[0]]
        assert all(1.0 < tau < 30.0 for tau in free), free


def test_decisive_evidence_keeps_close_decay_times() -> None:
    """Two decays 3.0 and 5.44 apart by less than a factor two: wherever BIC favours two terms
    by 10 or more, two are chosen, although the amplitudes' standard errors are large."""
    t = np.linspace(0, 33.75, 207)
    for seed in range(20):
        noise = np.random.default_rng(seed).normal(0, 0.947, t.size)
        y = 166.8 * np.exp(-t / 3.0) + 20.4 * np.exp(-t / 5.44) + noise
        fit = sorvane.fit_exponentials(t, y, sigma=0.947)
        bic = dict(zip(fit.candidates["n_components"].tolist(), fit.candidates["bic"].tolist()))
        if bic[2] <= bic[1] - 10.0:
            assert fit.n_components == 2, (seed, fit.candidates)


def test_automatic_choice_keeps_no_term_at_a_bound(early_irf_cases: list[tuple[np.ndarray, np.ndarray]]) -> None:
    """A candidate with a rate at its bound or a term far beyond the data is never the one
    chosen; with the number fixed, such a fit says so in its warnings."""
    bad = ("a rate sits at its bound", "a term far larger than the data, cancelled by others")
    for counts, irf in early_irf_cases:
        fit = _fit(counts, irf)
        for note, usable in zip(fit.candidates["note"], fit.candidates["usable"]):
            if any(b in note for b in bad):
                assert not usable
        assert "rate-at-bound" not in [w.code for w in fit.warnings]
    # Four terms forced onto two: the extra ones go to a bound or cancel, and the result says so.
    counts, irf = early_irf_cases[0]
    fit = _fit(counts, irf, n_components=4)
    codes = {w.code for w in fit.warnings}
    assert codes & {"rate-at-bound", "area-undetermined", "beyond-data", "degenerate-fit"}, fit.message


def _decays(seed: int, taus: tuple[float, ...], amps: tuple[float, ...], noise: float,
            offset: float, samples: int = 256) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 5.0 * max(taus), samples)
    y = sum(a * np.exp(-t / tau) for a, tau in zip(amps, taus)) + offset
    return t, y + noise * rng.standard_normal(samples)


# Choices that are hard to make: (decay times, amplitudes, noise, offset, options, the number
# of terms chosen for seeds 0-3). Where the second term is weak or the noise high, the
# criterion's verdict changes from seed to seed, within a few units of the runner-up.
HARD_CHOICES = {
    "close decay times, clear": ((0.8, 1.6), (1.0, 1.0), 0.002, 0.0, {}, (2, 2, 2, 2)),
    "close decay times, noisy": ((0.8, 1.6), (1.0, 1.0), 0.15, 0.0, {}, (1, 1, 1, 1)),
    "weak second term": ((0.5, 3.0), (1.0, 0.012), 0.01, 0.0, {}, (2, 1, 1, 1)),
    "low signal to noise": ((0.5, 3.0), (1.0, 0.5), 0.25, 0.0, {}, (2, 1, 1, 1)),
    "offset": ((0.5, 3.0), (1.0, 0.5), 0.01, 0.2, {"offset": True}, (2, 2, 2, 2)),
    "three terms": ((0.2, 1.0, 5.0), (1.0, 1.0, 1.0), 0.005, 0.0, {}, (3, 3, 3, 3)),
    "sigma given": ((0.8, 1.6), (1.0, 1.0), 0.01, 0.0, {"sigma": 0.01}, (2, 2, 2, 2)),
}


@pytest.mark.parametrize("case", HARD_CHOICES)
@pytest.mark.parametrize("seed", range(4))
def test_automatic_choice_stands_against_finished_fits(case: str, seed: int) -> None:
    """Candidates the choice cannot turn on may stay at a scouting fit's tolerance; none of
    them, finished (the fit of that number of terms), has a lower criterion than the one
    chosen, which is finished itself: its χ² is the fixed fit's whenever both reach one
    optimum."""
    taus, amps, noise, offset, kw, expected = HARD_CHOICES[case]
    t, y = _decays(seed, taus, amps, noise, offset)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        auto = sorvane.fit_exponentials(t, y, **kw)  # type: ignore[arg-type]
        fixed = {k: sorvane.fit_exponentials(t, y, n_components=k, **kw)  # type: ignore[arg-type]
                 for k in auto.candidates["n_components"].tolist() if k >= 1}
    assert auto.n_components == expected[seed]
    chosen_bic = float(auto.candidates["bic"][auto.candidates["chosen"]][0])
    for k, usable, bic in zip(auto.candidates["n_components"].tolist(),
                              auto.candidates["usable"], auto.candidates["bic"]):
        if k == auto.n_components or k == 0:
            continue
        if usable:
            # A loser stays a loser when finished.
            assert fixed[k].bic > chosen_bic, (k, fixed[k].bic, chosen_bic)
        # Finishing only lowers a candidate's criterion.
        assert bic >= fixed[k].bic - 1e-6 * abs(fixed[k].bic)
    same = fixed[auto.n_components]
    if np.allclose(np.sort(same.decay_times), np.sort(auto.decay_times), rtol=1e-3):
        assert auto.chisqr == pytest.approx(same.chisqr, rel=1e-9)
