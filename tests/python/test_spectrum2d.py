"""decay_spectrum_2d: seeded T1–T2, T2–T2, saturation–T2 and D–T2 maps of log-normal peaks at
SNR 100 (positions and volumes), close peaks that merge, the free baseline of a recovery axis,
the α rules, errors, the result object and the command line."""

from __future__ import annotations

import pickle
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import sorvane
from _interrupt import interrupt_during
from sorvane.cli import main

SNR = 100.0
WIDTH = 0.3  # σ of ln τ of every peak
T1 = np.geomspace(1e-3, 10.0, 30)        # recovery delays
T2 = np.arange(1, 1201) * 1e-3            # echo times
B = np.linspace(0.0, 8.0, 24)             # b-values (units where D ~ 0.01 to 3)


def entry(kernel: str, t: np.ndarray, tau: np.ndarray) -> np.ndarray:
    e = np.exp(-np.multiply.outer(t, tau)) if kernel == "diffusion" else \
        np.exp(-np.multiply.outer(t, 1.0 / tau))
    return {"exponential": e, "diffusion": e, "inversion_recovery": 1.0 - 2.0 * e,
            "saturation_recovery": 1.0 - e}[kernel]


def lognormal_profile(kernel: str, t: np.ndarray, centre: float) -> np.ndarray:
    """∫ N(ln τ; ln centre, WIDTH)·K(t, τ) d ln τ by a fine quadrature."""
    u = np.linspace(np.log(centre) - 8 * WIDTH, np.log(centre) + 8 * WIDTH, 1601)
    g = np.exp(-((u - np.log(centre)) ** 2) / (2 * WIDTH**2)) / (np.sqrt(2 * np.pi) * WIDTH)
    return np.asarray(entry(kernel, t, np.exp(u)) @ g * (u[1] - u[0]))


def simulate(kernels: tuple[str, str], t1: np.ndarray, t2: np.ndarray,
             peaks: list[tuple[float, float, float]], seed: int,
             baseline: np.ndarray | None = None) -> tuple[np.ndarray, float]:
    """Σ volume·g1(t1)·g2(t2)ᵀ over separable log-normal peaks (τ1, τ2, volume), a baseline
    along the first axis if given, and Gaussian noise of σ = max|Y|/SNR."""
    y = sum(v * np.outer(lognormal_profile(kernels[0], t1, a),
                         lognormal_profile(kernels[1], t2, b)) for a, b, v in peaks)
    y = np.asarray(y)
    if baseline is not None:
        y = y + baseline[None, :]
    sigma = float(np.max(np.abs(y))) / SNR
    return y + sigma * np.random.default_rng(seed).standard_normal(y.shape), sigma


def matched(result: sorvane.DecaySpectrum2D, truth: list[tuple[float, float, float]]
            ) -> list[tuple[np.ndarray, float]]:
    """(position, volume) of the found peak nearest (in log distance) to each true one."""
    p = result.peaks()
    out = []
    for a, b, _ in truth:
        d = np.hypot(np.log(p["position"][:, 0] / a), np.log(p["position"][:, 1] / b))
        i = int(np.argmin(d))
        out.append((p["position"][i], float(p["volume"][i])))
    return out


TAU = np.geomspace(1e-3, 20.0, 100)
D = np.geomspace(1e-2, 10.0, 100)

CASES = [
    pytest.param(("inversion_recovery", "exponential"), T1, T2, TAU, TAU,
                 [(0.03, 0.01, 1.0), (0.5, 0.15, 0.7)], None, 1, id="t1t2_two_peaks"),
    pytest.param(("inversion_recovery", "exponential"), T1, T2, TAU, TAU,
                 [(0.01, 0.005, 0.8), (0.08, 0.03, 1.0), (0.6, 0.15, 0.7)], None, 2,
                 id="t1t2_three_peaks"),
    pytest.param(("saturation_recovery", "exponential"), T1, T2, TAU, TAU,
                 [(0.02, 0.1, 1.0), (0.4, 0.01, 0.6)], np.exp(-T2 / 0.3) * 0.2, 3,
                 id="saturation_t2_with_baseline"),
    pytest.param(("diffusion", "exponential"), B, T2, D, TAU,
                 [(2.0, 0.1, 1.0), (0.1, 0.02, 0.8)], None, 4, id="d_t2_two_peaks"),
    pytest.param(("exponential", "exponential"), T2[::10], T2, TAU, TAU,
                 [(0.01, 0.1, 1.0), (0.1, 0.01, 1.0)], None, 5, id="t2t2_exchange_pair"),
]


