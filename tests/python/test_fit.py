"""fit_exponentials: certified NIST problems, recovery of seeded synthetic decays (number of
components and coverage of the standard errors), weights, Poisson maximum likelihood,
background, fixed decay times and bounds, derived lifetimes, input errors, the result object
and the command line (Ctrl-C: test_robustness)."""

import json
import pickle

import numpy as np
import pytest

import sorvane
from sorvane import _native, cli

# NIST Statistical Reference Datasets, nonlinear regression: Lanczos1, Lanczos2, Lanczos3
# (NIST/ITL StRD, https://www.itl.nist.gov/div898/strd/nls/nls_main.shtml; the data follow
# Lanczos, C. (1956), Applied Analysis, Prentice Hall, pp. 272-280). x = 0, 0.05, ..., 1.15;
# model b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x).
LANCZOS_X = 0.05 * np.arange(24)
LANCZOS = {
    "Lanczos1": (
        [2.513400000000E+00, 2.044333373291E+00, 1.668404436564E+00, 1.366418021208E+00,
         1.123232487372E+00, 9.268897180037E-01, 7.679338563728E-01, 6.388775523106E-01,
         5.337835317402E-01, 4.479363617347E-01, 3.775847884350E-01, 3.197393199326E-01,
         2.720130773746E-01, 2.324965529032E-01, 1.996589546065E-01, 1.722704126914E-01,
         1.493405660168E-01, 1.300700206922E-01, 1.138119324644E-01, 1.000415587559E-01,
         8.833209084540E-02, 7.833544019350E-02, 6.976693743449E-02, 6.239312536719E-02],
        [9.5100000027E-02, 1.0000000001E+00, 8.6070000013E-01, 3.0000000002E+00,
         1.5575999998E+00, 5.0000000001E+00],
        1.4307867721E-25),
    "Lanczos2": (
        [2.51340E+00, 2.04433E+00, 1.66840E+00, 1.36642E+00, 1.12323E+00, 9.26890E-01,
         7.67934E-01, 6.38878E-01, 5.33784E-01, 4.47936E-01, 3.77585E-01, 3.19739E-01,
         2.72013E-01, 2.32497E-01, 1.99659E-01, 1.72270E-01, 1.49341E-01, 1.30070E-01,
         1.13812E-01, 1.00042E-01, 8.83321E-02, 7.83354E-02, 6.97669E-02, 6.23931E-02],
        [9.6251029939E-02, 1.0057332849E+00, 8.6424689056E-01, 3.0078283915E+00,
         1.5529016879E+00, 5.0028798100E+00],
        2.2299428125E-11),
    "Lanczos3": (
        [2.5134, 2.0443, 1.6684, 1.3664, 1.1232, 0.9269, 0.7679, 0.6389, 0.5338, 0.4479,
         0.3776, 0.3197, 0.2720, 0.2325, 0.1997, 0.1723, 0.1493, 0.1301, 0.1138, 0.1000,
         0.0883, 0.0783, 0.0698, 0.0624],
        [8.6816414977E-02, 9.5498101505E-01, 8.4400777463E-01, 2.9515951832E+00,
         1.5825685901E+00, 4.9863565084E+00],
        1.6117193594E-08),
}


def exp_sum(t, amplitudes, rates, offset=0.0):
    return (np.asarray(amplitudes)[:, None] * np.exp(-np.outer(rates, t))).sum(axis=0) + offset


# -- certified values ------------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(LANCZOS))
def test_nist_lanczos_certified_values(name):
    y, b, rss = LANCZOS[name]
    fit = sorvane.fit_exponentials(LANCZOS_X, y, n_components=3)
    assert fit.success, fit.message
    # Sorted by decay time: the fastest term (b5, b6) first.
    np.testing.assert_allclose(fit.amplitudes, [b[4], b[2], b[0]], rtol=1e-6)
    np.testing.assert_allclose(fit.rates, [b[5], b[3], b[1]], rtol=1e-6)
    np.testing.assert_allclose(fit.decay_times, 1 / np.array([b[5], b[3], b[1]]), rtol=1e-6)
    if name == "Lanczos1":
        assert fit.chisqr < 1e-22  # the certified 1.4e-25 is below double-precision residuals
    else:
        assert fit.chisqr == pytest.approx(rss, rel=1e-4)


