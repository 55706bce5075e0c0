"""Anisotropy fits: parallel and perpendicular Poisson histograms simulated from exact bin
integrals of exponentials convolved with a Gaussian IRF (the IRF measured with a floor and
counting noise), recovery within the standard errors over seeded sets, fixed parameters,
the automatic choice, errors of bad arguments, saving, the batch and the command line."""

from __future__ import annotations

import math
import pickle
import warnings
from pathlib import Path

import numpy as np
import pytest

import sorvane
from sorvane.cli import main

WIDTH = 0.05  # ns per bin
T = WIDTH * np.arange(256)
IRF_AT, IRF_SD = 1.5, 0.08
_erfc = np.vectorize(math.erfc)


def _phi(x: np.ndarray) -> np.ndarray:
    return 0.5 * _erfc(-x / math.sqrt(2.0))


def _emg_cdf(x: np.ndarray, rate: float) -> np.ndarray:
    """∫ from −∞ to x of the Gaussian IRF convolved with e^(−rate·t), t ≥ 0."""
    z = (x - IRF_AT) / IRF_SD
    return (_phi(z) - np.exp(-rate * (x - IRF_AT) + 0.5 * (rate * IRF_SD) ** 2)
            * _phi(z - rate * IRF_SD)) / rate


def _bins(rate: float) -> np.ndarray:
    """The bin means of IRF ⊛ e^(−rate·t), the IRF of unit area."""
    return (_emg_cdf(T + WIDTH / 2, rate) - _emg_cdf(T - WIDTH / 2, rate)) / WIDTH


def _channels(a, tau, r0, theta, g, offset=0.0):
    vv = np.zeros(T.size)
    vh = np.zeros(T.size)
    for ai, ti in zip(a, tau):
        e0 = _bins(1.0 / ti)
        s = sum(rk * _bins(1.0 / ti + 1.0 / tk) for rk, tk in zip(r0, theta))
        vv += ai * (e0 + 2.0 * s) / 3.0
        vh += ai * (e0 - s) / (3.0 * g)
    return vv + offset, vh + offset


def _irf(rng: np.random.Generator) -> np.ndarray:
    """The IRF as measured: 40 000 counts over a floor of 5 per bin."""
    area = _phi((T + WIDTH / 2 - IRF_AT) / IRF_SD) - _phi((T - WIDTH / 2 - IRF_AT) / IRF_SD)
    return rng.poisson(4e4 * area + 5.0).astype(float)


CASES = {
    "1L1R": dict(a=[4000.0], tau=[4.0], r0=[0.35], theta=[1.2], g=1.25),
    "2L1R": dict(a=[3000.0, 2500.0], tau=[0.8, 4.5], r0=[0.3], theta=[2.0], g=0.8),
    "1L2R": dict(a=[6000.0], tau=[4.0], r0=[0.15, 0.2], theta=[0.25, 3.0], g=1.1),
}


BACKGROUND = 2.0  # dark counts per bin in each channel


def _data(case: dict, seed: int, offset: float = BACKGROUND):
    rng = np.random.default_rng(seed)
    vv, vh = _channels(case["a"], case["tau"], case["r0"], case["theta"], case["g"], offset)
    return rng.poisson(vv).astype(float), rng.poisson(vh).astype(float), _irf(rng)


