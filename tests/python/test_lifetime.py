"""Lifetime data through the instrument: reconvolution fits of seeded photon-counting histograms
(decay times, IRF shift, the pulse train), stretched exponentials, phasors on the universal
semicircle, the batch with an IRF, input errors, the result objects and the command line.

The histograms are made here independently of the package: the exact convolution of a
Gaussian IRF with each exponential (the exponentially modified Gaussian), summed over the
pulses, averaged over each bin by Gauss–Legendre quadrature, then Poisson counts."""

import json
import math
import pickle

import numpy as np
import pytest
from scipy.special import erf, erfc, erfcx

import sorvane
from sorvane import cli

PERIOD = 12.5
N = 256
WIDTH = PERIOD / N
T = (np.arange(N) + 0.5) * WIDTH
_GL_X, _GL_W = np.polynomial.legendre.leggauss(5)


def emg(x, sd, tau):
    """(Gaussian of unit area at 0, s.d. sd) ⊛ e^(−t/τ) for t ≥ 0, at x."""
    b = (sd / tau - x / sd) / math.sqrt(2.0)
    with np.errstate(over="ignore", invalid="ignore"):
        pos = 0.5 * np.exp(-x * x / (2 * sd * sd)) * erfcx(np.maximum(b, 0.0))
        neg = 0.5 * np.exp(np.minimum(sd * sd / (2 * tau * tau) - x / tau, 0.0)) * erfc(np.minimum(b, 0.0))
    return np.where(b > 0, pos, neg)


def bin_means(f):
    """Mean of f over each bin [i·Δ, (i+1)·Δ): Gauss–Legendre, 5 nodes on 4 pieces per bin."""
    pieces = 4
    h = WIDTH / pieces
    starts = (np.arange(N)[:, None] * WIDTH + np.arange(pieces)[None, :] * h).reshape(-1)
    x = starts[:, None] + 0.5 * h * (_GL_X[None, :] + 1.0)
    vals = f(x) @ (0.5 * _GL_W)
    return vals.reshape(N, pieces).sum(axis=1) / pieces


def binned_gaussian(centre, sd):
    edges = np.arange(N + 1) * WIDTH
    return 0.5 * np.diff(erf((edges - centre) / (sd * math.sqrt(2.0))))


def histogram(amps, taus, *, centre, fwhm, periodic=True, background=0.0):
    """Mean counts per bin of Σ A_k·(IRF ⊛ e^(−t/τ_k)) + background, A_k the height right
    after an instantaneous pulse."""
    sd = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))

    def decay(x):
        out = np.zeros_like(x)
        for a, tau in zip(amps, taus):
            pulses = int(40 * tau / PERIOD) + 2 if periodic else 1
            for m in range(pulses):
                out += a * emg(x - centre + m * PERIOD, sd, tau)
        return out

    return bin_means(decay) + background


def lifetime_cases(seed):
    """Histograms as the acceptance criteria describe them: one or two decay times in 0.2-5
    ns, IRF FWHM 0.2-0.3 ns at 1-2 ns, peak 1e4 counts, constant background, the IRF handed
    to the fit 20-80 ps early."""
    rng = np.random.default_rng(seed)
    for k in (1, 1, 1, 2, 2, 2, 2, 2) * 3:
        if k == 1:
            taus = np.array([math.exp(rng.uniform(math.log(0.2), math.log(5.0)))])
            amps = np.array([1.0])
        else:
            t1 = math.exp(rng.uniform(math.log(0.2), math.log(1.2)))
            taus = np.array([t1, t1 * rng.uniform(3.0, 5.0)])
            amps = rng.uniform(0.3, 1.0, 2)
        centre = rng.uniform(1.0, 2.0)
        fwhm = rng.uniform(0.2, 0.3)
        shift = rng.uniform(0.02, 0.08)
        mean = histogram(amps, taus, centre=centre, fwhm=fwhm)
        background = rng.uniform(2.0, 20.0)
        counts = rng.poisson(1e4 * mean / mean.max() + background).astype(float)
        sd = fwhm / (2.0 * math.sqrt(2.0 * math.log(2.0)))
        irf = binned_gaussian(centre - shift, sd)
        yield counts, irf, taus, shift