@pytest.mark.parametrize("kernels, t1, t2, tau1, tau2, truth, baseline, seed", CASES)
def test_lognormal_maps_are_recovered(kernels: tuple[str, str], t1: np.ndarray, t2: np.ndarray,
                                      tau1: np.ndarray, tau2: np.ndarray,
                                      truth: list[tuple[float, float, float]],
                                      baseline: np.ndarray | None, seed: int) -> None:
    y, _ = simulate(kernels, t1, t2, truth, seed, baseline)
    r = sorvane.decay_spectrum_2d(t1, t2, y, kernels=kernels, tau1=tau1, tau2=tau2)  # type: ignore[arg-type]
    assert r.success, r.message
    assert not any(w.code == "alpha-at-edge" for w in r.warnings)
    assert len(r.peaks()["volume"]) >= len(truth)
    for (a, b, vol), (pos, got) in zip(truth, matched(r, truth)):
        assert pos[0] == pytest.approx(a, rel=0.10)
        assert pos[1] == pytest.approx(b, rel=0.10)
        assert got == pytest.approx(vol, rel=0.15)
    assert np.all(r.amplitudes >= 0)
    if baseline is not None:
        # The baseline is a constant along the recovery axis: the fitted one, averaged down
        # the columns, follows the one put in to within the noise of a column mean.
        assert np.allclose(r.baseline[0], baseline, atol=0.05 * np.max(np.abs(y)))


def test_peaks_closer_than_the_resolution_come_out_as_one() -> None:
    truth = [(0.1, 0.05, 1.0), (0.12, 0.06, 1.0)]
    y, _ = simulate(("inversion_recovery", "exponential"), T1, T2, truth, 6)
    r = sorvane.decay_spectrum_2d(T1, T2, y, tau1=TAU, tau2=TAU)
    p = r.peaks(min_volume=0.0)
    main = int(np.argmax(p["volume"]))
    assert p["fraction"][main] > 0.98
    assert np.all(np.delete(p["fraction"], main) < 0.02)
    # Between the two true positions, in geometric terms.
    assert p["position"][main] == pytest.approx([np.sqrt(0.1 * 0.12), np.sqrt(0.05 * 0.06)],
                                               rel=0.10)


@pytest.fixture(scope="module")
def pair() -> tuple[np.ndarray, sorvane.DecaySpectrum2D]:
    y, _ = simulate(("inversion_recovery", "exponential"), T1, T2,
                             [(0.03, 0.01, 1.0), (0.5, 0.15, 0.7)], 7)
    tau = np.geomspace(1e-3, 20.0, 40)
    return y, sorvane.decay_spectrum_2d(T1, T2, y, tau1=tau, tau2=tau)


@pytest.mark.parametrize("options", [{"regularization": "brd"},
                                     {"regularization": "brd", "sigma": "true"},
                                     {"regularization": "lcurve"},
                                     {"threads": 2}],
                         ids=["brd_estimated_sigma", "brd_true_sigma", "lcurve",
                              "gcv_two_threads"])
def test_other_rules_and_threads_find_the_same_peaks(pair: tuple[np.ndarray, Any],
                                                     options: dict[str, Any]) -> None:
    y, ref = pair
    if options.get("sigma") == "true":
        # The σ of the simulation, max|Y|/SNR, from the noiseless part of the data.
        options = {**options, "sigma": float(np.max(np.abs(ref.fit))) / SNR}
    r = sorvane.decay_spectrum_2d(T1, T2, y, tau1=ref.tau1, tau2=ref.tau2, **options)
    assert r.success
    if options.get("regularization") == "lcurve":
        # The corner is a point of the searched grid, and its curvature the largest there.
        assert r.alpha in r.alphas
        assert r.criterion[list(r.alphas).index(r.alpha)] == np.nanmax(r.criterion)
        # The corner smooths more than GCV here: the peaks stay, broader.
        got = r.peaks()["position"][:2]
        np.testing.assert_allclose(got, [[0.03, 0.01], [0.5, 0.15]], rtol=0.2)
        return
    if "threads" in options:
        assert r.alpha == ref.alpha
        np.testing.assert_allclose(r.amplitudes, ref.amplitudes, atol=1e-9 * ref.amplitudes.max())
    got, want = r.peaks(), ref.peaks()
    np.testing.assert_allclose(got["position"][:2], want["position"][:2], rtol=0.1)
    np.testing.assert_allclose(got["volume"][:2], want["volume"][:2], rtol=0.1)


def test_noise_estimate_and_fit(pair: tuple[np.ndarray, sorvane.DecaySpectrum2D]) -> None:
    y, r = pair
    sigma = float(np.max(np.abs(y - r.residuals))) / SNR
    assert r.sigma == pytest.approx(sigma, rel=0.1)
    np.testing.assert_allclose(r.fit + r.residuals, y)
    # Without a given σ, χ² is the plain residual sum of squares.
    assert r.chisqr == pytest.approx(float(np.sum(r.residuals**2)))


