"""Confidence intervals of the fits: Wald against the standard errors, profiles that end where
the cost has risen by its threshold (asymmetric and positive for a poorly determined decay
time, open where the data do not bound them), seeded bootstraps, counts, a fit that was not at
its optimum, and the argument errors.

The data are simulated here: exact exponentials and recovery curves with seeded Gaussian
noise, Poisson counts, and a photon-counting histogram through a Gaussian IRF recorded with a
floor and counting noise (the decay convolved on a fine grid, then binned)."""

import json
import math
import pickle
from statistics import NormalDist

import numpy as np
import pytest

import sorvane
from sorvane.intervals import Intervals, f_1_quantile

T = np.linspace(0.0, 5.0, 60)


def two_exponentials(sigma=0.02, seed=2):
    rng = np.random.default_rng(seed)
    y = 2.0 * np.exp(-T / 0.5) + 0.3 * np.exp(-T / 4.0)
    return y + rng.normal(0.0, sigma, T.size)


def counts(seed=4):
    rng = np.random.default_rng(seed)
    return rng.poisson(200.0 * np.exp(-T / 1.0) + 2.0).astype(float)


def recovery(seed=5):
    rng = np.random.default_rng(seed)
    return 2.0 * (1.0 - np.exp(-T / 1.2)) + rng.normal(0.0, 0.02, T.size)


def stretched(seed=6):
    rng = np.random.default_rng(seed)
    t = T[1:]
    return t, 1.5 * np.exp(-(t / 1.1) ** 0.7) + rng.normal(0.0, 0.01, t.size)


def irf_histogram(seed=7):
    """128 bins of 0.05: a Gaussian IRF (s.d. 0.06 at 0.6) recorded with a floor of 3 counts
    and counting noise, and a decay of 1.0 and 0.3 through it (over a background of 2)."""
    rng = np.random.default_rng(seed)
    n, width = 128, 0.05
    t = (np.arange(n) + 0.5) * width
    fine = (np.arange(n * 20) + 0.5) * (width / 20)
    pulse = np.exp(-0.5 * ((fine - 0.6) / 0.06) ** 2)
    pulse /= pulse.sum()
    decay = 3000.0 * np.exp(-fine / 1.0) + 6000.0 * np.exp(-fine / 0.3)
    mean = np.convolve(pulse, decay)[:fine.size].reshape(n, 20).mean(axis=1) + 2.0
    irf = rng.poisson(20000.0 * pulse.reshape(n, 20).sum(axis=1) + 3.0).astype(float)
    return t, rng.poisson(mean).astype(float), irf


FITS = {
    "two-exponentials-sigma": lambda: sorvane.fit_exponentials(
        T, two_exponentials(), n_components=2, sigma=0.02),
    "two-exponentials-no-sigma": lambda: sorvane.fit_exponentials(
        T, two_exponentials(), n_components=2),
    "poisson-offset": lambda: sorvane.fit_exponentials(
        T, counts(), n_components=1, noise="poisson", offset=True),
    "irf-poisson": lambda: sorvane.fit_exponentials(
        *irf_histogram()[:2], irf=irf_histogram()[2], n_components=2, noise="poisson",
        offset=True),
    "stretched": lambda: sorvane.fit_stretched(*stretched(), sigma=0.01),
    "recovery-free": lambda: sorvane.fit_recovery(
        T, recovery(), kind="free", n_components=1, sigma=0.02),
    "held-rate": lambda: sorvane.fit_exponentials(
        T, two_exponentials(), n_components=2, sigma=0.02, fix={"rate2": 0.25}),
}


@pytest.fixture(scope="module")
def fits():
    return {name: make() for name, make in FITS.items()}