@pytest.fixture(scope="module")
def lifetime_fits():
    fits = []
    for counts, irf, taus, shift in lifetime_cases(2025):
        fit = sorvane.fit_exponentials(T, counts, irf=irf, period=PERIOD, noise="poisson",
                                       offset=True, n_components=taus.size)
        fits.append((fit, taus, shift))
    return fits


def test_decay_times_within_three_standard_errors(lifetime_fits):
    inside = total = 0
    for fit, taus, _ in lifetime_fits:
        assert fit.success, fit.message
        inside += int(np.sum(np.abs(fit.decay_times - taus) <= 3 * fit.decay_times_stderr))
        total += taus.size
    assert inside / total >= 0.9


def test_irf_shift_recovered_within_25_ps(lifetime_fits):
    for fit, _, shift in lifetime_fits:
        assert abs(fit.irf_shift - shift) < 0.025
        assert 0 < fit.irf_shift_stderr < 0.025
        assert fit.parameter_names[-1] == "irf_shift"
        assert fit.covariance.shape == (len(fit.parameter_names),) * 2


def test_automatic_number_of_components_through_the_irf():
    counts, irf, taus, _ = list(lifetime_cases(7))[4]
    fit = sorvane.fit_exponentials(T, counts, irf=irf, period=PERIOD, noise="poisson", offset=True)
    assert fit.n_components == 2
    # The search stops once one term more finds nothing.
    assert fit.candidates["n_components"].tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("seed", [0, 3])
@pytest.mark.parametrize("n_components", [2, "auto"])
def test_decay_far_shorter_than_a_bin_is_kept(seed, n_components):
    # 20 ps beside 2 ns on 49 ps bins: a start can sink into a false optimum (a few-ps term
    # and a misplaced IRF), and the short term's height is ill-determined though its photons
    # are not. Either way the fit must land on the two terms and the true shift.
    rng = np.random.default_rng(seed)
    sd = 0.25 / 2.3548
    mean = histogram([0.8, 0.2], [0.02, 2.0], centre=1.5, fwhm=0.25)
    counts = rng.poisson(1e4 * mean / mean.max() + 10.0).astype(float)
    irf = binned_gaussian(1.5 - 0.04, sd)
    fit = sorvane.fit_exponentials(T, counts, irf=irf, period=PERIOD, noise="poisson",
                                   offset=True, n_components=n_components)
    assert fit.success and fit.n_components == 2
    assert abs(fit.decay_times[1] - 2.0) < 3 * fit.decay_times_stderr[1]
    assert abs(fit.irf_shift - 0.04) < 0.025
    assert fit.redchi < 1.3


def test_long_component_needs_the_pulse_train():
    # A 5 ns decay keeps 8 % of its height after a 12.5 ns period: the tails of earlier
    # pulses fill the start of the window.
    rng = np.random.default_rng(3)
    sd = 0.25 / 2.3548
    mean = histogram([1.0], [5.0], centre=1.5, fwhm=0.25)
    counts = rng.poisson(1e4 * mean / mean.max() + 5.0).astype(float)
    irf = binned_gaussian(1.5 - 0.05, sd)
    with_period = sorvane.fit_exponentials(T, counts, irf=irf, period=PERIOD, noise="poisson",
                                           offset=True, n_components=1)
    assert abs(with_period.decay_times[0] - 5.0) < 3 * with_period.decay_times_stderr[0]
    without = sorvane.fit_exponentials(T, counts, irf=irf, noise="poisson", offset=True,
                                       n_components=1)
    assert abs(without.decay_times[0] - 5.0) > 3 * without.decay_times_stderr[0]


def test_fixed_shift_and_shift_beyond_the_window_wraps():
    # An IRF late in the window, moved past its end: with the period it returns at the start.
    mean = histogram([1.0], [0.8], centre=12.2, fwhm=0.25)
    sd = 0.25 / 2.3548
    irf = binned_gaussian(11.9, sd)
    fit = sorvane.fit_exponentials(T, 1e4 * mean, irf=irf, period=PERIOD, n_components=1)
    assert fit.irf_shift == pytest.approx(0.3, abs=2e-3)
    assert fit.decay_times[0] == pytest.approx(0.8, rel=2e-3)
    fixed = sorvane.fit_exponentials(T, 1e4 * mean, irf=irf, period=PERIOD, n_components=1,
                                     irf_shift=0.3)
    assert fixed.irf_shift == 0.3 and "irf_shift" not in fixed.parameter_names
    assert fixed.decay_times[0] == pytest.approx(0.8, rel=2e-3)
    assert "(fixed)" in fixed.report()


