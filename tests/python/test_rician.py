"""Magnitude data under Rician noise: seeded sets of decays and recoveries whose tails sink
into the noise floor, where a Gaussian fit is biased and the Rician fit is not; the
automatic number of terms, fixed parameters, the result's report, plot and state; the
bias-corrected spectrum of magnitudes; and the errors of unusable input."""

from __future__ import annotations

import json
import pickle
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest

import sorvane
from sorvane.cli import main

SIGMA = 1.0


def magnitude(signal: np.ndarray, seed: int, sigma: float = SIGMA) -> np.ndarray:
    """|signal + complex Gaussian noise|, σ per channel."""
    rng = np.random.default_rng(seed)
    return np.asarray(np.abs(signal + sigma * (rng.standard_normal(signal.size)
                                               + 1j * rng.standard_normal(signal.size))))


T_DECAY = np.linspace(0.0, 12.0, 150)
T_RECOVERY = np.geomspace(0.003, 8.0, 40)

# name, t, signal, true times, fit(t, y, noise) -> fitted times and their standard errors.
Fitter = Callable[[np.ndarray, np.ndarray, str], tuple[np.ndarray, np.ndarray]]


def _exp_fit(k: int) -> Fitter:
    def run(t: np.ndarray, y: np.ndarray, noise: str) -> tuple[np.ndarray, np.ndarray]:
        f = sorvane.fit_exponentials(t, y, n_components=k, sigma=SIGMA, noise=noise)  # type: ignore[arg-type]
        return f.decay_times, f.decay_times_stderr
    return run


def _recovery_fit(t: np.ndarray, y: np.ndarray, noise: str) -> tuple[np.ndarray, np.ndarray]:
    f = sorvane.fit_recovery(t, y, kind="saturation", n_components=1, sigma=SIGMA,
                             noise=noise, magnitude=True)  # type: ignore[arg-type]
    return f.t1, f.t1_stderr


CASES = [
    ("exponential_k1", T_DECAY, 20.0 * np.exp(-T_DECAY / 2.0), np.array([2.0]), _exp_fit(1)),
    ("exponential_k2", T_DECAY, 12.0 * np.exp(-T_DECAY / 0.4) + 8.0 * np.exp(-T_DECAY / 2.5),
     np.array([0.4, 2.5]), _exp_fit(2)),
    # A saturation recovery whose early delays sit in the noise floor.
    ("recovery", T_RECOVERY, 20.0 * (1.0 - np.exp(-T_RECOVERY / 1.0)), np.array([1.0]),
     _recovery_fit),
]