def test_fixed_alpha_is_used_and_any_scale_gives_the_same_map(
        pair: tuple[np.ndarray, sorvane.DecaySpectrum2D]) -> None:
    y, r = pair
    a = sorvane.decay_spectrum_2d(T1, T2, y, tau1=r.tau1, tau2=r.tau2, regularization=r.alpha)
    assert a.alpha == r.alpha
    np.testing.assert_allclose(a.amplitudes, r.amplitudes, atol=1e-8 * r.amplitudes.max())
    s = sorvane.decay_spectrum_2d(T1, T2, 1e6 * y, tau1=r.tau1, tau2=r.tau2,
                                  regularization=r.alpha)
    np.testing.assert_allclose(s.amplitudes, 1e6 * r.amplitudes, atol=1e-2 * r.amplitudes.max())


def test_result_reports_pickles_and_converts(pair: tuple[np.ndarray, sorvane.DecaySpectrum2D],
                                             tmp_path: Path) -> None:
    _, r = pair
    text = r.report()
    assert "inversion recovery" in text and "Peaks" in text
    assert pickle.loads(pickle.dumps(r)) == r
    path = tmp_path / "map.json"
    r.to_json(path)
    assert sorvane.load(path) == r
    pytest.importorskip("xarray")
    da = r.to_xarray()
    assert da.dims == ("tau1", "tau2") and da.shape == r.amplitudes.shape
    assert float(da.sum()) == pytest.approx(r.total_volume)


def test_plot_has_map_and_margins(pair: tuple[np.ndarray, sorvane.DecaySpectrum2D]) -> None:
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    _, r = pair
    ax = r.plot()
    assert ax.get_xscale() == "log" and ax.get_yscale() == "log"
    assert len(ax.figure.axes) == 3
    assert "inversion recovery" in ax.get_ylabel()
    import matplotlib.pyplot as plt

    plt.close("all")


def test_progress_counts_the_alpha_grid(pair: tuple[np.ndarray, sorvane.DecaySpectrum2D],
                                        capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm")
    y, r = pair
    sorvane.decay_spectrum_2d(T1, T2, y, tau1=r.tau1, tau2=r.tau2, progress=True,
                              alphas=np.geomspace(1e-3, 10.0, 9))
    assert "9/9" in capsys.readouterr().err


def test_ctrl_c_stops_a_long_search() -> None:
    setup = """
import numpy as np, sorvane
rng = np.random.default_rng(8)
t1 = np.geomspace(1e-3, 5.0, 50); t2 = np.arange(1, 4001) * 2.5e-4
y = np.outer(1 - 2 * np.exp(-t1 / 0.1), np.exp(-t2 / 0.05)) + 0.01 * rng.standard_normal((50, 4000))
tau = np.geomspace(1e-3, 10.0, 150)
"""
    call = ("    sorvane.decay_spectrum_2d(t1, t2, y, tau1=tau, tau2=tau, threads=1, "
            "rank_tolerance=1e-7, alphas=np.geomspace(1e-4, 10.0, 2000))")
    run = interrupt_during(setup, call, delay=1.0)
    assert run.outcome == "INTERRUPTED", (run.outcome, run.lines, run.stderr[-2000:])


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"Y": np.ones((30, 5))}, ValueError, "shape"),
    ({"kernels": ("exponential", "gaussian")}, ValueError, "kernels"),
    ({"penalty": "curvature"}, ValueError, "identity"),
    ({"regularization": "discrepancy"}, ValueError, "regularization"),
    ({"regularization": 0.0}, ValueError, "regularization"),
    ({"regularization": "brd", "alphas": [1.0, 2.0]}, ValueError, "alphas"),
    ({"tau1": [1.0, 0.5, 2.0]}, ValueError, "tau1"),
    ({"sigma": -1.0}, ValueError, "sigma"),
])
def test_errors_name_the_argument(kwargs: dict[str, Any], exc: type[Exception], message: str) -> None:
    args: dict[str, Any] = {"Y": np.ones((T1.size, 50))}
    args.update(kwargs)
    with pytest.raises(exc, match=message):
        sorvane.decay_spectrum_2d(T1, T2[:50], args.pop("Y"), **args)


def test_command_line_map_and_plot(pair: tuple[np.ndarray, sorvane.DecaySpectrum2D],
                                   tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    y, _ = pair
    np.save(tmp_path / "y.npy", y)
    np.savetxt(tmp_path / "t1.csv", T1)
    np.savetxt(tmp_path / "t2.csv", T2)
    argv = [str(tmp_path / "y.npy"), "--t1", str(tmp_path / "t1.csv"), "--t2",
            str(tmp_path / "t2.csv"), "--kernels", "inversion_recovery,exponential",
            "--tau", "40"]
    assert main(["spectrum2d", *argv]) == 0
    out = capsys.readouterr().out
    assert "Two-dimensional spectrum" in out and "Peaks" in out
    pytest.importorskip("matplotlib")
    assert main(["spectrum2d", *argv, "--plot", str(tmp_path / "map.png")]) == 0
    assert (tmp_path / "map.png").stat().st_size > 0
    assert main(["spectrum2d", *argv[:5], "--kernels", "exponential,nope"]) == 2