@pytest.mark.parametrize("method", ["wald", "profile", "bootstrap"])
@pytest.mark.parametrize("case", list(FITS))
def test_intervals_contain_the_estimate(fits, case, method):
    fit = fits[case]
    iv = fit.confidence_intervals(method=method, n_boot=60, seed=1)
    assert set(fit.parameter_names) <= set(iv.names)
    assert iv.success, iv.report()
    for name, (lo, hi) in iv.items():
        value = iv.values[iv.names.index(name)]
        if iv.method_of(name) == "bootstrap":
            # Percentiles of 60 replicas: around the estimate, not necessarily about it.
            assert lo <= hi
            continue
        assert lo <= value <= hi, (name, lo, value, hi)
    if method != "wald":  # profiles step in log space, replicas refit positive rates
        for name in iv.names:
            if name.startswith(("rate", "decay_time", "t1_")):
                assert iv[name][0] >= 0.0
    assert list(iv.to_dataframe().columns) == ["name", "value", "low", "high", "method"]


@pytest.mark.parametrize("method", ["wald", "profile", "bootstrap"])
def test_a_parameter_the_fit_held_stays_held(fits, method):
    fit = fits["held-rate"]
    iv = fit.confidence_intervals(method=method, n_boot=30, seed=1)
    assert iv["rate2"] == (0.25, 0.25) and iv["decay_time2"] == (4.0, 4.0)
    assert iv.method_of("rate2") == iv.method_of("decay_time2") == "fixed"
    lo, hi = iv["rate1"]
    assert lo < fit.rates[0] < hi


@pytest.mark.parametrize("case", list(FITS))
def test_wald_is_value_plus_minus_z_stderr(fits, case):
    fit = fits[case]
    iv = fit.confidence_intervals(level=0.95, method="wald")
    z = NormalDist().inv_cdf(0.975)
    for name in fit.parameter_names:
        i = fit.parameter_names.index(name)
        se = math.sqrt(fit.covariance[i, i])
        j = iv.names.index(name)
        assert iv.low[j] == pytest.approx(iv.values[j] - z * se, rel=1e-6, abs=1e-12)
        assert iv.high[j] == pytest.approx(iv.values[j] + z * se, rel=1e-6, abs=1e-12)
        assert iv.methods[j] == ("fixed" if fit.fixed[i] else "wald")
    derived = [m for n, m in zip(iv.names, iv.methods) if n.startswith(("fraction", "mean_"))]
    assert all(m == "delta" for m in derived)


def test_profile_ends_where_the_cost_has_risen_by_the_threshold(fits):
    """Refitting with the rate held at each end gives χ²_min + 1 (68.3 %, σ given)."""
    fit = fits["two-exponentials-sigma"]
    iv = fit.confidence_intervals(parameters=["rate2"])
    assert iv.threshold == pytest.approx(NormalDist().inv_cdf(0.8415) ** 2, rel=1e-9)
    for end in iv["rate2"]:
        held = sorvane.fit_exponentials(T, fit.y, sigma=0.02,
                                        decay_times=[None, 1.0 / end])
        assert held.chisqr - fit.chisqr == pytest.approx(iv.threshold, abs=5e-3)
    # The decay time's interval is the rate's, inverted.
    lo, hi = iv["rate2"]
    assert iv["decay_time2"] == pytest.approx((1.0 / hi, 1.0 / lo), rel=1e-12)
    assert set(iv.names) == {"rate2", "decay_time2"}


def test_profile_is_asymmetric_for_a_poorly_determined_decay_time(fits):
    fit = fits["two-exponentials-no-sigma"]  # the slow term: 0.3 of 2.3, τ 4 on a record of 5
    iv = fit.confidence_intervals(parameters=["decay_time2"])
    tau = fit.decay_times[1]
    lo, hi = iv["decay_time2"]
    assert 0.0 < lo < tau < hi
    assert (hi - tau) > 1.2 * (tau - lo)
    wald = fit.confidence_intervals(method="wald")
    assert iv["rate2"] != pytest.approx(wald["rate2"], rel=1e-3)


