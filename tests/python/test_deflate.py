"""decompose_deflate: the binding, its degenerate cases, the stopping rules and recovery."""

import math

import numpy as np
import pytest

import _sorvane as s

T = np.logspace(np.log10(0.005), np.log10(500.0), 400)
TWO_EXP = 2.0 * np.exp(-T / 0.5) + 1.0 * np.exp(-T / 20.0)


def exp_sum(t, pairs):
    return sum(a * np.exp(-t / tau) for a, tau in pairs)


def noisy(f, sigma, seed):
    return f + sigma * np.random.default_rng(seed).standard_normal(f.shape)


def fields(components):
    return [(c.amplitude, c.rate, c.decay_time, c.frequency, c.phase, c.significance, c.log_time)
            for c in components]


def cfg_with(use_aic):
    cfg = s.DecomposeConfig()
    cfg.use_aic = use_aic
    return cfg


# ---- binding -------------------------------------------------------------------------

def test_docstring_and_keywords():
    assert s.decompose_deflate.__doc__.splitlines()[0].startswith(
        "decompose_deflate(t: ")
    assert ("Decompose using iterative deflation: extracts dominant mode from residual "
            "repeatedly, then joint ALS refinement.") in s.decompose_deflate.__doc__
    by_keyword = s.decompose_deflate(f=TWO_EXP, t=T, energy_tol=1e-6, max_components=5,
                                     cfg=s.DecomposeConfig())
    assert fields(by_keyword) == fields(s.decompose_deflate(T, TWO_EXP))


@pytest.mark.parametrize("kwargs", [{"max_components": 1.5}, {"cfg": None},
                                    {"max_components": 2**31}])
def test_unconvertible_arguments(kwargs):
    with pytest.raises(TypeError):
        s.decompose_deflate(T, TWO_EXP, **kwargs)


@pytest.mark.parametrize("t, f", [([1.0, 2.0, 3.0], [1.0, 0.5]), ([], [1.0]), ([1.0], [])])
def test_f_shorter_than_t_is_rejected(t, f):
    with pytest.raises(ValueError, match="^sorvane::decompose_deflate: f must have at least "
                                         "as many values as t$"):
        s.decompose_deflate(t, f)


# ---- degenerate inputs and defaults --------------------------------------------------

@pytest.mark.parametrize("t, f, kwargs", [
    ([], [], {}),
    (T, np.zeros_like(T), {}),
    (T, np.full_like(T, 1e-16), {}),   # energy below 1e-30
    (T, TWO_EXP, {"energy_tol": 1.5}),  # the threshold exceeds the signal energy
])
def test_empty_results(t, f, kwargs):
    assert s.decompose_deflate(t, f, **kwargs) == []


def test_non_positive_energy_tol_takes_the_default():
    # A clean single exponential stops after one term at the default tolerance and goes on
    # with a far smaller one, so a tolerance taken literally would show.
    t = np.logspace(-2, 2, 200)
    f = np.exp(-t)
    default = fields(s.decompose_deflate(t, f))
    assert len(default) == 1
    assert len(s.decompose_deflate(t, f, energy_tol=1e-300)) > 1
    for tol in (0.0, -1.0, math.nan):
        assert fields(s.decompose_deflate(t, f, energy_tol=tol)) == default


def test_non_positive_max_components_takes_the_default():
    t = np.logspace(-2, 2, 200)
    f = exp_sum(t, [(1.0, 0.05), (0.6, 1.0), (0.3, 30.0)])
    cfg = cfg_with(False)
    default = fields(s.decompose_deflate(t, f, cfg))
    assert len(default) > 1
    for k in (0, -3):
        assert fields(s.decompose_deflate(t, f, cfg, k)) == default
    assert len(s.decompose_deflate(t, f, cfg, 1)) == 1


def test_longer_f_adds_to_the_energy_only():
    # The extra value raises the signal energy, and with it the stopping threshold, so the
    # loop ends after one term although the fits never see that value.
    cfg = cfg_with(False)
    one = s.decompose_deflate(T, TWO_EXP, cfg, 1)
    residual = float(np.sum((np.array(s.reconstruct(one, T)) - TWO_EXP) ** 2))
    longer = np.append(TWO_EXP, math.sqrt(residual / 1e-6) * 10.0)
    assert fields(s.decompose_deflate(T, longer, cfg)) == fields(one)
    assert len(s.decompose_deflate(T, TWO_EXP, cfg)) > 1


