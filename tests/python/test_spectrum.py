"""decay_spectrum: recovery of known distributions at SNR 1000, non-negativity, determinism,
many curves with per-curve or shared α, errors, the result object and the command line."""

from __future__ import annotations

import json
import pickle
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import sorvane
from sorvane import _native
from sorvane.cli import main

T = np.geomspace(1e-3, 1e2, 300)
SNR = 1000.0


def lognormal_decay(t: np.ndarray, peaks: list[tuple[float, float, float]]) -> np.ndarray:
    """∫ g(ln τ)·e^(−t/τ) d ln τ for g a sum of log-normals (area, τ0, σ of ln τ)."""
    u = np.linspace(-16.0, 16.0, 8001)
    g = sum(a / (np.sqrt(2 * np.pi) * s) * np.exp(-((u - np.log(t0)) ** 2) / (2 * s * s))
            for a, t0, s in peaks)
    return np.asarray(np.exp(-t[:, None] / np.exp(u)[None, :]) @ g * (u[1] - u[0]))


def discrete_decay(t: np.ndarray, peaks: list[tuple[float, float, float]]) -> np.ndarray:
    return np.asarray(sum(a * np.exp(-t / t0) for a, t0, _ in peaks))


def noisy(y: np.ndarray, seed: int) -> np.ndarray:
    return y + y.max() / SNR * np.random.default_rng(seed).standard_normal(y.shape)


def matched_peaks(result: sorvane.DecaySpectrum, truth: list[tuple[float, float, float]]
                  ) -> list[tuple[float, float, float]]:
    """(position, area, std ln τ) of the len(truth) largest peaks, in ascending τ."""
    p = result.peaks()
    biggest = np.sort(np.argsort(p["area"])[::-1][:len(truth)])
    assert biggest.size == len(truth), p
    return [(p["position"][i], p["area"][i], p["std_log_tau"][i]) for i in biggest]


SINGLE = [(1.0, 1.0, 0.3)]
APART_10 = [(1.0, 0.1, 0.2), (0.8, 1.0, 0.2)]
APART_30 = [(0.6, 0.1, 0.2), (1.0, 3.0, 0.2)]


# -- recovery ------------------------------------------------------------------------------

@pytest.mark.parametrize("regularization", ["gcv", "lcurve"])
@pytest.mark.parametrize("truth, seed", [(SINGLE, 1), (APART_10, 2), (APART_30, 3)],
                         ids=["lognormal", "bimodal_10x", "bimodal_30x"])
def test_lognormal_distributions_are_recovered(truth: list[tuple[float, float, float]], seed: int,
                                               regularization: str) -> None:
    y = noisy(lognormal_decay(T, truth), seed)
    r = sorvane.decay_spectrum(T, y, regularization=regularization)
    assert r.success, r.message
    for (pos, area, std), (a, t0, s) in zip(matched_peaks(r, truth), truth):
        assert pos == pytest.approx(t0, rel=0.1)
        assert area == pytest.approx(a, rel=0.1)
        assert std == pytest.approx(s, rel=0.5)
    # The noise is what remains: χ² per sample near σ² (no sigma given, so W = 1).
    sigma = y.max() / SNR
    assert r.chisqr / T.size / sigma**2 == pytest.approx(1.0, abs=0.3)


# The L-curve corner smooths more than GCV here; both peaks stay far narrower than the
# log-normals above (σ of ln τ 0.2 to 0.3).
@pytest.mark.parametrize("regularization, widest", [("gcv", 0.1), ("lcurve", 0.25)])
def test_two_discrete_exponentials_give_two_narrow_peaks(regularization: str, widest: float) -> None:
    truth = [(1.0, 0.05, 0.0), (0.7, 2.0, 0.0)]
    r = sorvane.decay_spectrum(T, noisy(discrete_decay(T, truth), 4), regularization=regularization)
    for (pos, area, std), (a, t0, _) in zip(matched_peaks(r, truth), truth):
        assert pos == pytest.approx(t0, rel=0.05)
        assert area == pytest.approx(a, rel=0.05)
        assert std < widest


def test_offset_is_fitted_as_a_free_baseline() -> None:
    y = noisy(discrete_decay(T, [(1.0, 0.05, 0.0), (0.7, 2.0, 0.0)]), 5) - 0.25
    with_offset = sorvane.decay_spectrum(T, y, offset=True)
    assert with_offset.offset == pytest.approx(-0.25, abs=5e-3)
    assert with_offset.total_area == pytest.approx(1.7, rel=0.05)
    without = sorvane.decay_spectrum(T, y)
    assert without.offset == 0.0
    assert without.chisqr > 100 * with_offset.chisqr  # a negative baseline cannot be fitted