def test_an_unbounded_side_is_infinite_with_a_note():
    rng = np.random.default_rng(11)
    # A second term of τ = 10 on a record of 5 that holds 5 % of the signal: its decay time
    # has no upper end.
    y = np.exp(-T / 0.7) + 0.05 * np.exp(-T / 10.0) + rng.normal(0.0, 0.01, T.size)
    fit = sorvane.fit_exponentials(T, y, n_components=2, sigma=0.01)
    with pytest.warns(sorvane.SorvaneWarning, match="interval-unbounded"):
        iv = fit.confidence_intervals(level=0.95, parameters=["rate2"])
    lo, hi = iv["decay_time2"]
    assert hi == math.inf and 0.0 < lo < fit.decay_times[1]
    assert iv["rate2"][0] == 0.0
    assert "do not bound" in iv.notes[iv.names.index("rate2")]


def test_a_held_term_passing_another_is_noted():
    """Decay times 1 and 1.6 at SNR 200: held far enough, the held term becomes the other
    one, and from there both decay times share one profile, the interval of a term there."""
    t = np.linspace(0.0, 10.0, 100)
    rng = np.random.default_rng(1)
    y = np.exp(-t / 1.0) + np.exp(-t / 1.6) + rng.normal(0.0, 0.01, t.size)
    fit = sorvane.fit_exponentials(t, y, n_components=2, sigma=0.01)
    iv = fit.confidence_intervals(level=0.95, parameters=["rate1", "rate2"])
    assert "changes place" in iv.notes[iv.names.index("rate1")]
    assert iv["decay_time1"][1] == pytest.approx(iv["decay_time2"][1], rel=1e-3)
    assert iv["decay_time1"][0] < fit.decay_times[0] < iv["decay_time1"][1]


def test_a_refit_below_the_optimum_is_reported_not_used(fits):
    fit = fits["two-exponentials-sigma"].copy()
    object.__setattr__(fit, "chisqr", fit.chisqr + 50.0)  # as if the fit had stopped short
    with pytest.warns(sorvane.SorvaneWarning, match="interval-lower-optimum"):
        iv = fit.confidence_intervals(parameters=["rate1"])
    assert math.isnan(iv["rate1"][0]) and math.isnan(iv["rate1"][1])
    assert not iv.success
    assert "lower cost" in iv.notes[iv.names.index("rate1")]


@pytest.mark.parametrize("case", ["two-exponentials-sigma", "poisson-offset", "recovery-free"])
def test_bootstrap_is_reproducible_with_a_seed(fits, case):
    fit = fits[case]
    a = fit.confidence_intervals(method="bootstrap", n_boot=40, seed=3)
    b = fit.confidence_intervals(method="bootstrap", n_boot=40, seed=3)
    c = fit.confidence_intervals(method="bootstrap", n_boot=40, seed=4)
    assert a == b
    assert not np.array_equal(a.low, c.low)
    assert a.n_failed == 0 and a.n_boot == 40


def test_poisson_profile_uses_the_deviance(fits):
    fit = fits["poisson-offset"]
    iv = fit.confidence_intervals(parameters=["rate1"])
    assert iv.cost == "−2·log-likelihood"
    for end in iv["rate1"]:
        held = sorvane.fit_exponentials(T, fit.y, noise="poisson", offset=True,
                                        decay_times=[1.0 / end])
        rise = -2.0 * (held.log_likelihood - fit.log_likelihood)
        assert rise == pytest.approx(iv.threshold, abs=5e-3)
    # 200 counts at the start: the likelihood is nearly quadratic in the rate.
    wald = fit.confidence_intervals(method="wald")
    assert iv["rate1"] == pytest.approx(wald["rate1"], rel=0.02)


def test_f_threshold_without_sigma(fits):
    stats = pytest.importorskip("scipy.stats")
    for level in (0.683, 0.95):
        for dof in (3, 10, 56, 5000):
            assert f_1_quantile(level, dof) == pytest.approx(stats.f.ppf(level, 1, dof), rel=1e-8)
    fit = fits["two-exponentials-no-sigma"]
    iv = fit.confidence_intervals(parameters=["rate1"])
    assert iv.threshold == pytest.approx(
        fit.chisqr * stats.f.ppf(0.683, 1, fit.dof) / fit.dof, rel=1e-8)