def _fit(case: dict, vv, vh, irf, **kw):
    kw.setdefault("n_lifetimes", len(case["tau"]))
    kw.setdefault("n_rotations", len(case["theta"]))
    kw.setdefault("offset", True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        return sorvane.fit_anisotropy(T, vv, vh, irf=irf, g_factor=case["g"], **kw)


@pytest.fixture(scope="module")
def one() -> sorvane.AnisotropyFit:
    case = CASES["1L1R"]
    return _fit(case, *_data(case, 1))


@pytest.mark.parametrize("name", list(CASES))
def test_recovery_within_three_standard_errors(name: str) -> None:
    case = CASES[name]
    inside = total = 0
    for seed in range(8):
        fit = _fit(case, *_data(case, 100 + seed))
        assert fit.success, fit.message
        for key, truth in (("amplitudes", "a"), ("lifetimes", "tau"), ("r0", "r0"),
                           ("rotation_times", "theta")):
            value = getattr(fit, key)
            err = getattr(fit, key + "_stderr")
            assert np.all(np.isfinite(err)) and np.all(err > 0)
            inside += int(np.count_nonzero(np.abs(value - case[truth]) <= 3.0 * err))
            total += value.size
        assert abs(fit.irf_shift) < 2 * WIDTH
    assert inside >= 0.9 * total, f"{inside} of {total} within 3 standard errors"


def test_result_shows_and_saves_itself(one: sorvane.AnisotropyFit, tmp_path: Path) -> None:
    fit = one
    assert fit.parameter_names == ["amplitude1", "lifetime1", "r0_1", "theta1", "offset",
                                   "irf_shift"]
    assert fit.covariance.shape == (6, 6) and not fit.fixed.any()
    assert set(fit.errors) == set(fit.parameter_names)
    assert fit.errors["theta1"] == pytest.approx(fit.rotation_times_stderr[0])
    assert fit.r0_sum == pytest.approx(fit.r0[0])
    frame = fit.to_dataframe()
    assert list(frame["parameter"]) == fit.parameter_names
    assert frame["value"][3] == fit.rotation_times[0] and frame["value"][4] == fit.offset
    # predict: both channels, the bins' model at the bin centres.
    both = fit.predict(T[10:20])
    assert both.shape == (2, 10)
    np.testing.assert_allclose(both, fit.model[:, 10:20])
    np.testing.assert_allclose(fit.model + fit.residuals, np.stack([fit.vv, fit.vh]))
    text = fit.report()
    assert "Rotations" in text and "Lifetimes" in text and "r0 sum" in text
    assert pickle.loads(pickle.dumps(fit)) == fit
    fit.to_json(tmp_path / "fit.json")
    assert sorvane.load(tmp_path / "fit.json") == fit
    assert sorvane.AnisotropyFit.from_dict(fit.to_dict(exact=True)) == fit
    import matplotlib

    matplotlib.use("Agg")
    ax = fit.plot()
    assert len(ax.figure.axes) == 2
    import matplotlib.pyplot as plt

    _, own = plt.subplots()
    assert fit.plot(ax=own) is own
    plt.close("all")


def test_predict_without_irf_matches_the_model_at_point_samples() -> None:
    # Point samples after the pulse: the model is analytic, so predict equals the fit.
    t = np.linspace(0.0, 12.0, 120)
    tau, theta, r0, g = 3.0, 1.0, 0.3, 1.2
    vv = 500.0 * np.exp(-t / tau) * (1 + 2 * r0 * np.exp(-t / theta)) / 3
    vh = 500.0 * np.exp(-t / tau) * (1 - r0 * np.exp(-t / theta)) / (3 * g)
    fit = sorvane.fit_anisotropy(t, vv, vh, g_factor=g, noise="gaussian", n_lifetimes=1,
                                 n_rotations=1)
    assert fit.success, fit.message
    assert fit.lifetimes[0] == pytest.approx(tau, rel=1e-6)
    assert fit.rotation_times[0] == pytest.approx(theta, rel=1e-6)
    assert fit.r0[0] == pytest.approx(r0, rel=1e-6)
    np.testing.assert_allclose(fit.predict(t), np.stack([vv, vh]), rtol=1e-6, atol=1e-9)
    assert np.isnan(fit.irf_shift)


@pytest.mark.parametrize("name, value", [
    ("lifetime1", 4.0), ("theta1", 1.2), ("r0_1", 0.35), ("amplitude1", 4000.0),
    ("irf_shift", 0.0), ("offset", BACKGROUND)])
def test_fixed_parameter_is_held(name: str, value: float) -> None:
    case = CASES["1L1R"]
    fit = _fit(case, *_data(case, 7), fix={name: value})
    assert fit.success, fit.message
    flags = dict(zip(fit.parameter_names, fit.fixed))
    if name == "irf_shift":  # a shift given is not a parameter of the fit
        assert "irf_shift" not in flags and not any(flags.values())
    else:
        assert flags[name] and sum(flags.values()) == 1
        i = fit.parameter_names.index(name)
        assert fit.covariance[i, i] == 0.0
    reported = {"lifetime1": fit.lifetimes[0], "theta1": fit.rotation_times[0],
                "r0_1": fit.r0[0], "amplitude1": fit.amplitudes[0], "irf_shift": fit.irf_shift,
                "offset": fit.offset}
    assert reported[name] == value
    # The free parameters still find the truth.
    assert fit.lifetimes[0] == pytest.approx(4.0, rel=0.03)
    assert fit.rotation_times[0] == pytest.approx(1.2, rel=0.1)
    assert fit.r0[0] == pytest.approx(0.35, abs=0.03)


def test_automatic_choice_and_candidates() -> None:
    case = CASES["1L1R"]
    fit = _fit(case, *_data(case, 3), n_lifetimes="auto", n_rotations="auto")
    assert fit.success, fit.message
    assert (fit.n_lifetimes, fit.n_rotations) == (1, 1)
    c = fit.candidates
    assert len(c["n_lifetimes"]) >= 2
    chosen = int(np.flatnonzero(c["chosen"])[0])
    assert (c["n_lifetimes"][chosen], c["n_rotations"][chosen]) == (1, 1)
    assert "1 lifetime and 1 rotation chosen by BIC" in fit.message


def test_two_rotations_are_found_when_the_data_hold_them() -> None:
    case = CASES["1L2R"]
    fit = _fit(case, *_data(case, 5), n_rotations="auto")
    assert fit.n_rotations == 2, fit.report()


def test_sum_of_r0_beyond_the_limit_is_reported() -> None:
    # Data with a sum of 0.55: each r0 is inside its box, the sum is not.
    case = dict(a=[8000.0], tau=[4.0], r0=[0.3, 0.25], theta=[0.3, 3.0], g=1.0)
    vv, vh, irf = _data(case, 2)
    with pytest.warns(sorvane.SorvaneWarning, match="r0-sum-exceeded"):
        fit = sorvane.fit_anisotropy(T, vv, vh, irf=irf, n_lifetimes=1, n_rotations=2,
                                     offset=True)
    assert fit.r0_sum > 0.4
    assert any(w.code == "r0-sum-exceeded" for w in fit.warnings)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(vh=np.ones(10)), ValueError, "same length|length"),
    (dict(g_factor=0.0), ValueError, "g_factor"),
    (dict(sigma=1.0), ValueError, "sigma cannot be given"),
    (dict(vv=-np.ones(T.size)), ValueError, "vv"),
    (dict(fix={"lifetime1": 3.0}, n_lifetimes="auto"), ValueError, "integer n_lifetimes"),
    (dict(fix={"r0_1": 0.5}), ValueError, r"fix\['r0_1'\]"),
    (dict(fix={"beta": 0.5}), ValueError, "no parameter 'beta'"),
    (dict(n_rotations=4), ValueError, "n_rotations"),
    (dict(n_lifetimes="two"), ValueError, "n_lifetimes"),
    (dict(fix={"irf_shift": 0.0}, irf_shift=0.1), ValueError, "conflicts"),
    (dict(noise="gaussian", sigma=np.ones((3, T.size))), ValueError, "sigma must be"),
])
def test_bad_arguments(kwargs: dict, error: type, match: str) -> None:
    case = CASES["1L1R"]
    vv, vh, irf = _data(case, 0)
    args = dict(vv=vv, vh=vh, irf=irf, n_lifetimes=1, n_rotations=1)
    args.update(kwargs)
    with pytest.raises(error, match=match):
        sorvane.fit_anisotropy(T, args.pop("vv"), args.pop("vh"), **args)