def test_nist_lanczos2_standard_errors_match_certified():
    # The certified standard deviations are the usual reduced-chi-square-scaled ones.
    y, _, _ = LANCZOS["Lanczos2"]
    fit = sorvane.fit_exponentials(LANCZOS_X, y, n_components=3)
    sd = [6.6770575477E-04, 3.3989646176E-03, 1.7185846685E-03, 4.1707005856E-03,
          2.3744381417E-03, 1.3958787284E-03]
    np.testing.assert_allclose(fit.amplitudes_stderr, [sd[4], sd[2], sd[0]], rtol=1e-3)
    np.testing.assert_allclose(fit.rates_stderr, [sd[5], sd[3], sd[1]], rtol=1e-3)


# -- seeded synthetic sets ----------------------------------------------------------------------

def synthetic_cases(seed):
    """1-3 exponentials, neighbouring rates 3-6 apart, amplitudes 0.2-2, SNR 100 and 1000,
    samples from well below the fastest decay time to 5x the slowest, log and linear."""
    rng = np.random.default_rng(seed)
    for k in (1, 2, 3):
        for snr in (100, 1000):
            for spacing in ("log", "linear"):
                for _ in range(6):
                    rates = [rng.uniform(0.5, 2.0)]
                    for _ in range(k - 1):
                        rates.append(rates[-1] * rng.uniform(3.0, 6.0))
                    rates = np.array(rates)
                    amps = rng.uniform(0.2, 2.0, k)
                    fast, slow = 1 / rates.max(), 1 / rates.min()
                    if spacing == "log":
                        t = np.geomspace(fast / 20, 5 * slow, 200)
                    else:
                        t = np.arange(0.0, 5 * slow, fast / 10)
                    y0 = exp_sum(t, amps, rates)
                    sigma = np.abs(y0).max() / snr
                    yield t, y0 + rng.normal(0.0, sigma, t.size), sigma, amps, rates


def recovery(fits_and_truth):
    right = inside = total = 0
    cases = 0
    for fit, rates in fits_and_truth:
        cases += 1
        if fit.n_components != rates.size:
            continue
        right += 1
        truth = np.sort(rates)[::-1]  # the fit lists the fastest first
        inside += int(np.sum(np.abs(fit.rates - truth) <= 3 * fit.rates_stderr))
        total += rates.size
    return right / cases, inside / total


def test_synthetic_gaussian_number_of_components_and_coverage():
    fits = [(sorvane.fit_exponentials(t, y, sigma=s), r)
            for t, y, s, _, r in synthetic_cases(2024)]
    right, covered = recovery(fits)
    assert right >= 0.95
    assert covered >= 0.90


def test_synthetic_without_sigma_uses_the_residual_scale():
    fits = [(sorvane.fit_exponentials(t, y), r) for t, y, _, _, r in synthetic_cases(7)]
    right, covered = recovery(fits)
    assert right >= 0.95
    assert covered >= 0.90


def test_synthetic_poisson_counts_with_background():
    rng = np.random.default_rng(11)
    fits = []
    for k in (1, 2, 3):
        for _ in range(12):
            rates = [rng.uniform(0.5, 2.0)]
            for _ in range(k - 1):
                rates.append(rates[-1] * rng.uniform(3.0, 6.0))
            rates = np.array(rates)
            t = np.arange(0.0, 5 / rates.min(), 1 / rates.max() / 8)
            y0 = exp_sum(t, rng.uniform(0.2, 2.0, k), rates)
            counts = rng.poisson(20000 * y0 / y0.max() + rng.uniform(2, 20)).astype(float)
            fits.append((sorvane.fit_exponentials(t, counts, noise="poisson", offset=True), rates))
    right, covered = recovery(fits)
    assert right >= 0.95
    assert covered >= 0.90


# -- behaviour ---------------------------------------------------------------------------------

