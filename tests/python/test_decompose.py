"""decompose: validation and its order, empty results, the refinement and model-order switches,
ordering, and recovery of exponentials from clean and noisy samples."""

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


def literal_plane(t, f, cfg):
    """The log-plane Mexican-hat transform summed term by term, as its definition reads."""
    x, g = (np.array(v) for v in s.utils.to_log_plane(t, f, cfg.n_log_points))
    m = cfg.n_scales
    scales = np.exp(math.log(cfg.scale_min)
                    + np.arange(m) * (math.log(cfg.scale_max) - math.log(cfg.scale_min)) / (m - 1))
    dx = x[1] - x[0]
    coeffs = []
    for a in scales:
        u = (x[None, :] - x[:, None]) / a
        coeffs.append(dx * ((1.0 / math.sqrt(a)) * (((1 - u * u) * np.exp(-(u * u) / 2)) @ g)))
    return x, scales, np.array(coeffs)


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


def test_raw_estimates_read_off_the_literal_transform():
    cfg = cfg_with(use_aic=False, disable_als=True, scale_min=0.2, scale_max=1.0,
                   n_log_points=128, n_scales=16)
    out = s.decompose(T_WIDE, TWO_EXP_WIDE, cfg)
    assert len(out) >= 2
    x, scales, coeffs = literal_plane(T_WIDE, TWO_EXP_WIDE, cfg)
    for c in out:
        p = int(np.argmin(abs(x - c.log_time)))
        assert c.log_time == x[p]
        assert c.decay_time == pytest.approx(math.exp(x[p]), rel=1e-15)
        # amplitude = |coefficient at the ridge maximum| × its scale, for one of the scales
        l = int(np.argmin(abs(abs(coeffs[:, p]) * scales - c.amplitude)))
        assert abs(coeffs[l, p]) * scales[l] == pytest.approx(c.amplitude, rel=1e-9)
        # frequency = Z·π/(2a) with Z >= 2 sign changes, or 0
        crossings = c.frequency * 2 * scales[l] / math.pi
        assert c.frequency == 0.0 or (crossings >= 2 and crossings == pytest.approx(round(crossings)))
        assert c.phase == 0.0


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