def test_irf_background_is_removed_before_normalising():
    counts, irf, taus, shift = next(lifetime_cases(11))
    clean = sorvane.fit_exponentials(T, counts, irf=1e5 * irf, period=PERIOD, noise="poisson",
                                     offset=True, n_components=1)
    lifted = 1e5 * irf + 40.0
    auto = sorvane.fit_exponentials(T, counts, irf=lifted, period=PERIOD, noise="poisson",
                                    offset=True, n_components=1, irf_background="auto")
    given = sorvane.fit_exponentials(T, counts, irf=lifted, period=PERIOD, noise="poisson",
                                     offset=True, n_components=1, irf_background=40.0)
    # "auto" takes in the rise's far tail too: 4e-5 of the IRF here.
    for fit, tol in ((auto, 1e-4), (given, 1e-9)):
        np.testing.assert_allclose(fit.decay_times, clean.decay_times, rtol=1e-3)
        np.testing.assert_allclose(fit.irf, clean.irf, rtol=tol, atol=tol / 100)
    assert np.sum(auto.irf) == pytest.approx(1.0)


def test_period_without_irf_fits_the_periodic_sum():
    t = np.linspace(0.0, PERIOD, 200)
    y = sum(a * np.exp(-t / tau) / (1 - math.exp(-PERIOD / tau)) for a, tau in ((3.0, 20.0), (0.5, 1.0)))
    fit = sorvane.fit_exponentials(t, y, period=PERIOD, n_components=2)
    np.testing.assert_allclose(fit.decay_times, [1.0, 20.0], rtol=1e-6)
    np.testing.assert_allclose(fit.amplitudes, [0.5, 3.0], rtol=1e-6)
    np.testing.assert_allclose(fit.predict(t), y, rtol=1e-8)
    assert math.isnan(fit.irf_shift)


# -- stretched exponentials ------------------------------------------------------------------

@pytest.mark.parametrize("beta", [0.5, 0.65, 0.8])
def test_stretched_recovered_at_snr_1000(beta):
    rng = np.random.default_rng(int(beta * 100))
    t = np.linspace(0.0, 10.0, 400)
    y0 = 2.0 * np.exp(-(t / 1.5) ** beta)
    sigma = y0.max() / 1000
    fit = sorvane.fit_stretched(t, y0 + rng.normal(0, sigma, t.size), sigma=sigma)
    assert fit.success, fit.message
    for value, err, truth in ((fit.beta, fit.beta_stderr, beta),
                              (fit.decay_time, fit.decay_time_stderr, 1.5),
                              (fit.amplitude, fit.amplitude_stderr, 2.0)):
        assert abs(value - truth) < 3 * err
    assert fit.mean_decay_time == pytest.approx(fit.decay_time / fit.beta * math.gamma(1 / fit.beta))


def test_stretched_mean_decay_time_error_by_differences():
    rng = np.random.default_rng(4)
    t = np.linspace(0.0, 8.0, 300)
    fit = sorvane.fit_stretched(t, np.exp(-(t / 2.0) ** 0.6) + rng.normal(0, 1e-3, t.size),
                                offset=True)

    def mean(tau, beta):
        return tau / beta * math.gamma(1 / beta)

    h = 1e-6
    g = np.array([(mean(fit.decay_time + h, fit.beta) - mean(fit.decay_time - h, fit.beta)) / (2 * h),
                  (mean(fit.decay_time, fit.beta + h) - mean(fit.decay_time, fit.beta - h)) / (2 * h)])
    cov = fit.covariance[1:3, 1:3]
    assert fit.mean_decay_time_stderr == pytest.approx(math.sqrt(g @ cov @ g), rel=1e-5)
    assert fit.parameter_names == ["amplitude", "decay_time", "beta", "offset"]