def test_order_of_samples_and_t_from_zero():
    rng = np.random.default_rng(3)
    t = np.linspace(0.0, 10.0, 256)
    y = exp_sum(t, [1.0, 0.5], [20.0, 0.5]) + rng.normal(0, 1e-3, t.size)
    a = sorvane.fit_exponentials(t, y, n_components=2)
    perm = rng.permutation(t.size)
    b = sorvane.fit_exponentials(t[perm], y[perm], n_components=2)
    np.testing.assert_allclose(b.rates, a.rates, rtol=1e-8)
    np.testing.assert_allclose(b.amplitudes, a.amplitudes, rtol=1e-8)
    np.testing.assert_allclose(b.residuals, a.residuals[perm], atol=1e-10)
    np.testing.assert_allclose(a.decay_times, [0.05, 2.0], rtol=0.01)


def test_two_exponentials_decades_apart_with_errors():
    # Decay times 0.05 and 2 with noise 0.001: two components, each within its error.
    rng = np.random.default_rng(0)
    t = np.linspace(0.0, 10.0, 400)
    y = exp_sum(t, [1.0, 1.0], [20.0, 0.5]) + rng.normal(0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y)
    assert fit.n_components == 2
    assert np.all(np.abs(fit.decay_times - [0.05, 2.0]) < 3 * fit.decay_times_stderr)
    assert np.all(fit.amplitudes > 0)


def test_weights_scale_the_covariance_consistently():
    rng = np.random.default_rng(5)
    t = np.geomspace(0.01, 20, 150)
    y = exp_sum(t, [1.0, 0.6], [5.0, 0.4]) + rng.normal(0, 2e-3, t.size)
    known = sorvane.fit_exponentials(t, y, n_components=2, sigma=2e-3)
    per_sample = sorvane.fit_exponentials(t, y, n_components=2, sigma=np.full(t.size, 2e-3))
    unknown = sorvane.fit_exponentials(t, y, n_components=2)
    np.testing.assert_allclose(per_sample.covariance, known.covariance, rtol=1e-8)
    np.testing.assert_allclose(unknown.rates, known.rates, rtol=1e-9)
    # Unknown noise: the same covariance scaled by the reduced chi-square.
    np.testing.assert_allclose(unknown.covariance, known.covariance * known.redchi, rtol=1e-6)
    assert known.chisqr == pytest.approx(unknown.chisqr / 2e-3**2, rel=1e-9)


def test_per_sample_sigma_discounts_noisy_samples():
    rng = np.random.default_rng(6)
    t = np.linspace(0.0, 8.0, 200)
    y = exp_sum(t, [1.0, 0.5], [3.0, 0.5])
    sigma = np.full(t.size, 1e-3)
    sigma[::10] = 1.0  # every tenth sample is far off and says so
    noisy = y + rng.normal(0, 1, t.size) * sigma
    fit = sorvane.fit_exponentials(t, noisy, n_components=2, sigma=sigma)
    np.testing.assert_allclose(fit.rates, [3.0, 0.5], rtol=0.01)
    assert fit.redchi == pytest.approx(1.0, abs=0.3)


def test_poisson_fit_is_the_likelihood_maximum():
    rng = np.random.default_rng(8)
    t = np.linspace(0.0, 20.0, 160)
    counts = rng.poisson(exp_sum(t, [300.0, 100.0], [2.0, 0.3], 0.2)).astype(float)
    assert np.sum(counts == 0) > 0  # zero counts are allowed
    fit = sorvane.fit_exponentials(t, counts, n_components=2, noise="poisson", offset=True)
    assert fit.success, fit.message
    mu = fit.predict(t)
    # The score equations: sum (y/mu - 1) dmu/dp = 0 for every parameter.
    params = np.concatenate([fit.amplitudes, fit.rates, [fit.offset]])

    def model(p):
        return exp_sum(t, p[:2], p[2:4], p[4])

    for j in range(params.size):
        step = 1e-6 * max(abs(params[j]), 1e-3)
        up, down = params.copy(), params.copy()
        up[j] += step
        down[j] -= step
        dmu = (model(up) - model(down)) / (2 * step)
        assert abs(np.sum((counts / mu - 1) * dmu)) < 1e-5 * np.sum(np.abs(dmu))
    # Pearson's chi-square at the maximum, no reduced-chi-square scaling of the errors.
    assert fit.chisqr == pytest.approx(np.sum((counts - mu) ** 2 / mu), rel=1e-9)
    gauss = sorvane.fit_exponentials(t, counts, n_components=2, offset=True,
                                     sigma=np.sqrt(np.maximum(mu, 1e-300)))
    np.testing.assert_allclose(fit.covariance, gauss.covariance, rtol=1e-3)


