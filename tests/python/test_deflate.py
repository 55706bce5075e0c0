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


# ---- the whole driver against a literal reference ------------------------------------
#
# The deflation written out step by step in plain Python: libm exp/log/pow through math,
# every sum accumulated in index order from 0.0 (np.add.accumulate is sequential), the
# solver, the ternary searches and the stopping rules taken literally. With the order of
# every operation fixed, the library must agree bit for bit.

def _ordered_sum(values):
    return float(np.add.accumulate(np.concatenate(([0.0], values)))[-1])


def _ref_solve(g, h):
    k = len(g)
    m = [list(g[r]) + [h[r]] for r in range(k)]
    for c in range(k):
        p = c
        for r in range(c + 1, k):
            if abs(m[r][c]) > abs(m[p][c]):
                p = r
        if abs(m[p][c]) < 1e-15:
            continue
        m[c], m[p] = m[p], m[c]
        pivot = m[c][c]
        m[c][c:] = [v / pivot for v in m[c][c:]]
        for r in range(k):
            if r != c:
                factor = m[r][c]
                m[r][c:] = [a - factor * b for a, b in zip(m[r][c:], m[c][c:])]
    return [m[r][k] for r in range(k)]


class _RefFit:
    def __init__(self, t, f):
        self.t, self.f, self.columns = t, f, {}

    def column(self, rate):
        if rate not in self.columns:
            self.columns[rate] = np.array([math.exp(-(rate * x)) for x in self.t])
        return self.columns[rate]

    def __call__(self, rates):
        cols = [self.column(r) for r in rates]
        g = [[_ordered_sum(a * b) for b in cols] for a in cols]
        amps = _ref_solve(g, [_ordered_sum(self.f * a) for a in cols])
        model = np.zeros(len(self.t))
        for amp, col in zip(amps, cols):
            model = model + amp * col
        return amps, _ordered_sum((self.f - model) ** 2)


def _ref_refine(fit, comps):
    for _ in range(3):
        for j, c in enumerate(comps):
            r0 = c["rate"] if c["rate"] > 0.0 else 0.1
            lo, hi = max(0.25 * r0, 1e-12), 4.0 * r0
            for _ in range(40):
                d = (hi - lo) / 3.0
                m1, m2 = lo + d, hi - d
                costs = [fit([m if k == j else o["rate"] for k, o in enumerate(comps)])[1]
                         for m in (m1, m2)]
                if costs[0] < costs[1]:
                    hi = m2
                else:
                    lo = m1
            c["rate"] = (hi + lo) * 0.5  # seen at once by the next searches
        amps, _ = fit([c["rate"] for c in comps])
        for c, amp in zip(comps, amps):
            c.update(amplitude=amp, decay_time=1.0 / c["rate"], log_time=math.log(1.0 / c["rate"]))


def _ref_deflate(t, f, use_aic, max_components, energy_tol):
    t = [float(x) for x in t]
    n = len(t)
    budget = max_components if max_components >= 1 else 5
    tol = energy_tol if energy_tol > 0 else 1e-6
    e0 = _ordered_sum(f * f)
    if e0 < 1e-30 or e0 < tol * e0:
        return []
    rate_lo = max(0.25 / max(t), 1e-6)
    ratio = (4.0 / min(t)) / rate_lo
    candidates = [rate_lo * math.pow(ratio, i / 99.0) for i in range(100)]
    fit = _RefFit(t, f[:n])
    rates, current, energy = [], [], e0
    while True:
        best, chosen = energy, -1.0
        for c in candidates:
            if any(abs(c - r) / r < 0.05 for r in rates):
                continue
            rss = fit(rates + [c])[1]
            if rss < best:
                best, chosen = rss, c
        if chosen < 0 or energy - best < 0.02 * energy:
            break
        rates.append(chosen)
        comps = [{"amplitude": a, "rate": r} for a, r in zip(fit(rates)[0], rates)]
        _ref_refine(fit, comps)
        rates = [c["rate"] for c in comps]
        residual = [f[i] - _ordered_sum([c["amplitude"] * math.exp(-(c["rate"] * t[i]))
                                         for c in comps]) for i in range(n)]
        energy = _ordered_sum(np.square(residual))
        current = comps
        if not (len(current) < budget and energy >= tol * e0):
            break
    total = _ordered_sum([abs(c["amplitude"]) for c in current])  # sum() compensates
    if not current or total < 1e-15:
        return []
    for c in current:
        c["significance"] = abs(c["amplitude"]) / total
    current.sort(key=lambda c: -c["significance"])
    if use_aic and len(current) >= 2:
        best_q, keep = None, 1
        for order in range(1, len(current) + 1):
            rss = 0.0
            for i in range(n):
                y = 0.0
                for c in current[:order]:
                    y += c["amplitude"] * math.exp(-(c["rate"] * t[i]))
                rss += (y - f[i]) ** 2
            q = (math.log(rss / n) if rss > 0.0 else -math.inf) + 6.0 * order
            if best_q is None:
                best_q = q
            elif q < best_q:
                best_q, keep = q, order
        current = current[:keep]
    return [(c["amplitude"], c["rate"], c["decay_time"], 0.0, 0.0, c["significance"],
             c["log_time"]) for c in current]


T_WIDE = np.logspace(-3, 3, 1000)
T_SHORT = np.logspace(-2, 2, 200)
# 2·e^(−t/0.05) + e^(−t/2) with seeded noise: the default run returns the fast term split into
# two neighbouring rates with large opposite amplitudes. The third scan adds a candidate at
# rate 31, more than 5 % from the accepted 19.8, and the refinement then pulls it next to it;
# the pair stands in for the rate error that three sweeps leave. It is the algorithm's own
# outcome, which the reference reproduces.
SPLIT = s.utils.add_noise(s.utils.gen_exp_sum(T_WIDE, [2.0, 1.0], [20.0, 0.5]), 1e-3, 42)


@pytest.mark.parametrize("t, f, use_aic, max_components, energy_tol", [
    (T_WIDE, SPLIT, True, 5, 1e-6),
    (T, noisy(exp_sum(T, [(1.0, 0.02), (-0.7, 2.0), (0.4, 100.0)]), 1e-3, 4), False, 5, 1e-6),
    (T, noisy(TWO_EXP, 1e-2, 7), True, 5, 1e-6),                     # model order cuts
    (T_SHORT, noisy(np.exp(-T_SHORT), 1e-2, 5), False, 5, 1e-300),  # the 2 % rule stops
    (T_SHORT, np.append(np.exp(-T_SHORT / 3.0), [5.0, 6.0]), False, 0, -1.0),  # longer f
], ids=["split", "budget", "model-order", "two-percent", "longer-f"])
def test_matches_literal_reference(t, f, use_aic, max_components, energy_tol):
    expected = _ref_deflate(t, np.asarray(f, dtype=float), use_aic, max_components, energy_tol)
    got = fields(s.decompose_deflate(t, f, cfg_with(use_aic), max_components, energy_tol))
    assert got == expected
    if f is SPLIT:
        fast = sorted((c for c in got if abs(c[1] - 20.0) < 1.0), key=lambda c: c[0])
        assert len(got) == 3 and len(fast) == 2
        assert fast[0][0] < -4.0 and fast[1][0] > 6.0