def test_stretched_through_the_irf_with_counts():
    rng = np.random.default_rng(8)
    sd = 0.25 / 2.3548
    edges = np.arange(N * 16 + 1) * WIDTH / 16
    # Fine-grid simulation: the IRF convolved with the stretched decay over three pulses.
    fine_t = 0.5 * (edges[1:] + edges[:-1])
    g = np.diff(erf((edges - 1.4) / (sd * math.sqrt(2))))
    d = sum(np.exp(-((fine_t + m * PERIOD) / 1.2) ** 0.7) for m in range(3))
    conv = np.real(np.fft.ifft(np.fft.fft(g) * np.fft.fft(d)))
    mean = conv.reshape(N, 16).mean(axis=1)
    counts = rng.poisson(1e4 * mean / mean.max() + 3.0).astype(float)
    irf = binned_gaussian(1.4 - 0.04, sd)
    fit = sorvane.fit_stretched(T, counts, irf=irf, period=PERIOD, noise="poisson", offset=True)
    assert fit.success, fit.message
    assert abs(fit.beta - 0.7) < 3 * fit.beta_stderr
    assert abs(fit.decay_time - 1.2) < 3 * fit.decay_time_stderr
    assert abs(fit.irf_shift - 0.04) < 0.025
    assert fit.parameter_names[-1] == "irf_shift"


@pytest.mark.parametrize("periods", [1e6, 1e12], ids=["1e6-bins", "1e12-bins"])
def test_stretched_long_period_fits_as_a_decayed_train(periods):
    # A decay that has died out within four records: pulses 4 records apart or a million
    # bins apart give the same fit, to rounding. The long period costs what the short one
    # does (1e12 bins would need terabytes if anything were sized by the period).
    rng = np.random.default_rng(11)
    sd = 0.2 / 2.3548
    edges = np.arange(N * 16 + 1) * WIDTH / 16
    fine_t = 0.5 * (edges[1:] + edges[:-1])
    g = np.diff(erf((edges - 1.0) / (sd * math.sqrt(2))))
    d = np.exp(-(fine_t / 0.5) ** 0.8)
    conv = np.real(np.fft.ifft(np.fft.fft(g) * np.fft.fft(d)))
    mean = conv.reshape(N, 16).mean(axis=1)
    counts = rng.poisson(5e3 * mean / mean.max() + 2.0).astype(float)
    irf = binned_gaussian(1.0 + 0.03, sd)
    short = sorvane.fit_stretched(T, counts, irf=irf, period=4 * N * WIDTH, noise="poisson",
                                  offset=True)
    long = sorvane.fit_stretched(T, counts, irf=irf, period=periods * WIDTH, noise="poisson",
                                 offset=True)
    assert short.success and long.success, (short.message, long.message)
    for name in ("amplitude", "decay_time", "beta", "offset", "irf_shift", "decay_time_stderr",
                 "beta_stderr"):
        assert getattr(long, name) == pytest.approx(getattr(short, name), rel=1e-7, abs=1e-12), name
    np.testing.assert_allclose(long.residuals, short.residuals, rtol=0, atol=1e-7 * counts.max())
    assert abs(long.beta - 0.8) < 3 * long.beta_stderr


# -- phasors ------------------------------------------------------------------------------------

@pytest.mark.parametrize("tau", [0.3, 1.0, 2.5, 6.0])
def test_phasor_calibrated_by_the_irf_lies_on_the_semicircle(tau):
    sd = 0.25 / 2.3548
    mean = histogram([1.0], [tau], centre=1.7, fwhm=0.25)
    counts = np.random.default_rng(1).poisson(1e4 * mean / mean.max()).astype(float)
    irf = binned_gaussian(1.7, sd)
    g, s = sorvane.phasor(T, counts, irf=irf)
    wt = 2 * math.pi / PERIOD * tau
    assert g == pytest.approx(1 / (1 + wt * wt), abs=0.01)
    assert s == pytest.approx(wt / (1 + wt * wt), abs=0.01)
    raw_g, raw_s = sorvane.phasor(T, counts)
    assert abs(raw_g - g) > 0.02  # uncalibrated, the IRF's delay turns the phasor