def test_background_only_curve_has_no_component():
    rng = np.random.default_rng(9)
    t = np.linspace(0, 5, 100)
    y = 3.0 + rng.normal(0, 0.01, t.size)
    fit = sorvane.fit_exponentials(t, y, offset=True)
    assert fit.n_components == 0
    assert fit.offset == pytest.approx(np.mean(y), rel=1e-12)
    assert fit.offset_stderr == pytest.approx(np.std(y, ddof=1) / np.sqrt(t.size), rel=1e-6)
    # The search stops once one term more finds nothing.
    assert fit.candidates["n_components"].tolist() == [0, 1]


def test_offset_recovers_background():
    rng = np.random.default_rng(10)
    t = np.linspace(0, 6, 300)
    y = exp_sum(t, [2.0], [1.5], 0.3) + rng.normal(0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y, offset=True)
    assert fit.n_components == 1
    assert abs(fit.offset - 0.3) < 3 * fit.offset_stderr
    assert fit.parameter_names == ["amplitude1", "rate1", "offset"]


def test_all_decay_times_fixed_is_the_linear_least_squares():
    rng = np.random.default_rng(12)
    t = np.linspace(0, 5, 80)
    y = exp_sum(t, [1.0, 0.5], [4.0, 0.5], 0.1) + rng.normal(0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y, decay_times=[2.0, 0.25], offset=True)
    basis = np.column_stack([np.exp(-4.0 * t), np.exp(-0.5 * t), np.ones_like(t)])
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    np.testing.assert_allclose(fit.amplitudes, coef[:2], rtol=1e-9)
    assert fit.offset == pytest.approx(coef[2], rel=1e-9)
    np.testing.assert_array_equal(fit.decay_times_stderr, [0.0, 0.0])
    # One flag per parameter name: the rates are held, the amplitudes and offset fitted.
    assert fit.fixed.tolist() == [False, False, True, True, False]
    assert "(fixed)" in fit.report()


def test_some_decay_times_fixed_and_bounds():
    rng = np.random.default_rng(13)
    t = np.linspace(0, 8, 200)
    y = exp_sum(t, [1.0, 0.5], [4.0, 0.5]) + rng.normal(0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y, decay_times=[None, 0.25])
    assert fit.decay_times[0] == 0.25 and fit.fixed.tolist() == [False, False, True, False]
    assert fit.decay_times[1] == pytest.approx(2.0, rel=0.01)
    bounded = sorvane.fit_exponentials(t, y, n_components=2, bounds=(0.3, 10.0))
    assert bounded.decay_times.min() == pytest.approx(0.3, rel=1e-9)
    assert "bound" in bounded.message


def test_derived_values_by_finite_differences():
    rng = np.random.default_rng(14)
    t = np.geomspace(0.005, 30, 200)
    y = exp_sum(t, [1.0, 0.7, 0.3], [20.0, 2.0, 0.2]) + rng.normal(0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y, n_components=3)
    a, r, cov = fit.amplitudes, fit.rates, fit.covariance[:6, :6]

    def mean_amp(p):
        return np.sum(p[:3] / p[3:]) / np.sum(p[:3])

    def mean_int(p):
        return np.sum(p[:3] / p[3:] ** 2) / np.sum(p[:3] / p[3:])

    p0 = np.concatenate([a, r])
    for fn, value, err in ((mean_amp, fit.mean_decay_time_amplitude, fit.mean_decay_time_amplitude_stderr),
                           (mean_int, fit.mean_decay_time_intensity, fit.mean_decay_time_intensity_stderr)):
        grad = np.array([(fn(p0 + h) - fn(p0 - h)) / (2 * h[j])
                         for j, h in enumerate(np.diag(1e-6 * np.abs(p0)))])
        assert value == pytest.approx(fn(p0), rel=1e-12)
        assert err == pytest.approx(np.sqrt(grad @ cov @ grad), rel=1e-5)
    assert np.sum(fit.fractions) == pytest.approx(1.0)
    np.testing.assert_allclose(np.diag(fit.correlation), 1.0)