# -- recovery kernels (T1 distributions) -----------------------------------------------------

T_REC = np.geomspace(1e-3, 30.0, 60)
DEPTH = {"inversion_recovery": 2.0, "saturation_recovery": 1.0}


def lognormal_recovery(kind: str, t: np.ndarray, peaks: list[tuple[float, float, float]],
                       baseline: float) -> np.ndarray:
    """Σ area·(1 − depth·∫ g(ln τ)·e^(−t/τ) d ln τ) + baseline: the plateau less the decay."""
    area = sum(a for a, _, _ in peaks)
    return area - DEPTH[kind] * lognormal_decay(t, peaks) + baseline


@pytest.mark.parametrize("kind", ["inversion_recovery", "saturation_recovery"])
@pytest.mark.parametrize("truth, baseline, seed", [
    ([(1.0, 0.3, 0.3)], 0.0, 21),
    ([(0.6, 0.02, 0.3), (1.0, 1.0, 0.3)], -0.1, 22),
], ids=["one_peak", "two_peaks_with_baseline"])
def test_recovery_distributions_are_recovered(kind: str, truth: list[tuple[float, float, float]],
                                              baseline: float, seed: int) -> None:
    clean = lognormal_recovery(kind, T_REC, truth, baseline)
    y = clean + np.abs(clean).max() / 1000.0 * np.random.default_rng(seed).standard_normal(T_REC.size)
    r = sorvane.decay_spectrum(T_REC, y, kernel=kind)  # type: ignore[arg-type]
    assert isinstance(r, sorvane.DecaySpectrum) and r.success, r.message
    for (pos, area, _), (a, t0, _) in zip(matched_peaks(r, truth), truth):
        assert pos == pytest.approx(t0, rel=0.1)
        assert area == pytest.approx(a, rel=0.1)
    # The baseline is always fitted for a recovery and comes back as the offset.
    assert r.offset == pytest.approx(baseline, abs=0.03)
    np.testing.assert_allclose(r.predict(T_REC), r.fit, rtol=1e-9, atol=1e-12)
    assert r.kernel == kind and kind.replace("_", " ") in r.report()


def test_recovery_batch_keeps_each_baseline() -> None:
    truth = [(1.0, 0.3, 0.3)]
    rows = np.stack([lognormal_recovery("inversion_recovery", T_REC, truth, b)
                     for b in (0.0, 0.2, -0.2)])
    rows = rows + 1e-3 * np.random.default_rng(23).standard_normal(rows.shape)
    r = sorvane.decay_spectrum(T_REC, rows, kernel="inversion_recovery")
    assert isinstance(r, sorvane.DecaySpectra) and r.kernel == "inversion_recovery"
    np.testing.assert_allclose(r.offset, [0.0, 0.2, -0.2], atol=0.02)
    one = r.curve(1)
    assert one.kernel == "inversion_recovery"
    assert one.peaks()["position"][0] == pytest.approx(0.3, rel=0.1)
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    assert "T1 (inversion recovery)" in r.plot().get_title()
    ax = one.plot()
    assert "T1" in ax.get_title() and "recovery" in ax.get_xlabel()
    plt.close("all")


def test_spectra_pickled_before_the_kernel_field_read_as_decays(
        bimodal: sorvane.DecaySpectrum) -> None:
    state = bimodal.__getstate__()
    old = {"version": 1, "fields": {k: x for k, x in state["fields"].items() if k != "kernel"}}
    back = sorvane.DecaySpectrum.__new__(sorvane.DecaySpectrum)
    back.__setstate__(old)
    assert back == bimodal


# -- non-negativity, consistency, determinism ------------------------------------------------