@pytest.mark.parametrize("t, signal, truth, fitter", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_rician_fit_is_unbiased_where_the_gaussian_fit_is_not(
        t: np.ndarray, signal: np.ndarray, truth: np.ndarray, fitter: Fitter) -> None:
    seeds = range(24)
    rician_hits = 0
    gauss_err, rician_err = [], []
    for seed in seeds:
        y = magnitude(signal, 100 + seed)
        g_tau, _ = fitter(t, y, "gaussian")
        r_tau, r_se = fitter(t, y, "rician")
        gauss_err.append(g_tau / truth - 1.0)
        rician_err.append(r_tau / truth - 1.0)
        rician_hits += bool(np.all(np.abs(r_tau - truth) <= 3.0 * r_se))
    g_bias = np.abs(np.mean(gauss_err, axis=0)).max()
    r_bias = np.abs(np.mean(rician_err, axis=0)).max()
    assert rician_hits >= 0.9 * len(seeds)
    # The Gaussian fit is biased by the noise floor, the Rician fit a fraction of that.
    assert g_bias > 0.02
    assert r_bias < 0.4 * g_bias


def test_automatic_number_of_terms_and_fixed_parameters() -> None:
    t, signal, truth = CASES[1][1], CASES[1][2], CASES[1][3]
    y = magnitude(signal, 7)
    auto = sorvane.fit_exponentials(t, y, sigma=SIGMA, noise="rician")
    assert auto.n_components == 2
    assert np.all(np.abs(auto.decay_times - truth) <= 3.0 * auto.decay_times_stderr)
    # The noise floor reads as a slow extra term or offset to a Gaussian fit; its χ² against
    # σ is far above the degrees of freedom, the Rician deviance is not.
    assert 0.5 < auto.redchi < 1.6
    fixed = sorvane.fit_exponentials(t, y, n_components=2, sigma=SIGMA, noise="rician",
                                     fix={"amplitude1": 12.0})
    assert fixed.amplitudes[0] == 12.0 and fixed.amplitudes_stderr[0] == 0.0
    assert fixed.fixed.tolist() == [True, False, False, False]
    assert fixed.log_likelihood <= auto.log_likelihood + 1e-6


def test_result_reports_plots_and_round_trips(tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    t, signal = CASES[0][1], CASES[0][2]
    y = magnitude(signal, 3)
    fit = sorvane.fit_exponentials(t, y, n_components=1, sigma=SIGMA, noise="rician")
    assert fit.noise == "rician"
    assert "rician" in fit.report()
    assert fit.plot() is not None
    assert pickle.loads(pickle.dumps(fit)) == fit
    path = tmp_path / "fit.json"
    fit.to_json(path)
    assert sorvane.load(path) == fit
    inversion = 20.0 * (1.0 - 2.0 * np.exp(-T_RECOVERY / 1.0))
    rec = sorvane.fit_recovery(T_RECOVERY, magnitude(inversion, 3), kind="inversion",
                               n_components=1, sigma=SIGMA, noise="rician")
    assert rec.magnitude and rec.noise == "rician"
    assert np.all(rec.predict(T_RECOVERY) >= 0)


@pytest.mark.parametrize("method, n_boot", [("profile", 0), ("bootstrap", 40)])
def test_confidence_intervals(method: str, n_boot: int) -> None:
    t, signal = CASES[0][1], CASES[0][2]
    fit = sorvane.fit_exponentials(t, magnitude(signal, 6), n_components=1, sigma=SIGMA,
                                   noise="rician")
    ci = fit.confidence_intervals(method=method, parameters=["decay_time1"],  # type: ignore[arg-type]
                                  n_boot=max(n_boot, 2), seed=0)
    lo, hi = ci["decay_time1"]
    # About the Wald interval of the Rician information (the profile follows the deviance;
    # the replicas are magnitudes of the fitted decay).
    se = fit.decay_times_stderr[0]
    assert lo < fit.decay_times[0] < hi
    assert 0.6 < (hi - lo) / (2 * se) < 1.6


@pytest.mark.parametrize("argv, key, call", [
    (["fit", "--components", "1", "--rician"], "decay_times",
     lambda t, y: sorvane.fit_exponentials(t, y, n_components=1, sigma=SIGMA, noise="rician")),
    (["recovery", "--components", "1", "--rician"], "t1",
     lambda t, y: sorvane.fit_recovery(t, y, n_components=1, sigma=SIGMA, noise="rician")),
    (["spectrum", "--magnitude"], "amplitudes",
     lambda t, y: sorvane.decay_spectrum(t, y, sigma=SIGMA, magnitude=True)),
], ids=["fit", "recovery", "spectrum"])
def test_command_line(argv: list[str], key: str, call: Callable[[np.ndarray, np.ndarray], object],
                      tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    t = T_RECOVERY if argv[0] == "recovery" else T_DECAY
    y = magnitude(20.0 * (1.0 - np.exp(-t)) if argv[0] == "recovery" else CASES[0][2], 4)
    path = tmp_path / "m.csv"
    path.write_text("t,m\n" + "\n".join(f"{a!r},{b!r}" for a, b in zip(t.tolist(), y.tolist())) + "\n")
    assert main([argv[0], str(path), "--sigma", "1", *argv[1:], "--json"]) == 0
    out = json.loads(capsys.readouterr().out)
    np.testing.assert_allclose(out[key], getattr(call(t, y), key), rtol=1e-12)


def test_spectrum_of_magnitudes_puts_the_slow_peak_back() -> None:
    # Two decays at SNR 50, the slow one sinking into the noise floor within the record.
    t = np.linspace(0.0, 30.0, 300)
    truth = 3.0
    signal = 30.0 * np.exp(-t / 0.3) + 20.0 * np.exp(-t / truth)
    tau = np.geomspace(0.03, 300.0, 90)

    def slow_peak(s: object) -> float:
        assert isinstance(s, sorvane.DecaySpectrum)
        pos = s.peaks()["position"]
        return float(pos[np.argmin(np.abs(np.log(pos / truth)))])

    plain, corrected = [], []
    for seed in range(20, 26):
        y = magnitude(signal, seed)
        plain.append(slow_peak(sorvane.decay_spectrum(t, y, tau=tau, sigma=SIGMA)))
        fit = sorvane.decay_spectrum(t, y, tau=tau, sigma=SIGMA, magnitude=True)
        corrected.append(slow_peak(fit))
        assert isinstance(fit, sorvane.DecaySpectrum)
        # The floor holds no area beyond the record, and the data are kept as given.
        assert fit.amplitudes[tau > 30.0].sum() < 0.01 * fit.amplitudes.sum()
        np.testing.assert_array_equal(fit.y, y)
        assert "Rician" in fit.message
    # The floor pulls the plain fit's slow peak in by about a fifth; corrected, it is back
    # within the few per cent the regularisation itself costs on Gaussian data.
    assert np.mean(np.log(np.array(plain) / truth)) < -0.12
    assert abs(np.mean(np.log(np.array(corrected) / truth))) < 0.07
    # A stack, each curve with its own α: the same correction curve by curve.
    stack = sorvane.decay_spectrum(t, np.stack([magnitude(signal, s) for s in (20, 21)]),
                                   tau=tau, sigma=SIGMA, magnitude=True)
    assert isinstance(stack, sorvane.DecaySpectra) and "Rician" in stack.message
    slow = stack.peaks()["position"]
    assert np.all(np.nanmin(np.abs(np.log(slow / truth)), axis=1) < 0.15)


@pytest.mark.parametrize("call, match", [
    (lambda y: sorvane.fit_exponentials(T_DECAY, y, noise="rician"), "needs sigma"),
    (lambda y: sorvane.fit_exponentials(T_DECAY, y - 5.0, sigma=1.0, noise="rician"),
     "magnitudes"),
    (lambda y: sorvane.fit_exponentials(T_DECAY, y, sigma=1.0, noise="rician",
                                        irf=np.exp(-np.arange(150.0))), "IRF"),
    (lambda y: sorvane.fit_recovery(T_DECAY, y, noise="rician"), "needs sigma"),
    (lambda y: sorvane.fit_exponentials_batch(T_DECAY, y[None, :], sigma=1.0, noise="rician"),
     "noise"),
    (lambda y: sorvane.decay_spectrum(T_DECAY, y, magnitude=True), "needs sigma"),
    (lambda y: sorvane.decay_spectrum(T_DECAY, y - 5.0, sigma=1.0, magnitude=True),
     "magnitudes"),
    (lambda y: sorvane.decay_spectrum(T_DECAY, y, sigma=1.0, magnitude=True,
                                      kernel="inversion_recovery"), "inversion"),
], ids=["no_sigma", "negative", "irf", "recovery_no_sigma", "batch", "spectrum_no_sigma",
        "spectrum_negative", "spectrum_inversion"])
def test_unusable_input(call: Callable[[np.ndarray], object], match: str) -> None:
    y = magnitude(20.0 * np.exp(-T_DECAY / 2.0), 1)
    with pytest.raises(ValueError, match=match):
        call(y)