def test_phasor_maps_harmonics_and_empty_pixels():
    sd = 0.25 / 2.3548
    curves = np.stack([histogram([1.0], [tau], centre=1.7, fwhm=0.25) for tau in (0.5, 2.0, 4.0)])
    image = np.concatenate([curves, np.zeros((1, N))]).reshape(2, 2, N)
    irf = binned_gaussian(1.7, sd)
    g, s = sorvane.phasor(T, image, irf=irf, harmonic=2)
    assert g.shape == s.shape == (2, 2)
    assert math.isnan(g[1, 1]) and math.isnan(s[1, 1])
    wt = 2 * 2 * math.pi / PERIOD * np.array([0.5, 2.0, 4.0])
    np.testing.assert_allclose(g.reshape(-1)[:3], 1 / (1 + wt**2), atol=0.01)
    np.testing.assert_allclose(s.reshape(-1)[:3], wt / (1 + wt**2), atol=0.01)
    # A frequency given explicitly: the same as the default for one period per window.
    g1, s1 = sorvane.phasor(T, curves[0], frequency=1 / PERIOD, irf=irf)
    g0, s0 = sorvane.phasor(T, curves[0], irf=irf)
    assert (g1, s1) == pytest.approx((g0, s0), rel=1e-12)


def test_phasor_calibrated_by_a_reference_lifetime():
    # The same instrument (a delayed, wide IRF) for the reference and the samples: calibrating
    # by a 2 ns reference puts every single exponential on the semicircle.
    sd = 0.25 / 2.3548
    reference = histogram([1.0], [2.0], centre=1.7, fwhm=0.25)
    taus = np.array([0.5, 1.0, 4.0])
    samples = np.stack([histogram([1.0], [tau], centre=1.7, fwhm=0.25) for tau in taus])
    g, s = sorvane.phasor(T, samples, reference=reference, reference_lifetime=2.0,
                          harmonic=[1, 2])
    assert g.shape == s.shape == (2, 3)
    for row, h in enumerate((1, 2)):
        wt = 2 * math.pi * h / PERIOD * taus
        np.testing.assert_allclose(g[row], 1 / (1 + wt**2), atol=2e-3)
        np.testing.assert_allclose(s[row], wt / (1 + wt**2), atol=2e-3)
    # The IRF calibration agrees with it.
    gi, si = sorvane.phasor(T, samples, irf=binned_gaussian(1.7, sd))
    np.testing.assert_allclose(gi, g[0], atol=5e-3)
    np.testing.assert_allclose(si, s[0], atol=5e-3)
    # Apparent lifetimes: both read τ on the semicircle, and τ_φ < τ_m for a mixture.
    tau_phi, tau_m = sorvane.phasor_lifetimes(g[0], s[0], 1 / PERIOD)
    np.testing.assert_allclose(tau_phi, taus, rtol=0.02)
    np.testing.assert_allclose(tau_m, taus, rtol=0.02)
    mix = 0.5 * (samples[0] / samples[0].sum() + samples[2] / samples[2].sum())
    gm, sm = sorvane.phasor(T, mix, reference=reference, reference_lifetime=2.0)
    tp, tm = sorvane.phasor_lifetimes(gm, sm, 1 / PERIOD)
    assert tp < tm


@pytest.mark.parametrize("kwargs, match", [
    (dict(reference=np.ones(N)), "go together"),
    (dict(reference=np.ones(N), reference_lifetime=1.0, irf=np.ones(N)), "not both"),
    (dict(reference=np.zeros(N), reference_lifetime=1.0), "no phasor"),
    (dict(harmonic=[]), "at least one"),
    (dict(harmonic=[1, 0]), "harmonic"),
])
def test_phasor_calibration_errors(kwargs, match):
    counts = histogram([1.0], [2.0], centre=1.7, fwhm=0.25)
    with pytest.raises(ValueError, match=match):
        sorvane.phasor(T, counts, **kwargs)


def test_phasor_plot_with_lifetime_ticks():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    g = np.full((40, 40), 0.5)
    s = np.full((40, 40), 0.45)
    ax = sorvane.plot_phasor(g, s, frequency=1 / PERIOD, intensity=np.arange(1600.0).reshape(40, 40),
                             threshold=100)
    labels = [t.get_text() for t in ax.texts]
    assert "1" in labels and "2" in labels
    assert ax.get_title() == "phasors (1499 of 1600)"


# -- batch ---------------------------------------------------------------------------------------