@pytest.mark.parametrize("options", [
    {}, {"regularization": "lcurve"}, {"penalty": "identity"}, {"offset": True},
    {"regularization": 0.0}, {"regularization": 1e-3, "penalty": "identity", "offset": True},
], ids=["gcv", "lcurve", "identity", "offset", "plain_nnls", "fixed_identity_offset"])
def test_amplitudes_are_non_negative_and_the_fit_is_the_model(options: dict[str, Any]) -> None:
    y = noisy(lognormal_decay(T, APART_10), 6) + (0.1 if options.get("offset") else 0.0)
    r = sorvane.decay_spectrum(T, y, **options)
    assert np.all(r.amplitudes >= 0)
    assert np.all(np.isfinite(r.amplitudes))
    np.testing.assert_allclose(r.predict(T), r.fit, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(r.residuals, y - r.fit)
    widths = np.gradient(np.log(r.tau))
    np.testing.assert_allclose(r.density * widths, r.amplitudes, rtol=1e-12)
    assert r.alpha in r.alphas
    assert r.alphas.shape == r.criterion.shape == r.residual_norms.shape == r.penalty_norms.shape


def test_same_data_give_the_same_alpha_and_spectrum() -> None:
    y = noisy(lognormal_decay(T, APART_30), 7)
    first = sorvane.decay_spectrum(T, y)
    again = sorvane.decay_spectrum(T, y.copy())
    assert again == first
    copies = sorvane.decay_spectrum(T, np.stack([y, y, y]), threads=2)
    assert isinstance(copies, sorvane.DecaySpectra)
    for i in range(3):
        assert copies.curve(i).alpha == first.alpha
        np.testing.assert_array_equal(copies.amplitudes[i], first.amplitudes)
    # The chosen α's spectrum is the fixed-α spectrum, whatever path the search took.
    fixed = sorvane.decay_spectrum(T, y, regularization=first.alpha)
    np.testing.assert_array_equal(fixed.amplitudes, first.amplitudes)


def test_scaling_sigma_rescales_alpha_and_chisqr_only() -> None:
    y = noisy(lognormal_decay(T, SINGLE), 8)
    plain = sorvane.decay_spectrum(T, y)
    weighted = sorvane.decay_spectrum(T, y, sigma=1e-3)
    np.testing.assert_allclose(weighted.amplitudes, plain.amplitudes, rtol=1e-6,
                               atol=1e-9 * plain.amplitudes.max())
    assert weighted.alpha == pytest.approx(plain.alpha / 1e-3, rel=1e-12)
    assert weighted.chisqr == pytest.approx(plain.chisqr / 1e-6, rel=1e-6)


@pytest.mark.parametrize("scale, with_sigma", [
    (1e-200, False), (1e-100, False), (1e100, False), (1e200, False),
    (1e-300, True), (1e-100, True), (1e200, True)])
def test_spectrum_is_the_same_at_any_scale(scale: float, with_sigma: bool) -> None:
    # Scaling y scales the distribution, fit and offset; scaling σ along divides α by the
    # scale and leaves χ² alone. Near the ends of the double range nothing may overflow.
    y = noisy(lognormal_decay(T, SINGLE), 8)
    sigma = np.full_like(y, 1e-3)
    unit = sorvane.decay_spectrum(T, y, sigma=sigma if with_sigma else None, offset=True)
    r = sorvane.decay_spectrum(T, y * scale, sigma=sigma * scale if with_sigma else None,
                               offset=True)
    assert np.all(np.isfinite(r.amplitudes))
    # χ² scales as y² without σ: past 1e154 it has no double and reads inf, but the
    # distribution is the answer and stands.
    assert r.success and np.isfinite(r.chisqr) == (with_sigma or scale < 1e154)
    assert r.alpha * (scale if with_sigma else 1.0) == pytest.approx(unit.alpha, rel=1e-12)
    np.testing.assert_allclose(r.amplitudes / scale, unit.amplitudes, rtol=1e-9,
                               atol=1e-12 * unit.amplitudes.max())
    np.testing.assert_allclose(r.fit / scale, unit.fit, rtol=1e-9, atol=1e-12 * y.max())
    if with_sigma or abs(np.log10(scale)) <= 100:
        chisqr = r.chisqr / (1.0 if with_sigma else scale * scale)
        assert chisqr == pytest.approx(unit.chisqr, rel=1e-9)
    assert r.effective_params == pytest.approx(unit.effective_params, rel=1e-9)


def test_nnls_matches_scipy_on_the_augmented_system() -> None:
    scipy_optimize = pytest.importorskip("scipy.optimize")
    rng = np.random.default_rng(9)
    b, d = rng.standard_normal((60, 25)), rng.standard_normal(60)
    x, rnorm = _native.nnls(b, d)
    xs, rs = scipy_optimize.nnls(b, d)
    np.testing.assert_allclose(x, xs, atol=1e-12)
    assert rnorm == pytest.approx(rs, rel=1e-12)


# -- many curves -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def stack() -> np.ndarray:
    truths = [SINGLE, APART_10, APART_30]
    return np.stack([np.stack([noisy(lognormal_decay(T, truths[(i + j) % 3]), 10 * i + j)
                               for j in range(3)]) for i in range(2)])


def test_many_curves_per_curve_alpha_equal_single_fits(stack: np.ndarray) -> None:
    r = sorvane.decay_spectrum(T, stack, regularization="lcurve")
    assert isinstance(r, sorvane.DecaySpectra)
    assert r.shape == (2, 3)
    assert r.amplitudes.shape == (2, 3, 100) and r.fit.shape == stack.shape
    assert r.alphas.shape == r.criterion.shape == (2, 3, r.alphas.shape[-1])
    one = sorvane.decay_spectrum(T, stack[1, 2], regularization="lcurve")
    assert r.curve((1, 2)) == one
    assert len(np.unique(r.alpha)) > 1
    # A stack's peaks: every curve's, padded with NaN to the most peaks of any curve.
    peaks, single = r.peaks(), one.peaks()
    n = single["area"].size
    for name, values in single.items():
        np.testing.assert_array_equal(peaks[name][1, 2, :n], values)
    assert np.all(np.isnan(peaks["area"][1, 2, n:])) and peaks["area"].shape[:2] == (2, 3)
    np.testing.assert_allclose(np.exp(r.mean_log_tau[1, 2]),
                               np.exp(np.sum(one.amplitudes * np.log(one.tau)) / one.total_area))


def test_shared_alpha_is_one_alpha_for_every_curve(stack: np.ndarray) -> None:
    sigma = np.full(stack.shape, stack.max() / SNR)
    r = sorvane.decay_spectrum(T, stack, shared_alpha=True, sigma=sigma, threads=1)
    assert isinstance(r, sorvane.DecaySpectra)
    assert np.all(r.alpha == r.alpha.flat[0])
    assert r.alphas.ndim == 1 and r.criterion.shape == r.alphas.shape
    fixed = sorvane.decay_spectrum(T, stack[0, 1], sigma=sigma[0, 1], regularization=float(r.alpha[0, 1]))
    np.testing.assert_array_equal(r.amplitudes[0, 1], fixed.amplitudes)
    again = sorvane.decay_spectrum(T, stack, shared_alpha=True, sigma=sigma)
    assert again == r  # any thread count


def test_progress_bar_counts_both_passes(stack: np.ndarray, capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm")
    flat = stack.reshape(-1, T.size)
    r = sorvane.decay_spectrum(T, flat, shared_alpha=True, progress=True)
    err = capsys.readouterr().err
    assert "decay_spectrum" in err and f"{2 * flat.shape[0]}/{2 * flat.shape[0]}" in err
    assert r == sorvane.decay_spectrum(T, flat, shared_alpha=True)


def test_no_curves_give_empty_results() -> None:
    r = sorvane.decay_spectrum(T, np.empty((0, T.size)))
    assert isinstance(r, sorvane.DecaySpectra)
    assert r.amplitudes.shape == (0, 100) and r.alpha.shape == (0,)
    assert "0 (shape (0,))" in r.report()
    assert r.peaks()["area"].shape == (0, 0)


# -- errors ----------------------------------------------------------------------------------

Y = noisy(lognormal_decay(T, SINGLE), 11)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"t": -T}, ValueError, "t must be >= 0"),
    ({"t": np.ones_like(T)}, ValueError, "t must span an interval"),
    ({"y": Y[:-1]}, ValueError, "t and y differ in length"),
    ({"tau": [1.0, 3.0, 2.0]}, ValueError, "tau must be strictly increasing"),
    ({"tau": [1.0, 2.0]}, ValueError, "tau needs at least 3 values"),
    ({"sigma": 0.0}, ValueError, "sigma must be > 0"),
    ({"sigma": np.ones(5)}, ValueError, "sigma must be a scalar, one value per sample"),
    ({"regularization": "aic"}, ValueError, "regularization must be one of 'gcv', 'lcurve'"),
    ({"regularization": -1.0}, ValueError, "regularization must be >= 0"),
    ({"regularization": True}, TypeError, "regularization must be 'gcv', 'lcurve' or a number"),
    ({"penalty": "tv"}, ValueError, "penalty must be one of 'curvature', 'identity'"),
    ({"offset": 1}, TypeError, "offset must be True or False"),
    ({"alphas": [1.0, 2.0], "regularization": "lcurve"}, ValueError, "alphas needs at least 3"),
    ({"alphas": [1.0, 2.0, 3.0], "regularization": 0.1}, ValueError, "alphas is searched only"),
    ({"threads": 0}, ValueError, "threads must be >= 1"),
])
def test_errors_name_the_function_and_the_argument(kwargs: dict[str, Any], exc: type[Exception],
                                                   message: str) -> None:
    args = {"t": T, "y": Y, **kwargs}
    with pytest.raises(exc, match=f"^decay_spectrum: {message}"):
        sorvane.decay_spectrum(args.pop("t"), args.pop("y"), **args)


