"""Frequency-domain relaxation: the linear Kramers–Kronig test on consistent and drifting
spectra, distributions of relaxation times against known RC sums, and the frequency response
of an exponential fit. Spectra are simulated here from their closed forms, with Gaussian
noise in percent of |Z| on both parts."""

from __future__ import annotations

import pickle

import numpy as np
import pytest

import sorvane

F = np.geomspace(1e-2, 1e6, 81)  # 10 points per decade
W = 2 * np.pi * F


def rc_sum(r_inf: float, parts: list[tuple[float, float]], w: np.ndarray = W) -> np.ndarray:
    """R_∞ + Σ R/(1 + iωτ)."""
    return r_inf + sum(r / (1 + 1j * w * t) for r, t in parts)


def zarc_sum(r_inf: float, parts: list[tuple[float, float, float]]) -> np.ndarray:
    """R_∞ + Σ R/(1 + (iωτ)^φ): depressed arcs."""
    return r_inf + sum(r / (1 + (1j * W * t) ** p) for r, t, p in parts)


def noisy(z: np.ndarray, level: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return z + level * np.abs(z) * (rng.standard_normal(z.size) + 1j * rng.standard_normal(z.size))


THREE_RC = rc_sum(10.0, [(100.0, 1e-4), (200.0, 1e-2), (50.0, 1.0)])
SPECTRA = {
    "three_rc": THREE_RC,
    "rc_seven_decades_apart": rc_sum(5.0, [(100.0, 1e-6), (100.0, 10.0)]),
    "two_zarcs": zarc_sum(10.0, [(100.0, 1e-4, 0.8), (300.0, 1e-1, 0.7)]),
    "relaxation_below_the_window": rc_sum(10.0, [(100.0, 1e-4), (500.0, 1e3)]),
}


# -- Kramers–Kronig ---------------------------------------------------------------------------

@pytest.mark.parametrize("level", [0.0, 0.001, 0.005])
@pytest.mark.parametrize("name", list(SPECTRA))
def test_consistent_spectra_pass_with_residuals_at_the_noise(name: str, level: float) -> None:
    z = noisy(SPECTRA[name], level, seed=7)
    kk = sorvane.kramers_kronig(F, z)
    assert kk.passed, kk.verdict
    # Noise of `level` on each part is 100·level percent of |Z|: the fit leaves about that.
    assert kk.rms <= max(1.05 * 100 * level, 0.01)
    if level:
        assert kk.rms >= 0.7 * 100 * level  # the noise is not fitted away
        assert kk.noise == pytest.approx(100 * level, rel=0.3)


def _drift(z: np.ndarray, shape: str) -> np.ndarray:
    """The real part of the 8 lowest frequencies off by 5 %: all of it, or growing to it."""
    out = z.copy()
    factor = np.full(8, 0.05) if shape == "step" else 0.05 * np.linspace(1, 0, 8, endpoint=False)
    out[:8] = out[:8].real * (1 + factor) + 1j * out[:8].imag
    return out


@pytest.mark.parametrize("shape", ["step", "ramp"])
@pytest.mark.parametrize("name", ["three_rc", "two_zarcs", "relaxation_below_the_window"])
def test_drift_of_the_lowest_frequencies_is_flagged(name: str, shape: str) -> None:
    kk = sorvane.kramers_kronig(F, _drift(noisy(SPECTRA[name], 0.001, seed=3), shape))
    assert not kk.passed
    assert "systematic" in kk.verdict
    # The fit bends both parts to absorb the drift; the worst residuals stay where it is.
    worst = np.argmax(np.maximum(np.abs(kk.residuals_real), np.abs(kk.residuals_imag)))
    assert F[worst] < 0.1


@pytest.mark.parametrize("seed", range(5))
def test_drift_is_flagged_at_half_a_percent_noise(seed: int) -> None:
    clean = noisy(THREE_RC, 0.005, seed)
    assert sorvane.kramers_kronig(F, clean).passed
    assert not sorvane.kramers_kronig(F, _drift(clean, "step")).passed


def test_series_terms_are_recovered() -> None:
    # Leads (L) and a blocking electrode (C) as free series terms.
    L, C = 2e-6, 1e-3
    z = noisy(THREE_RC + 1j * W * L + 1 / (1j * W * C), 0.001, seed=1)
    kk = sorvane.kramers_kronig(F, z, inductance=True, capacitance=True)
    assert kk.passed, kk.verdict
    assert kk.inductance == pytest.approx(L, rel=0.1)
    assert kk.capacitance == pytest.approx(C, rel=0.05)
    # (R_∞ itself is shared with the elements faster than the window, so it is not checked.)
    assert kk.rms < 0.12


def test_fixed_elements_angular_frequencies_and_order_of_the_data() -> None:
    z = noisy(THREE_RC, 0.001, seed=2)
    a = sorvane.kramers_kronig(F, z, elements=30)
    assert a.elements == 30 and a.tau.size == 30 and a.resistances.size == 30
    # Angular frequencies and a descending sweep give the same test.
    b = sorvane.kramers_kronig(W[::-1], z[::-1], angular=True, elements=30)
    np.testing.assert_allclose(b.residuals_real[::-1], a.residuals_real, atol=1e-9)
    np.testing.assert_allclose(b.fit[::-1], a.fit, rtol=1e-9)
    assert b.passed == a.passed and b.rms == pytest.approx(a.rms)


@pytest.mark.parametrize("call, message", [
    (lambda: sorvane.kramers_kronig(F, THREE_RC[:-1]), "one value per frequency"),
    (lambda: sorvane.kramers_kronig(-F, THREE_RC), "freq must be > 0"),
    (lambda: sorvane.kramers_kronig(F, np.where(F > 1, THREE_RC, 0)), "Z must not be 0"),
    (lambda: sorvane.kramers_kronig(F, THREE_RC, elements=81), "elements must be at most 80"),
    (lambda: sorvane.kramers_kronig(F, THREE_RC, kind="admittance"), "kind must be one of"),
    (lambda: sorvane.kramers_kronig(F, THREE_RC, tolerance=0), "tolerance must be > 0"),
    (lambda: sorvane.kramers_kronig(np.ones(81), THREE_RC), "distinct frequencies"),
], ids=["length", "negative_freq", "zero_z", "too_many_elements", "kind", "tolerance",
        "repeated_freq"])
def test_kk_errors(call, message) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(ValueError, match=message):
        call()


# -- distributions of relaxation times ------------------------------------------------------------

RC_CASES = {
    "two_rc_two_decades": [(100.0, 1e-4), (200.0, 1e-2)],
    "two_rc_unequal": [(300.0, 1e-5), (100.0, 1e-2)],
    "three_rc_two_decades": [(100.0, 1e-4), (200.0, 1e-2), (50.0, 1.0)],
    "three_rc_one_and_a_half_decades": [(80.0, 1e-3), (120.0, 3e-2), (60.0, 1.0)],
}


def assert_peaks_match(spectrum: sorvane.RelaxationSpectrum, parts: list[tuple[float, float]],
                       key: str = "resistance") -> None:
    """The len(parts) largest peaks, in ascending τ, against the true (R, τ)."""
    p = spectrum.peaks()
    assert p["tau"].size >= len(parts), p
    keep = np.sort(np.argsort(p[key])[::-1][:len(parts)])
    for (r, t), tau, area in zip(sorted(parts, key=lambda x: x[1]), p["tau"][keep], p[key][keep]):
        assert tau == pytest.approx(t, rel=0.10)
        assert area == pytest.approx(r, rel=0.05)


@pytest.mark.parametrize("rule", ["gcv", "lcurve", "re_im_cv"])
@pytest.mark.parametrize("level", [0.001, 0.003])
@pytest.mark.parametrize("case", list(RC_CASES))
def test_rc_sums_give_their_time_constants_and_resistances(case: str, level: float,
                                                           rule: str) -> None:
    parts = RC_CASES[case]
    z = noisy(rc_sum(10.0, parts), level, seed=11)
    s = sorvane.relaxation_spectrum(F, z, regularization=rule)
    assert s.success
    assert_peaks_match(s, parts)
    assert s.high_frequency == pytest.approx(10.0, abs=0.5)
    assert s.total == pytest.approx(sum(r for r, _ in parts), rel=0.05)
    np.testing.assert_allclose(s.peaks()["frequency"], 1 / (2 * np.pi * s.peaks()["tau"]))
    # The fit follows the data to the noise.
    rel = np.abs(s.residuals) / np.abs(z)
    assert np.sqrt(np.mean(rel**2)) < 2.0 * level


@pytest.mark.parametrize("case", ["two_rc_unequal", "three_rc_one_and_a_half_decades"])
def test_rc_sums_at_one_percent_noise_keep_their_peaks(case: str) -> None:
    # At 1 % of |Z| GCV keeps part of the noise: peaks split or share their area. The default
    # rule fits the data to the noise and no closer.
    parts = RC_CASES[case]
    failed = []
    for seed in range(20):
        s = sorvane.relaxation_spectrum(F, noisy(rc_sum(10.0, parts), 0.01, seed))
        try:
            assert_peaks_match(s, parts)
        except AssertionError:
            failed.append(seed)
    assert not failed, f"seeds {failed}"


def test_discrepancy_fits_the_given_noise_and_no_closer() -> None:
    z = noisy(THREE_RC, 0.01, seed=12)
    s = sorvane.relaxation_spectrum(F, z, sigma=0.01 * np.abs(THREE_RC))
    assert s.regularization == "discrepancy" and "discrepancy principle" in s.message
    # The criterion is chi-square over its expectation 2N; alpha is the largest within 1.1².
    i = int(np.flatnonzero(s.alphas == s.alpha)[0])
    assert s.criterion[i] == pytest.approx(s.chisqr / (2 * F.size))
    assert s.criterion[i] <= 1.21 and np.all(s.criterion[i + 1:] > 1.21)
    assert_peaks_match(s, [(100.0, 1e-4), (200.0, 1e-2), (50.0, 1.0)])


def test_permittivity_inductance_and_angular_frequencies() -> None:
    # ε* = ε∞ + Σ Δε/(1 + iωτ), given as ε' − iε''.
    eps = noisy(rc_sum(3.0, [(20.0, 1e-5), (5.0, 1e-2)]), 0.002, seed=4)
    s = sorvane.relaxation_spectrum(W, eps, kind="permittivity", angular=True)
    assert_peaks_match(s, [(20.0, 1e-5), (5.0, 1e-2)], key="delta_epsilon")
    assert s.high_frequency == pytest.approx(3.0, rel=0.03)
    np.testing.assert_allclose(s.peaks()["frequency"], 1 / s.peaks()["tau"])
    # A series inductance is fitted as a free term and does not disturb the distribution.
    L = 1e-5
    z = noisy(THREE_RC + 1j * W * L, 0.002, seed=5)
    with_l = sorvane.relaxation_spectrum(F, z, inductance=True)
    assert with_l.inductance == pytest.approx(L, rel=0.05)
    assert_peaks_match(with_l, [(100.0, 1e-4), (200.0, 1e-2), (50.0, 1.0)])
    np.testing.assert_allclose(with_l.predict(F), with_l.fit, rtol=1e-9)


def test_sigma_fixed_alpha_and_the_result_object() -> None:
    z = noisy(THREE_RC, 0.002, seed=6)
    s = sorvane.relaxation_spectrum(F, z, sigma=0.002 * np.abs(THREE_RC), regularization=1e-3)
    assert s.alpha == 1e-3 and s.regularization == "fixed"
    assert_peaks_match(s, [(100.0, 1e-4), (200.0, 1e-2), (50.0, 1.0)])
    assert np.all(s.gamma >= 0)
    text = s.report()
    assert "resistance" in text and "R_inf" in text
    assert pickle.loads(pickle.dumps(s)) == s
    assert sorvane.from_dict(s.to_dict(exact=True)) == s


@pytest.mark.parametrize("call, exc, message", [
    (lambda: sorvane.relaxation_spectrum(F, THREE_RC, kind="permittivity", inductance=True),
     ValueError, "impedance' only"),
    (lambda: sorvane.relaxation_spectrum(F, THREE_RC, regularization="aic"), ValueError,
     "regularization must be one of"),
    (lambda: sorvane.relaxation_spectrum(F, THREE_RC, regularization=1.0, alphas=[1, 2, 3]),
     ValueError, "alphas is searched only"),
    (lambda: sorvane.relaxation_spectrum(F, THREE_RC, sigma=np.ones(3)), ValueError,
     "one value per frequency"),
    (lambda: sorvane.relaxation_spectrum(F, THREE_RC, tau=[1e-3, 1e-4, 1e-2]), ValueError,
     "strictly increasing"),
    (lambda: sorvane.relaxation_spectrum(F, THREE_RC, regularization=True), TypeError,
     "regularization must be"),
], ids=["inductance_of_permittivity", "rule", "alphas_with_fixed", "sigma_shape", "tau_order",
        "bool_rule"])
def test_relaxation_spectrum_errors(call, exc, message) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(exc, match=message):
        call()


def test_plots_draw() -> None:
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    z = noisy(THREE_RC, 0.002, seed=8)
    kk = sorvane.kramers_kronig(F, z)
    assert len(kk.plot().lines) >= 2
    s = sorvane.relaxation_spectrum(F, z)
    ax = s.plot()
    assert ax.get_xscale() == "log"


# -- time and frequency together -----------------------------------------------------------------

def test_exponential_fit_frequency_response() -> None:
    t = np.linspace(0, 20, 400)
    y = 3.0 * np.exp(-t / 0.5) + 1.0 * np.exp(-t / 4.0)
    fit = sorvane.fit_exponentials(t, y, n_components=2)
    omega = np.geomspace(1e-3, 1e3, 50)
    expected = 3.0 / (1 + 1j * omega * 0.5) + 1.0 / (1 + 1j * omega * 4.0)
    np.testing.assert_allclose(fit.frequency_response(omega), expected, rtol=1e-6)
    grid = omega.reshape(5, 10)
    assert fit.frequency_response(grid).shape == (5, 10)
    assert fit.frequency_response(0.0) == pytest.approx(4.0, rel=1e-6)
    # The relaxation spectrum of that response gives the decays back.
    s = sorvane.relaxation_spectrum(omega, fit.frequency_response(omega) + 0.5, angular=True)
    assert_peaks_match(s, [(3.0, 0.5), (1.0, 4.0)])


# -- command line ----------------------------------------------------------------------------------

def _write_csv(path, z: np.ndarray, minus_imag: bool) -> str:  # type: ignore[no-untyped-def]
    im = -z.imag if minus_imag else z.imag
    rows = "\n".join(f"{f:.17g},{a:.17g},{b:.17g}" for f, a, b in zip(F, z.real, im))
    path.write_text(("freq,Zre,mZim\n" if minus_imag else "freq,Zre,Zim\n") + rows + "\n")
    return str(path)


@pytest.mark.parametrize("drift, status", [(False, 0), (True, 1)], ids=["consistent", "drifting"])
def test_kk_command(tmp_path, capsys, drift: bool, status: int) -> None:  # type: ignore[no-untyped-def]
    from sorvane.cli import main

    z = noisy(THREE_RC, 0.001, seed=9)
    path = _write_csv(tmp_path / "eis.csv", _drift(z, "step") if drift else z, minus_imag=True)
    assert main(["kk", path, "--minus-imag"]) == status
    out = capsys.readouterr().out
    assert ("= consistent:" in out) != drift and "Number of elements" in out


def test_drt_command(tmp_path, capsys) -> None:  # type: ignore[no-untyped-def]
    import json

    from sorvane.cli import main

    z = noisy(THREE_RC, 0.001, seed=10)
    path = _write_csv(tmp_path / "eis.csv", z, minus_imag=False)
    assert main(["drt", path, "--regularization", "re_im_cv", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["type"] == "RelaxationSpectrum" and doc["regularization"] == "re_im_cv"
    # Columns by name, and what the command refuses.
    assert main(["drt", path, "--imag-column", "Zim", "--regularization", "x"]) == 2
    assert "expected gcv, lcurve, re_im_cv" in capsys.readouterr().err
    bad = tmp_path / "two.csv"
    bad.write_text("1,2\n3,4\n5,6\n")
    assert main(["kk", str(bad)]) == 2
    assert "need three numeric columns" in capsys.readouterr().err