def test_candidates_table_follows_the_criterion():
    rng = np.random.default_rng(15)
    t = np.linspace(0, 10, 150)
    y = exp_sum(t, [1.0, 0.5], [3.0, 0.4]) + rng.normal(0, 1e-3, t.size)
    fit = sorvane.fit_exponentials(t, y, sigma=1e-3, max_components=3)
    c = fit.candidates
    assert c["n_components"].tolist() == [1, 2, 3]
    assert c["chosen"].sum() == 1 and c["n_components"][c["chosen"]][0] == fit.n_components
    k = 2 * c["n_components"]
    np.testing.assert_allclose(c["bic"], c["chisqr"] + k * np.log(t.size))
    np.testing.assert_allclose(c["aic"], c["chisqr"] + 2 * k)
    np.testing.assert_allclose(c["aicc"], c["aic"] + 2 * k * (k + 1) / (t.size - k - 1))
    usable = c["usable"]
    assert fit.n_components == c["n_components"][usable][np.argmin(c["bic"][usable])]
    fixed = sorvane.fit_exponentials(t, y, n_components=1)
    assert fixed.candidates["n_components"].tolist() == [1]


@pytest.mark.parametrize("y, why", [
    (np.zeros(50), "all samples are zero"),
    (np.full(50, 2.5), "constant"),
])
def test_signal_without_decay_is_an_unsuccessful_result(y, why):
    fit = sorvane.fit_exponentials(np.linspace(0, 1, 50), y)
    assert not fit.success
    assert why in fit.message
    assert fit.n_components == 0


T10 = np.linspace(0, 1, 10)


@pytest.mark.parametrize("kwargs, exc, match", [
    (dict(t=T10[:2], y=T10[:2]), ValueError, "too few samples"),
    (dict(t=T10, y=np.exp(-T10), n_components=5), ValueError, "too few samples"),
    (dict(t=T10, y=np.r_[np.exp(-T10[:9]), np.nan]), ValueError, "y must be finite"),
    (dict(t=np.r_[T10[:9], np.inf], y=T10), ValueError, "t must be finite"),
    (dict(t=T10, y=T10[:9]), ValueError, "differ in length"),
    (dict(t=np.zeros(10), y=T10), ValueError, "span an interval"),
    (dict(t=T10, y=T10, n_components=0), ValueError, "offset=True"),
    (dict(t=T10, y=T10, n_components="two"), ValueError, "n_components"),
    (dict(t=T10, y=T10, n_components=1.5), TypeError, "n_components"),
    (dict(t=T10, y=T10, noise="normal"), ValueError, "noise"),
    (dict(t=T10, y=T10, criterion="hqc"), ValueError, "criterion"),
    (dict(t=T10, y=T10, sigma=0.0), ValueError, "sigma must be > 0"),
    (dict(t=T10, y=T10, sigma=np.ones(3)), ValueError, "one value per sample"),
    (dict(t=T10, y=T10, sigma=1.0, noise="poisson"), ValueError, "sigma cannot be given"),
    (dict(t=T10, y=T10 - 0.5, noise="poisson"), ValueError, "counts"),
    (dict(t=T10, y=T10, decay_times=[1.0, -2.0]), ValueError, "decay_times must be > 0"),
    (dict(t=T10, y=T10, decay_times=[1.0], n_components=2), ValueError, "differs"),
    (dict(t=T10, y=T10, bounds=(2.0, 1.0)), ValueError, "bounds"),
    (dict(t=T10, y=T10, max_components=0), ValueError, "max_components"),
])
def test_unusable_input_raises(kwargs, exc, match):
    with pytest.raises(exc, match=match) as info:
        sorvane.fit_exponentials(**kwargs)
    assert str(info.value).startswith("fit_exponentials:")