def test_batch_with_an_irf_equals_single_fits():
    rng = np.random.default_rng(21)
    sd = 0.25 / 2.3548
    taus = rng.uniform(0.5, 3.0, (4, 4))
    base = {tau: histogram([0.7, 0.3], [0.3, tau], centre=1.5, fwhm=0.25) for tau in taus.reshape(-1)}
    image = np.stack([rng.poisson(2e3 * base[tau] / base[tau].max() + 2.0) for tau in taus.reshape(-1)])
    image = image.reshape(4, 4, N).astype(float)
    irf = binned_gaussian(1.45, sd)
    batch = sorvane.fit_exponentials_batch(T, image, irf=irf, period=PERIOD, noise="poisson",
                                           offset=True, n_components=2, threads=2)
    assert batch.irf_shift.shape == (4, 4)
    for idx in [(0, 0), (1, 3), (3, 2)]:
        single = sorvane.fit_exponentials(T, image[idx], irf=irf, period=PERIOD, noise="poisson",
                                          offset=True, n_components=2)
        np.testing.assert_array_equal(batch.decay_times[idx], single.decay_times)
        assert batch.irf_shift[idx] == single.irf_shift
        assert batch.irf_shift_stderr[idx] == single.irf_shift_stderr
    # One IRF per pixel gives the same as the shared one.
    per_pixel = sorvane.fit_exponentials_batch(T, image, irf=np.broadcast_to(irf, image.shape),
                                               period=PERIOD, noise="poisson", offset=True,
                                               n_components=2, threads=1)
    np.testing.assert_array_equal(per_pixel.decay_times, batch.decay_times)


# -- input errors --------------------------------------------------------------------------------

IRF = binned_gaussian(1.5, 0.1)


@pytest.mark.parametrize("func, kwargs, match", [
    ("fit_exponentials", dict(t=np.r_[T[:-1], 20.0], irf=IRF), "uniform, ascending bin centres"),
    ("fit_exponentials", dict(irf=IRF[:-1]), "one value per bin"),
    ("fit_exponentials", dict(irf=np.zeros(N)), "positive sum"),
    ("fit_exponentials", dict(irf=IRF, period=10.0), "period must be at least the span"),
    ("fit_exponentials", dict(irf_shift=0.1), "irf_shift applies to fits with an irf"),
    ("fit_exponentials", dict(irf=IRF, irf_shift=5.0), "irf_shift must be <="),
    ("fit_exponentials", dict(irf=IRF, irf_shift="guess"), "irf_shift must be 'fit'"),
    ("fit_exponentials", dict(irf=IRF, irf_background="median"), "irf_background must be 'auto'"),
    ("fit_exponentials", dict(irf_background=0.5), "irf_background applies to fits with an irf"),
    ("fit_exponentials", dict(period=5.0), "time since the pulse"),
    ("fit_stretched", dict(irf=IRF, period=-1.0), "period must be > 0"),
    ("fit_stretched", dict(t=T - 1.0), "must be >= 0"),
    ("fit_stretched", dict(beta_min=1.0), "beta_min must be < 1"),
])
def test_unusable_input_raises(func, kwargs, match):
    args = dict(t=T, y=np.ones(N) + np.exp(-T))
    args.update(kwargs)
    with pytest.raises(ValueError, match=match) as info:
        getattr(sorvane, func)(args.pop("t"), args.pop("y"), **args)
    assert str(info.value).startswith(f"{func}:")


@pytest.mark.parametrize("kwargs, match", [
    (dict(t=np.r_[T[:-1], 20.0]), "uniform, ascending bin centres"),
    (dict(harmonic=0), "harmonic must be >= 1"),
    (dict(irf=IRF[:10]), "one value per bin"),
    (dict(irf=np.ones((3, N))), "does not broadcast"),
])
def test_phasor_input_errors(kwargs, match):
    args = dict(t=T, counts=np.ones((2, N)))
    args.update(kwargs)
    with pytest.raises(ValueError, match=match):
        sorvane.phasor(args.pop("t"), args.pop("counts"), **args)


# -- result objects ------------------------------------------------------------------------------

def test_reconvolution_result_reports_serialises_predicts_and_plots(lifetime_fits):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fit = lifetime_fits[3][0]
    assert "IRF shift" in fit.report() and "pulse period" in fit.report()
    assert "irf_shift=" in repr(fit)
    d = json.loads(json.dumps(fit.to_dict()))
    assert d["irf_shift"] == fit.irf_shift and len(d["irf"]) == N
    assert pickle.loads(pickle.dumps(fit)) == fit
    np.testing.assert_allclose(fit.predict(fit.t), fit.y - fit.residuals)
    assert math.isnan(fit.predict(-1.0))
    ax = fit.plot()
    assert ax.get_yscale() == "log"
    assert len(ax.get_lines()) >= 5  # data, fit, two components, IRF
    plt.close("all")