def test_the_fit_report_shows_the_last_intervals(fits):
    fit = fits["two-exponentials-sigma"].copy()
    before = fit.report()
    assert "Confidence intervals" not in before
    iv = fit.confidence_intervals(method="wald")
    assert "Confidence intervals (68.3 %, wald)" in fit.report()
    assert "Confidence intervals" in fit._repr_html_()
    # Kept beside the fields: equality and pickles are those of the fit alone.
    assert fit == fits["two-exponentials-sigma"]
    again = pickle.loads(pickle.dumps(fit))
    assert again.report() == before
    assert pickle.loads(pickle.dumps(iv)) == iv
    assert sorvane.from_dict(iv.to_dict(exact=True)) == iv
    assert isinstance(iv, Intervals) and "rate1" in iv and len(iv) == len(iv.keys())


@pytest.mark.parametrize("kwargs, match", [
    ({"parameters": ["rate9"]}, r"unknown name 'rate9'.*'amplitude1'.*'rate2'"),
    ({"parameters": "tau"}, r"unknown name 'tau'"),
    ({"level": 1.5}, r"level"),
    ({"level": 0.0}, r"level"),
    ({"method": "jackknife"}, r"'profile', 'wald', 'bootstrap'"),
    ({"method": "bootstrap", "n_boot": 1}, r"n_boot"),
])
def test_argument_errors_name_the_choices(fits, kwargs, match):
    with pytest.raises(ValueError, match=match):
        fits["two-exponentials-sigma"].confidence_intervals(**kwargs)


@pytest.mark.parametrize("command, extra, fit", [
    ("fit", ["--components", "2", "--sigma", "0.02"],
     lambda t, y: sorvane.fit_exponentials(t, y, n_components=2, sigma=0.02)),
    ("recovery", ["--components", "1", "--sigma", "0.02"],
     lambda t, y: sorvane.fit_recovery(t, y, n_components=1, sigma=0.02)),
])
def test_command_line_prints_the_intervals_after_the_report(tmp_path, capsys, command, extra, fit):
    from sorvane.cli import main

    y = recovery() if command == "recovery" else two_exponentials()
    path = tmp_path / "data.csv"
    np.savetxt(path, np.c_[T, y], delimiter=",", header="t,y", comments="")
    assert main([command, str(path), *extra, "--ci", "wald", "--level", "0.95"]) == 0
    expected = fit(T, y)
    iv = expected.confidence_intervals(level=0.95, method="wald")
    out = capsys.readouterr().out
    assert out.endswith(expected.report() + "\n")
    assert out.rstrip().endswith(_format_text(iv.table()))
    assert main([command, str(path), *extra, "--ci", "wald", "--level", "0.95", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["confidence_intervals"]["names"] == iv.names
    assert main([command, str(path), *extra, "--ci", "wald", "--level", "2"]) == 2
    assert "level" in capsys.readouterr().err


def _format_text(table):
    from sorvane import _format

    return _format.text("", [], [table]).split("\n", 1)[1].rstrip()


def test_ctrl_c_stops_the_refits_on_the_threads():
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).parent))
    from _interrupt import interrupt_during

    setup = """
import numpy as np
import sorvane
rng = np.random.default_rng(6)
t = np.linspace(0.05, 5.0, 59)
fit = sorvane.fit_stretched(t, 1.5 * np.exp(-(t / 1.1) ** 0.7) + rng.normal(0, 0.01, t.size),
                            sigma=0.01)
"""
    run = interrupt_during(setup, "fit.confidence_intervals(method='bootstrap', n_boot=50000)",
                           delay=1.0)
    assert run.outcome == "INTERRUPTED", (run.outcome, run.lines, run.stderr[-2000:])
