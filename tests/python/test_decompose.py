"""decompose: validation and its order, empty results, the refinement and model-order switches,
ordering, and recovery of exponentials from clean and noisy samples."""

import bisect
import math

import numpy as np
import pytest

import _sorvane as s

T = np.logspace(-2, 2, 300)
ONE_EXP = 1.5 * np.exp(-T / 2.0)
# Two well-separated terms of equal weight in the log plane (A·τ equal).
TWO_EXP = 100.0 * np.exp(-T / 0.01) + 1.0 * np.exp(-T / 1.0)
T_WIDE = np.logspace(-3, 3, 1000)
TWO_EXP_WIDE = 100.0 * np.exp(-T_WIDE / 0.01) + 1.0 * np.exp(-T_WIDE / 1.0)


def cfg_with(**fields):
    cfg = s.DecomposeConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def fields(components):
    return [(c.amplitude, c.rate, c.decay_time, c.frequency, c.phase, c.significance, c.log_time)
            for c in components]


def literal_estimates(t, f, cfg):
    """Every stage before the refinement, written from its definition: the log-plane
    resampling, the scale ladder, the direct-sum Mexican-hat plane, the noise level, the peaks,
    the ridges and the component estimates, sorted by descending significance."""
    t, f = [float(v) for v in t], [float(v) for v in f]
    n, m = cfg.n_log_points, cfg.n_scales
    a0, delta = math.log(t[0]), (math.log(t[-1]) - math.log(t[0])) / float(n - 1)
    x, g = [], []
    for i in range(n):
        xi = math.fma(float(i), delta, a0)
        tau = math.exp(xi)
        p = bisect.bisect_left(t, tau)
        if p == len(t):
            v = f[-1]
        elif p == 0:
            v = f[0]
        else:
            v = math.fma((tau - t[p - 1]) / (t[p] - t[p - 1]), f[p] - f[p - 1], f[p - 1])
        x.append(xi)
        g.append(tau * v)
    x, g = np.array(x), np.array(g)

    log_min = math.log(cfg.scale_min)
    span = math.log(cfg.scale_max) - log_min
    scales = [math.exp(log_min + (k * span) / (m - 1)) for k in range(m)]
    dx = x[1] - x[0]
    coeffs = []
    for a in scales:
        u = (x[None, :] - x[:, None]) / a  # [j, k] = (x_k - x_j) / a
        coeffs.append(dx * ((1.0 / math.sqrt(a)) * (((1.0 - u * u) * np.exp(-(u * u) / 2.0)) @ g)))
    mags = np.abs(np.array(coeffs))
    sigma = sorted(mags[0])[n // 2] / 0.6745 if cfg.noise_sigma < 0 else cfg.noise_sigma

    level = mags.max() * cfg.ridge_threshold
    peaks = [[(j, r[j]) for j in range(1, n - 1)
              if r[j] > r[j - 1] and r[j] >= r[j + 1] and r[j] > level] for r in mags]
    ridges = []
    for pos, mag in peaks[m - 1]:
        length, top, current = 1, (mag, m - 1, pos), pos
        for row in range(m - 2, -1, -1):
            near = [(abs(q - current), q, qm) for q, qm in peaks[row] if abs(q - current) < 4]
            if not near:
                break
            _, current, qm = min(near, key=lambda c: c[0])  # first of equal distances
            length += 1
            if qm > top[0]:
                top = (qm, row, current)
        if length >= cfg.min_ridge_len:
            ridges.append(top)

    out = []
    for mag, l, p in ridges:
        a = scales[l]
        amplitude = mag * a
        if amplitude < sigma * cfg.snr_threshold:
            continue
        half = min(int(2 * (a / dx)), 20)
        lo, hi = max(p - half, 0), min(p + half, n)
        z = sum(1 for j in range(lo + 1, hi) if coeffs[l][j - 1] * coeffs[l][j] < 0)
        out.append(dict(amplitude=amplitude, decay_time=math.exp(x[p]), log_time=x[p],
                        frequency=z * math.pi / (2 * a) if z >= 2 else 0.0))
    total = sum(c["amplitude"] for c in out)
    for c in out:
        c["significance"] = c["amplitude"] / total
    return sorted(out, key=lambda c: -c["significance"]), (x, g)


# ---- binding and validation ----------------------------------------------------------

def test_docstring_and_keywords():
    assert ("Decompose a time-series into exponential components using wavelet ridges in "
            "log-plane.") in s.decompose.__doc__
    by_keyword = s.decompose(f=ONE_EXP, t=T, cfg=s.DecomposeConfig())
    assert fields(by_keyword) == fields(s.decompose(T, ONE_EXP))
    assert all(type(c) is s.ExponentialComponent for c in by_keyword)


SIZE = "^sorvane::decompose: need at least 4 \\(t,f\\) pairs$"
POSITIVE = "^sorvane::decompose: all t values must be > 0$"
ORDER = "^sorvane::decompose: t must be in ascending order$"


@pytest.mark.parametrize("t, f, cfg, message", [
    ([1, 2, 3], [1, 1, 1], None, SIZE),
    (np.arange(1.0, 11.0), np.ones(9), None, SIZE),
    (np.arange(1.0, 6.0), np.ones(6), None, SIZE),
    ([0, 1, 2], [1, 1, 1], None, SIZE),                      # size is checked first
    ([1, 2, 3], [1, 1, 1], cfg_with(n_scales=-1), SIZE),
    ([1, 2, 0, 4], [1, 1, 1, 1], None, POSITIVE),
    ([1, 2, 3, -4], [1, 1, 1, 1], None, POSITIVE),
    ([3, 2, 1, 0], [1, 1, 1, 1], None, POSITIVE),            # positivity before order
    ([1, 3, 2, 4], [1, 1, 1, 1], None, ORDER),
    ([1, 2, 3, 4], [1, 1, 1, 1], cfg_with(n_log_points=-1), "^vector$"),
    ([1, 2, 3, 4], [1, 1, 1, 1], cfg_with(n_scales=-5, n_log_points=0), "^vector$"),
])
def test_rejected_inputs(t, f, cfg, message):
    with pytest.raises(ValueError, match=message):
        s.decompose(t, f, cfg if cfg is not None else s.DecomposeConfig())


@pytest.mark.parametrize("args", [(T, ONE_EXP, None), (["a", "b", "c", "d"], [1, 1, 1, 1]),
                                  (T, ONE_EXP, s.TransformConfig())])
def test_unconvertible_arguments(args):
    with pytest.raises(TypeError):
        s.decompose(*args)


def test_flattens_arrays_and_accepts_equal_neighbours():
    flat = s.decompose(T, ONE_EXP)
    assert fields(s.decompose(T.reshape(15, 20), ONE_EXP.reshape(20, 15))) == fields(flat)
    t = np.concatenate([T[:100], T[99:]])
    f = np.concatenate([ONE_EXP[:100], ONE_EXP[99:]])
    assert len(s.decompose(t, f)) == 1


def test_nan_time_is_not_rejected():
    t = T.copy()
    t[0] = np.nan
    assert s.decompose(t, ONE_EXP) == []  # NaN grid: no usable coefficient
    t = T.copy()
    t[150] = np.nan
    assert isinstance(s.decompose(t, ONE_EXP), list)


# ---- empty results -------------------------------------------------------------------

@pytest.mark.parametrize("f, cfg", [
    (np.zeros_like(T), s.DecomposeConfig()),
    (ONE_EXP, cfg_with(n_log_points=0)),
    (ONE_EXP, cfg_with(n_log_points=1)),
    (ONE_EXP, cfg_with(n_log_points=2)),
    (ONE_EXP, cfg_with(n_scales=0)),
    (ONE_EXP, cfg_with(n_scales=1)),        # the only scale is 0/0
    (ONE_EXP, cfg_with(scale_min=0.0)),     # every scale NaN
    (ONE_EXP, cfg_with(ridge_threshold=1.0)),
    (ONE_EXP, cfg_with(min_ridge_len=65)),
    (ONE_EXP, cfg_with(noise_sigma=1e6)),   # every ridge below the noise gate
])
def test_empty_results(f, cfg):
    assert s.decompose(T, f, cfg) == []


def test_all_equal_times_give_empty_list():
    assert s.decompose(np.full(10, 2.0), np.arange(10.0)) == []


# ---- switches, ordering and the ignored wavelet name ---------------------------------

SWITCHES = [dict(use_aic=a, disable_als=d) for a in (True, False) for d in (True, False)]


@pytest.mark.parametrize("switches", SWITCHES)
@pytest.mark.parametrize("t, f, scales", [
    (T, TWO_EXP, {}),
    (T_WIDE, TWO_EXP_WIDE, dict(scale_min=0.2, scale_max=1.0)),
])
def test_sorted_and_significances(switches, t, f, scales):
    out = s.decompose(t, f, cfg_with(**switches, **scales))
    assert out
    sig = [c.significance for c in out]
    assert sig == sorted(sig, reverse=True)
    full = s.decompose(t, f, cfg_with(use_aic=False, disable_als=switches["disable_als"], **scales))
    if switches["use_aic"]:
        assert fields(out) == fields(full[:len(out)])  # model order keeps a prefix
    total = sum(abs(c.amplitude) for c in full)
    for c in full:
        assert c.significance == pytest.approx(abs(c.amplitude) / total, rel=1e-12)
        assert c.decay_time == pytest.approx(1.0 / c.rate, rel=1e-15)
        assert c.log_time == pytest.approx(math.log(c.decay_time), abs=1e-12)


T_OSC = np.logspace(-2, math.log10(30.0), 600)
NOISY = (2.0 * np.exp(-T_WIDE / 0.05) + np.exp(-T_WIDE / 2.0)
         + 1e-3 * np.random.default_rng(7).standard_normal(T_WIDE.size))


@pytest.mark.parametrize("t, f, settings", [
    # three decades-apart decays that the default ladder merges into one ridge
    (T_WIDE, np.exp(-T_WIDE / 0.01) + 0.6 * np.exp(-T_WIDE / 1.0) + 0.3 * np.exp(-T_WIDE / 100.0),
     {}),
    # noise: an estimated level that gates the weakest ridge, one ridge with a frequency
    (T_WIDE, NOISY, dict(scale_min=0.2, scale_max=1.0, n_log_points=301, snr_threshold=5.0)),
    # a damped cosine on a decay: frequencies from 2 and 8 crossings, short ridges dropped
    (T_OSC, np.exp(-T_OSC / 20.0) * np.cos(3.0 * T_OSC) + np.exp(-T_OSC / 0.1),
     dict(scale_min=0.05, scale_max=0.5, n_scales=32, ridge_threshold=0.01, snr_threshold=0.0)),
    (T_WIDE, -2.0 * np.exp(-T_WIDE / 0.05) + np.exp(-T_WIDE / 2.0),
     dict(n_scales=20, ridge_threshold=0.01, snr_threshold=0.5, noise_sigma=0.2)),
], ids=["three_exp", "noisy", "oscillatory", "negative"])
def test_estimates_match_literal_stages(t, f, settings):
    cfg = cfg_with(use_aic=False, disable_als=True, **settings)
    expected, (x, g) = literal_estimates(t, f, cfg)
    got_x, got_g = s.utils.to_log_plane(t, f, cfg.n_log_points)
    assert got_x == list(x) and got_g == list(g)
    out = s.decompose(t, f, cfg)
    assert len(out) == len(expected) > 0
    for c, e in zip(out, expected):
        # positions, scales and crossing counts are exact; the plane's sums are not ordered
        assert (c.log_time, c.decay_time, c.frequency, c.phase) == (
            e["log_time"], e["decay_time"], e["frequency"], 0.0)
        assert c.rate == 1.0 / e["decay_time"]
        assert c.amplitude == pytest.approx(e["amplitude"], rel=1e-11)
        assert c.significance == pytest.approx(e["significance"], rel=1e-11)


def test_wavelet_name_changes_nothing():
    base = fields(s.decompose(T, TWO_EXP))
    for name in ("morl", "", "not a wavelet", b"\xff\xfe"):
        assert fields(s.decompose(T, TWO_EXP, cfg_with(wavelet=name))) == base


def test_cfg_is_not_modified_and_results_are_independent():
    cfg = cfg_with(noise_sigma=-2.5)
    out = s.decompose(T, ONE_EXP, cfg)
    assert cfg.noise_sigma == -2.5 and cfg.use_aic and not cfg.disable_als
    out[0].amplitude = 99.0
    assert s.decompose(T, ONE_EXP, cfg)[0].amplitude != 99.0


# ---- recovery ------------------------------------------------------------------------

@pytest.mark.parametrize("t", [T, np.linspace(0.01, 30.0, 500)], ids=["log", "linear"])
@pytest.mark.parametrize("amplitude, tau", [(1.0, 2.0), (3.0, 0.1), (-2.0, 5.0), (0.5, 30.0)])
def test_single_exponential_is_recovered(t, amplitude, tau):
    out = s.decompose(t, amplitude * np.exp(-t / tau))
    assert len(out) == 1
    assert out[0].decay_time == pytest.approx(tau, rel=1e-5)
    assert out[0].amplitude == pytest.approx(amplitude, rel=1e-5)
    assert out[0].significance == 1.0


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_single_exponential_with_noise(seed):
    t = np.linspace(0.01, 30.0, 500)
    f = 1.0 * np.exp(-t / 2.0) + 0.01 * np.random.default_rng(seed).standard_normal(t.shape)
    out = s.decompose(t, f)
    assert len(out) == 1
    assert out[0].decay_time == pytest.approx(2.0, rel=0.02)
    assert out[0].amplitude == pytest.approx(1.0, rel=0.02)


def test_two_separated_exponentials_lead_the_list():
    # Fine scales keep the two bumps apart in the log plane; the penalty of 6 per component
    # would cut the list to one, so the full list is inspected.
    cfg = cfg_with(use_aic=False, scale_min=0.2, scale_max=1.0)
    out = s.decompose(T_WIDE, TWO_EXP_WIDE, cfg)
    assert len(out) >= 2
    assert out[0].decay_time == pytest.approx(0.01, rel=1e-3)
    assert out[0].amplitude == pytest.approx(100.0, rel=1e-2)
    assert out[1].decay_time == pytest.approx(1.0, rel=2e-2)
    assert out[1].amplitude == pytest.approx(1.0, rel=2e-2)