def test_native_options_by_keyword_land_in_their_fields():
    # Options cross to C++ as one struct built by keywords: each must reach its field, the
    # others keep the C++ defaults, and a misspelt keyword or a bare integer for an enum fails.
    o = _native.ExpFitOptions(n_components=2, sigma=[0.1, 0.2], noise=_native.Noise.poisson,
                              criterion=_native.Criterion.aic, rate_max=5.0)
    assert (o.n_components, o.max_components, o.noise, o.criterion, o.rate_min, o.rate_max) == (
        2, 4, _native.Noise.poisson, _native.Criterion.aic, 0.0, 5.0)
    np.testing.assert_array_equal(o.sigma, [0.1, 0.2])
    r = _native.ReconvolutionOptions(fit=o, period=12.5)
    assert r.fit.criterion is _native.Criterion.aic and r.period == 12.5 and r.fit_shift
    with pytest.raises(TypeError, match="unexpected keyword argument 'sigmas'"):
        _native.ExpFitOptions(sigmas=1.0)
    with pytest.raises(TypeError):
        _native.StretchedOptions(noise=1)


# -- the result object --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def two_term_fit():
    rng = np.random.default_rng(16)
    t = np.linspace(0, 10, 200)
    y = exp_sum(t, [1.0, 0.5], [5.0, 0.5], 0.05) + rng.normal(0, 2e-3, t.size)
    return sorvane.fit_exponentials(t, y, offset=True)


def test_result_report_dict_pickle_frame(two_term_fit):
    fit = two_term_fit
    text = fit.report()
    for section in ("[[ Components ]]", "[[ Candidates ]]", "Correlations", "mean decay time"):
        assert section in text
    assert "n_components=2" in repr(fit)
    d = json.loads(json.dumps(fit.to_dict()))
    assert d["type"] == "ExponentialFit" and len(d["rates"]) == 2
    assert pickle.loads(pickle.dumps(fit)) == fit
    frame = fit.to_dataframe()
    assert list(frame["decay_time"]) == list(fit.decay_times)
    np.testing.assert_allclose(fit.predict(fit.t), fit.y - fit.residuals, atol=1e-12)
    assert isinstance(fit.predict(0.0), float)
    assert fit.predict(np.zeros((2, 3))).shape == (2, 3)


def test_plot_returns_axes(two_term_fit):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ax = two_term_fit.plot()
    assert len(ax.get_lines()) >= 4  # data, model, two components and the offset
    plt.close("all")


# -- command line -------------------------------------------------------------------------------

def test_cli_fit_report_json_and_plot(tmp_path, capsys):
    rng = np.random.default_rng(17)
    t = np.linspace(0, 8, 120)
    y = exp_sum(t, [1.0, 0.4], [4.0, 0.5], 0.1) + rng.normal(0, 1e-3, t.size)
    path = tmp_path / "decay.csv"
    np.savetxt(path, np.column_stack([t, y]), delimiter=",", header="t,signal", comments="")
    assert cli.main(["fit", str(path), "--offset", "--sigma", "1e-3"]) == 0
    out = capsys.readouterr().out
    assert "Exponential fit" in out and "sigma given" in out
    png = tmp_path / "fit.png"
    assert cli.main(["fit", str(path), "--offset", "--components", "2", "--json",
                     "--plot", str(png)]) == 0
    d = json.loads(capsys.readouterr().out)
    assert d["n_components"] == 2 and png.stat().st_size > 0
    counts = tmp_path / "counts.txt"
    np.savetxt(counts, np.column_stack([t, rng.poisson(1000 * np.exp(-t) + 5)]))
    assert cli.main(["fit", str(counts), "--poisson", "--offset", "--json"]) == 0
    assert json.loads(capsys.readouterr().out)["noise"] == "poisson"


@pytest.mark.parametrize("args, message", [
    (["--components", "x"], "--components"),
    (["--poisson", "--sigma", "1"], "sigma cannot be given"),
    (["--components", "0"], "offset=True"),
])
def test_cli_fit_errors(tmp_path, capsys, args, message):
    path = tmp_path / "d.csv"
    np.savetxt(path, np.column_stack([T10, np.exp(-T10)]), delimiter=",")
    assert cli.main(["fit", str(path), *args]) == 2
    err = capsys.readouterr().err
    assert err.startswith("sorvane fit:") and message in err