def test_exponential_fit_pickled_before_the_irf_fields_still_loads():
    t = np.linspace(0, 5, 50)
    fit = sorvane.fit_exponentials(t, np.exp(-t), n_components=1)
    state = fit.__getstate__()
    for name in ("irf_shift", "irf_shift_stderr", "irf", "period"):
        del state["fields"][name]
    state["version"] = 1
    old = object.__new__(sorvane.ExponentialFit)
    old.__setstate__(state)
    assert old == fit


def test_stretched_result_object():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.linspace(0.0, 6.0, 120)
    y = np.exp(-(t / 1.2) ** 0.7)
    fit = sorvane.fit_stretched(t, y + 0.1, offset=True)
    assert "beta=" in repr(fit) and "mean decay time" in fit.report()
    np.testing.assert_allclose(fit.predict(t), y + 0.1, atol=1e-8)
    assert isinstance(fit.predict(1.0), float)
    assert pickle.loads(pickle.dumps(fit)) == fit
    assert list(fit.to_dataframe()["parameter"]) == ["amplitude", "decay_time", "beta",
                                                      "mean_decay_time", "offset"]
    pulses = sum(np.exp(-((t + 6.0 * m) / 1.2) ** 0.7) for m in range(200))
    periodic = sorvane.fit_stretched(t, pulses, period=6.0)
    np.testing.assert_allclose(periodic.predict(t), periodic.y, atol=1e-8)
    assert fit.plot() is not None
    plt.close("all")


# -- command line ----------------------------------------------------------------------------------

def test_cli_fit_through_an_irf_and_stretched(tmp_path, capsys):
    counts, irf, taus, shift = next(lifetime_cases(5))
    data = tmp_path / "decay.csv"
    np.savetxt(data, np.column_stack([T, counts]), delimiter=",", header="t,counts", comments="")
    irf_file = tmp_path / "irf.csv"
    np.savetxt(irf_file, np.column_stack([T, 1e5 * irf]), delimiter=",")
    code = cli.main(["fit", str(data), "--irf", str(irf_file), "--period", str(PERIOD),
                     "--poisson", "--offset", "--components", "1", "--json"])
    out = json.loads(capsys.readouterr().out)
    assert code == 0
    assert abs(out["decay_times"][0] - taus[0]) < 3 * out["decay_times_stderr"][0]
    assert abs(out["irf_shift"] - shift) < 0.025
    code = cli.main(["fit", str(data), "--irf", str(irf_file), "--irf-shift", "0.05",
                     "--period", str(PERIOD), "--poisson", "--offset", "--components", "1"])
    assert code == 0 and "(fixed)" in capsys.readouterr().out
    code = cli.main(["fit", str(data), "--stretched", "--irf", str(irf_file), "--period",
                     str(PERIOD), "--poisson", "--offset", "--json"])
    out = json.loads(capsys.readouterr().out)
    assert code == 0 and out["type"] == "StretchedFit" and out["beta"] > 0.9


@pytest.mark.parametrize("args, message", [
    (["--irf", "missing.csv"], "no such file"),
    (["--irf-shift", "fit"], "--irf-shift needs --irf"),
    (["--irf", "IRF", "--irf-shift", "soon"], "--irf-shift"),
    (["--stretched", "--components", "2"], "--components does not apply to --stretched"),
])
def test_cli_lifetime_option_errors(tmp_path, capsys, args, message):
    data = tmp_path / "decay.csv"
    np.savetxt(data, np.column_stack([T, np.exp(-T)]), delimiter=",")
    irf_file = tmp_path / "irf.csv"
    np.savetxt(irf_file, IRF)
    args = [str(irf_file) if a == "IRF" else a for a in args]
    assert cli.main(["fit", str(data), *args]) == 2
    assert message in capsys.readouterr().err


# -- narrow IRFs, read as constant within their bins --------------------------------------