# ---- properties of every result ------------------------------------------------------

@pytest.mark.parametrize("f, kwargs", [
    (TWO_EXP, {}),
    (noisy(TWO_EXP, 1e-2, 3), {"cfg": cfg_with(False)}),
    (exp_sum(T, [(1.0, 0.02), (-0.7, 2.0), (0.4, 100.0)]), {}),
    (TWO_EXP, {"max_components": 1}),
])
def test_result_properties(f, kwargs):
    comps = s.decompose_deflate(T, f, **kwargs)
    assert 1 <= len(comps) <= kwargs.get("max_components", 5)
    sig = [c.significance for c in comps]
    assert sig == sorted(sig, reverse=True)
    assert math.fsum(sig) == pytest.approx(1.0, abs=1e-12)
    for c in comps:
        assert c.frequency == 0.0 and c.phase == 0.0
        assert c.significance == pytest.approx(abs(c.amplitude) / sum(abs(d.amplitude) for d in comps))
        assert c.rate > 0.0
        assert c.decay_time == 1.0 / c.rate
        assert c.log_time == math.log(1.0 / c.rate)


def test_model_order_keeps_a_prefix():
    f = noisy(TWO_EXP, 1e-2, 2)
    full = fields(s.decompose_deflate(T, f, cfg_with(False)))
    kept = fields(s.decompose_deflate(T, f, cfg_with(True)))
    assert 1 <= len(kept) < len(full)
    assert kept == full[:len(kept)]


# ---- the 2 % stopping rule -----------------------------------------------------------

def test_small_gain_returns_the_previous_iteration():
    t = np.logspace(-2, 2, 200)
    f = noisy(np.exp(-t), 1e-2, 5)
    one = s.decompose_deflate(t, f, max_components=1, energy_tol=1e-300)
    assert fields(s.decompose_deflate(t, f, max_components=5, energy_tol=1e-300)) == fields(one)

    # The stop really came from the 2 % rule: the best admissible candidate of the next scan
    # lowers the residual, by less than 2 %.
    (c1,) = one
    energy = float(np.sum((f - c1.amplitude * np.exp(-c1.rate * t)) ** 2))
    rate_lo = max(0.25 / t.max(), 1e-6)
    ratio = (4.0 / t.min()) / rate_lo
    best = energy
    for i in range(100):
        c = rate_lo * ratio ** (i / 99.0)
        if abs(c - c1.rate) / c1.rate < 0.05:
            continue
        basis = np.stack([np.exp(-c1.rate * t), np.exp(-c * t)], axis=1)
        amps = np.linalg.lstsq(basis, f, rcond=None)[0]
        best = min(best, float(np.sum((f - basis @ amps) ** 2)))
    assert 0.0 < energy - best < 0.02 * energy


# ---- recovery ------------------------------------------------------------------------

def grouped(comps, tau):
    """Amplitude-weighted decay time and summed amplitude of the components near tau."""
    near = [c for c in comps if abs(math.log(c.decay_time / tau)) < 0.2]
    amp = sum(c.amplitude for c in near)
    return sum(c.amplitude * c.decay_time for c in near) / amp, amp


@pytest.mark.parametrize("sigma, seed", [(0.0, 0), (1e-3, 1), (1e-3, 2)])
def test_recovers_two_separated_exponentials(sigma, seed):
    # The fast term may come back split into two neighbours; together they carry it.
    comps = s.decompose_deflate(T, noisy(TWO_EXP, sigma, seed))
    for amp, tau in [(2.0, 0.5), (1.0, 20.0)]:
        found_tau, found_amp = grouped(comps, tau)
        assert found_tau == pytest.approx(tau, rel=0.01)
        assert found_amp == pytest.approx(amp, rel=0.01)


@pytest.mark.parametrize("sigma, seed", [(0.0, 0), (1e-2, 1), (1e-2, 2), (1e-2, 3)])
def test_recovers_two_exponentials_with_two_terms(sigma, seed):
    comps = s.decompose_deflate(T, noisy(TWO_EXP, sigma, seed), max_components=2)
    found = sorted((c.decay_time, c.amplitude) for c in comps)
    assert [tau for tau, _ in found] == pytest.approx([0.5, 20.0], rel=0.02)
    assert [a for _, a in found] == pytest.approx([2.0, 1.0], rel=0.02)