def test_searched_alpha_at_the_grid_edge_is_reported() -> None:
    r = sorvane.decay_spectrum(T, Y, alphas=[1e-12, 1e-11, 1e-10])
    assert r.alpha == 1e-10
    assert "edge of the searched range" in r.message


# -- the result ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def bimodal() -> sorvane.DecaySpectrum:
    r = sorvane.decay_spectrum(T, noisy(lognormal_decay(T, APART_30), 12))
    assert isinstance(r, sorvane.DecaySpectrum)
    return r


def test_result_reports_serialises_and_pickles(bimodal: sorvane.DecaySpectrum) -> None:
    text = bimodal.report()
    assert "[[ Decay-time spectrum ]]" in text and "[[ Peaks ]]" in text
    data = json.loads(json.dumps(bimodal.to_dict()))
    assert data["type"] == "DecaySpectrum" and len(data["amplitudes"]) == 100
    assert pickle.loads(pickle.dumps(bimodal)) == bimodal
    frame = bimodal.to_dataframe()
    assert list(frame.columns) == ["tau", "amplitude", "density"] and len(frame) == 100
    assert set(bimodal.peaks()) == {"position", "width", "area", "mean_log_tau", "std_log_tau"}
    assert f"n_peaks={bimodal.peaks()['area'].size}" in repr(bimodal)