def exact_piecewise(irf: np.ndarray, tau: float, width: float, shift: float,
                    period: float | None) -> np.ndarray:
    """Bin averages of e^(−t/τ) convolved with the IRF held constant within its bins (moved
    by `shift` bins), summed over pulses `period` bins apart: Gauss–Legendre on each smooth
    piece of the triangle-weighted kernel ∫(1 − |s|)·e^(−x(d+s)) ds, s in [−1, 1]."""
    x = width / tau
    nodes, weights = np.polynomial.legendre.leggauss(40)

    def kernel(d: float) -> float:
        total = 0.0
        for lo, hi, sign in ((-1.0, 0.0, 1.0), (0.0, 1.0, -1.0)):
            lo = max(lo, -d)
            if hi <= lo:
                continue
            s = 0.5 * (hi - lo) * nodes + 0.5 * (hi + lo)
            total += 0.5 * (hi - lo) * float(np.sum(weights * (1 + sign * s) * np.exp(-x * (d + s))))
        return total

    n = irf.size
    e = irf / irf.sum()
    pulses = 1 if period is None else int(np.ceil(60.0 / (x * period))) + 1
    out = np.zeros(n)
    for i in range(n):
        for j in np.flatnonzero(e):
            for m in range(pulses):
                d = i - j - shift + (m * period if period else 0.0)
                if d > -1.0:
                    out[i] += e[j] * kernel(d)
    return out


def narrow_irfs() -> dict[str, np.ndarray]:
    one = np.zeros(64)
    one[6] = 1.0
    two = np.zeros(64)
    two[6:8] = [0.3, 0.7]
    k = np.arange(64)
    gauss = np.exp(-0.5 * ((k - 8.3) / 0.6) ** 2)
    gauss[gauss < 1e-14] = 0.0
    return {"one_bin": one, "two_bins": two, "gaussian_0.6": gauss}


@pytest.mark.parametrize("name", ["one_bin", "two_bins", "gaussian_0.6"])
@pytest.mark.parametrize("shift, period", [(0.0, None), (0.37, None), (-0.62, None),
                                           (0.0, 80.0), (0.45, 80.4), (-1.3, 64.0)])
def test_narrow_irf_convolution_is_exact(name, shift, period):
    irf = narrow_irfs()[name]
    width = 0.05
    t = (np.arange(64) + 0.5) * width
    for tau in (0.003, 0.05, 1.0):
        got = sorvane.reconvolve(t, irf, [tau], irf_shift=shift * width,
                                 period=None if period is None else period * width)[:, 0]
        want = exact_piecewise(irf, tau, width, shift, period)
        np.testing.assert_allclose(got, want, rtol=0, atol=2e-12 * want.max())


def test_one_bin_irf_has_no_ringing_and_fits():
    t = (np.arange(256) + 0.5) * 0.05
    d = np.zeros(256)
    d[20] = 1.0
    col = sorvane.reconvolve(t, d, [0.01])[:, 0]
    assert np.all(col[:20] == 0.0) and np.all(np.diff(col[20:]) <= 0.0)
    mean = 2e4 * sorvane.reconvolve(t, d, [0.8], irf_shift=0.013)[:, 0] + 3.0
    counts = np.random.default_rng(5).poisson(mean).astype(float)
    fit = sorvane.fit_exponentials(t, counts, irf=d, noise="poisson", offset=True,
                                   n_components=1)
    assert fit.success
    assert abs(fit.decay_times[0] - 0.8) < 3 * fit.decay_times_stderr[0]
    assert fit.irf_shift == pytest.approx(0.013, abs=5e-3)


def test_a_long_period_costs_what_a_short_one_does():
    t = (np.arange(256) + 0.5) * 0.05
    irf = np.exp(-0.5 * ((np.arange(256) - 30.0) / 2.0) ** 2)
    mean = 1e4 * sorvane.reconvolve(t, irf, [2.0], period=1e9)[:, 0]
    # With T ≫ τ the pulse train is the single pulse (to rounding of the peak: the two take
    # transforms of different lengths).
    np.testing.assert_allclose(mean, 1e4 * sorvane.reconvolve(t, irf, [2.0])[:, 0], rtol=1e-12,
                               atol=1e-12 * mean.max())
    fit = sorvane.fit_exponentials(t, mean, irf=irf, period=1e9, n_components=1)
    assert fit.decay_times[0] == pytest.approx(2.0, rel=1e-6)