def test_batch_equals_single_fits() -> None:
    case = CASES["1L1R"]
    pairs = [_data(case, 40 + i) for i in range(4)]
    irf = pairs[0][2]
    VV = np.stack([p[0] for p in pairs]).reshape(2, 2, -1)
    VH = np.stack([p[1] for p in pairs]).reshape(2, 2, -1)
    VH[1, 1, 3] = np.nan  # an unusable pair
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        batch = sorvane.fit_anisotropy_batch(T, VV, VH, irf=irf, g_factor=case["g"],
                                             n_lifetimes=1, n_rotations=1, offset=True,
                                             threads=2)
    assert batch.shape == (2, 2) and batch.rotation_times.shape == (2, 2, 1)
    assert batch.success.tolist() == [[True, True], [True, False]]
    assert batch.failures() == {sorvane.AnisotropyBatchFit.REASONS[4]: 1}
    for i in range(3):
        single = _fit(case, VV.reshape(4, -1)[i], VH.reshape(4, -1)[i], irf)
        assert batch.rotation_times.reshape(4, -1)[i, 0] == single.rotation_times[0]
        assert batch.r0.reshape(4, -1)[i, 0] == single.r0[0]
        assert batch.lifetimes.reshape(4, -1)[i, 0] == single.lifetimes[0]
    assert pickle.loads(pickle.dumps(batch)) == batch
    assert sorvane.from_dict(batch.to_dict(exact=True)) == batch
    assert "fitted" in batch.report()


def test_command_line(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    case = CASES["1L1R"]
    vv, vh, irf = _data(case, 9)
    for name, values in (("vv", vv), ("vh", vh)):
        np.savetxt(tmp_path / f"{name}.csv", np.column_stack([T, values]), delimiter=",")
    np.savetxt(tmp_path / "irf.csv", irf)
    code = main(["anisotropy", str(tmp_path / "vv.csv"), str(tmp_path / "vh.csv"), "--irf",
                 str(tmp_path / "irf.csv"), "--g-factor", str(case["g"]), "--lifetimes", "1",
                 "--rotations", "1", "--offset", "--fix", "r0_1=0.35"])
    out = capsys.readouterr().out
    assert code == 0
    assert "Rotations" in out and "(fixed)" in out
    assert main(["anisotropy", str(tmp_path / "vv.csv"), str(tmp_path / "vh.csv"),
                 "--rotations", "x"]) == 2


def test_empty_pair_is_a_result_without_parameters() -> None:
    # Pixels of an image can hold no photons: a result that says so, not an exception.
    fit = sorvane.fit_anisotropy(T, np.zeros(T.size), np.zeros(T.size), n_lifetimes=1,
                                 n_rotations=1)
    assert not fit.success and "no decay" in fit.message
    assert fit.parameter_names == [] and fit.covariance.shape == (0, 0)
    assert pickle.loads(pickle.dumps(fit)) == fit