def test_peak_options_reach_the_split(bimodal: sorvane.DecaySpectrum) -> None:
    default = bimodal.peaks()
    everything = bimodal.peaks(prominence=0.0, min_area=0.0)
    assert everything["area"].size > default["area"].size
    assert np.sum(everything["area"]) == pytest.approx(bimodal.total_area, rel=1e-12)
    assert bimodal.peaks(min_area=0.9)["area"].size == 0
    with pytest.raises(ValueError, match="DecaySpectrum.peaks: prominence must be <= 1"):
        bimodal.peaks(prominence=2.0)


def test_plots(bimodal: sorvane.DecaySpectrum, stack: np.ndarray) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ax = bimodal.plot()
    assert ax.get_xscale() == "log" and len(ax.figure.axes) == 2
    _, own = plt.subplots()
    assert bimodal.plot(ax=own) is own and len(own.figure.axes) == 1
    many = sorvane.decay_spectrum(T, stack[0], regularization=1e-2)
    assert isinstance(many, sorvane.DecaySpectra)
    assert many.plot().get_xscale() == "log"
    assert len(many.to_dataframe()) == 3
    plt.close("all")


# -- command line ----------------------------------------------------------------------------

def test_command_line_report_json_and_plot(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "decay.csv"
    np.savetxt(path, np.column_stack([T, Y]), delimiter=",", header="t,signal", comments="")
    assert main(["spectrum", str(path)]) == 0
    assert "[[ Peaks ]]" in capsys.readouterr().out
    png = tmp_path / "spectrum.png"
    assert main(["spectrum", str(path), "--json", "--regularization", "lcurve", "--plot", str(png)]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["regularization"] == "lcurve" and min(out["amplitudes"]) >= 0
    assert png.read_bytes()[:4] == b"\x89PNG"
    assert main(["spectrum", str(path), "--regularization", "smooth"]) == 2
    assert "--regularization 'smooth'" in capsys.readouterr().err
    assert main(["spectrum", str(path), "--regularization", "-1"]) == 2
    assert "regularization must be >= 0" in capsys.readouterr().err
    rec = tmp_path / "t1.csv"
    y_rec = lognormal_recovery("inversion_recovery", T_REC, [(1.0, 0.3, 0.3)], 0.0)
    np.savetxt(rec, np.column_stack([T_REC, y_rec]), delimiter=",")
    assert main(["spectrum", str(rec), "--kernel", "inversion_recovery"]) == 0
    assert "inversion recovery" in capsys.readouterr().out
