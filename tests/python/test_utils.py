"""The utils submodule: log-plane resampling, range suggestion, criteria, noise, signals."""

import math
import re

import numpy as np
import pytest

import _sorvane as sv

u = sv.utils
NAN = float("nan")
MAD = 0.9538870478206527


def same(got, expected, rtol=1e-15, atol=1e-15):
    np.testing.assert_allclose(np.asarray(got, dtype=float), expected, rtol=rtol, atol=atol)


# --- log-plane resampling and range suggestion ---------------------------------------------

@pytest.mark.parametrize("t, f, n, x, g", [
    ([1, 2, 4], [1, 1, 1], 3, [0, math.log(2), math.log(4)], [1, 2, 4]),
    # √3 sits between the samples; the interpolation is linear in t: √3·(√3 − 1).
    ([1, 3], [0, 2], 3, [0, math.log(3) / 2, math.log(3)], [0, 3 - math.sqrt(3), 6]),
    ([0.5, 8], [2, 3], 2, [math.log(0.5), math.log(8)], [1, 24]),
    ([0.5, 1, 8], [2, 1, 3], 0, [], []),
    # Values held at the ends: only the end samples' values matter outside (t[0], t[-1]).
    ([2, 2], [5, 7], 3, [math.log(2)] * 3, [10, 10, 10]),
])
def test_to_log_plane_values(t, f, n, x, g):
    got = u.to_log_plane(t, f, n)
    assert type(got) is tuple and len(got) == 2
    assert all(type(part) is list and len(part) == n for part in got)
    same(got[0], x)
    same(got[1], g, rtol=1e-14)


@pytest.mark.parametrize("t, n", [
    ([0.5, 1, 8], 1),          # Δ = ±∞ and 0·∞ is NaN
    ([0, 1, 2], 4),            # ln 0 = −∞
    ([-1, 1, 2], 4),           # ln of a negative time
])
def test_to_log_plane_nan_results(t, n):
    x, g = u.to_log_plane(t, [1.0] * len(t), n)
    assert len(x) == n and all(math.isnan(v) for v in x + g)


def test_to_log_plane_default_grid_and_keywords():
    t = np.geomspace(0.01, 100, 40)
    x, g = u.to_log_plane(t=t, f=np.exp(-t))
    assert len(x) == len(g) == 512
    assert x[0] == math.log(0.01)
    assert g[-1] == pytest.approx(100 * math.exp(-100), rel=1e-12)


@pytest.mark.parametrize("t, f, n, message", [
    ([], [], 8, "to_log_plane: t and f must be non-empty and same size"),
    ([1, 2], [1], 8, "to_log_plane: t and f must be non-empty and same size"),
    ([1], [1, 2], 0, "to_log_plane: t and f must be non-empty and same size"),
    ([1, 2], [1], -1, "to_log_plane: t and f must be non-empty and same size"),  # sizes first
    ([1, 2], [1, 2], -1, "vector"),
])
def test_to_log_plane_errors(t, f, n, message):
    with pytest.raises(ValueError) as err:
        u.to_log_plane(t, f, n)
    assert str(err.value) == message


@pytest.mark.parametrize("t, f, expected", [
    ([1, 10, 100], [5, 1, 0.01], (0.1, 100.0)),
    ([2, 20, 200], [0, 0, 0], (20.0, 20.0)),             # nothing counts
    ([2, 20, 200], [-1, -5, -0.001], (0.2, 2000.0)),     # negative maximum: everything counts
    ([1, 10, 100], [1, 0, -3], (0.1, 1000.0)),           # |f| is compared, the maximum is signed
    ([1, 10], [1, 0.5, 1000], (1.0, 10.0)),              # longer f: maximum over all of f
    ([4], [1], (0.4, 40.0)),
])
def test_suggest_log_range(t, f, expected):
    got = u.suggest_log_range(t, f)
    assert type(got) is tuple and all(type(v) is float for v in got)
    same(got, expected)


@pytest.mark.parametrize("t, f, message", [
    ([], [1.0], "suggest_log_range: empty input"),
    ([], [], "suggest_log_range: empty input"),
    ([1, 2], [1], "suggest_log_range: f must have at least as many values as t"),
    ([1], [], "suggest_log_range: f must have at least as many values as t"),
])
def test_suggest_log_range_errors(t, f, message):
    with pytest.raises(ValueError) as err:
        u.suggest_log_range(t, f)
    assert str(err.value) == message


# --- information criteria and noise estimate ------------------------------------------------

@pytest.mark.parametrize("rss, n, k, aic, bic", [
    (1.0, 10, 2, 10 * math.log(0.1) + 4, 10 * math.log(0.1) + 2 * math.log(10)),
    (1.0, 1, 0, 0.0, 0.0),
    (1.0, 1, 3, 6.0, 0.0),
    (2.0, 4, -1, 4 * math.log(0.5) - 2, 4 * math.log(0.5) - math.log(4)),
    (0.0, 10, 2, 1e30, 1e30),
    (-1.0, 10, 2, 1e30, 1e30),
    (1.0, 0, 2, 1e30, 1e30),
    (1.0, -5, 2, 1e30, 1e30),
    (np.float32(1.0), np.int64(10), np.int16(2), 10 * math.log(0.1) + 4,
     10 * math.log(0.1) + 2 * math.log(10)),
])
def test_criteria(rss, n, k, aic, bic):
    assert u.aic(rss, n, k) == pytest.approx(aic, rel=1e-15)
    assert u.bic(rss=rss, n=n, k=k) == pytest.approx(bic, rel=1e-15)


def test_criteria_nan_rss_passes_the_guard():
    assert math.isnan(u.aic(NAN, 10, 2)) and math.isnan(u.bic(NAN, 10, 2))


@pytest.mark.parametrize("fn", [u.aic, u.bic])
@pytest.mark.parametrize("args", [(1.0, 10.0, 2), (1.0, 10, 2.0), (1.0, 2**31, 2), (1.0, 10, -2**31 - 1),
                                  ("1", 10, 2), (None, 10, 2)])
def test_criteria_refuse_unconvertible_arguments(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


@pytest.mark.parametrize("f, expected", [
    ([], 0.0),
    ([5.0], 0.0),
    ([0.0, 1.0], 1 / MAD),
    ([2.0, 2.0, 2.0], 0.0),
    ([3.0, 2.5, 2.0, 1.5, 1.0], 0.5 / MAD),
    ([0, 1, 3, 6, 10], 3 / MAD),           # even count: upper middle, not 2.5
    ([0, 4, 3, 3], 1 / MAD),               # odd count: middle
    ([0, NAN, 0, 1, 3, 6], 3 / MAD),       # differences [NaN, NaN, 1, 2, 3]: NaN sorts last
    ([[0, 1], [3, 6], [10, 15]], 3 / MAD),  # row-major flattening
])
def test_estimate_noise(f, expected):
    got = u.estimate_noise(f)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-15, abs=0)


# --- signal generators ----------------------------------------------------------------------

@pytest.mark.parametrize("call, expected", [
    (lambda: u.gen_step([0.5, 1.0, 2.0]), [0, 1, 1]),
    (lambda: u.gen_step([NAN, -1.0, 3.0], t0=3.0, amplitude=-2.0), [0, 0, -2]),
    (lambda: u.gen_damped_sine([0.0]), [1]),
    (lambda: u.gen_damped_sine([0.3, 1.7], 1.0, 0.0, 2.0, 0.0), [math.cos(0.6), math.cos(3.4)]),
    (lambda: u.gen_damped_sine([1.0], amplitude=3.0, rate=0.5, omega=1.0, phi=0.25),
     [3 * math.exp(-0.5) * math.cos(1.25)]),
    (lambda: u.gen_exp_sum([0.0], [1.0, 2.0], [0.5, 3.0]), [3]),
    (lambda: u.gen_exp_sum([1.0, 2.0], [2.0], [0.5]), [2 * math.exp(-0.5), 2 * math.exp(-1)]),
    (lambda: u.gen_exp_sum([1.0, 2.0], [], []), [0, 0]),
    (lambda: u.gen_diffusion([-1.0, 0.0, 4.0]), [0, 0, 0.5]),
    (lambda: u.gen_diffusion([NAN, 0.25], amplitude=3.0), [0, 6]),
])
def test_generator_values(call, expected):
    same(call(), expected, rtol=1e-15, atol=0)


GENERATORS = {
    "gen_step": lambda t: u.gen_step(t),
    "gen_damped_sine": lambda t: u.gen_damped_sine(t),
    "gen_exp_sum": lambda t: u.gen_exp_sum(t, [1.0], [1.0]),
    "gen_diffusion": lambda t: u.gen_diffusion(t),
    "add_noise": lambda t: u.add_noise(t, 1.0, 3),
}


@pytest.mark.parametrize("name", GENERATORS)
@pytest.mark.parametrize("t, length", [([], 0), (2.0, 1), (np.arange(1.0, 7.0).reshape(2, 3), 6)])
def test_generators_return_new_flat_float64_arrays(name, t, length):
    out = GENERATORS[name](t)
    assert isinstance(out, np.ndarray)
    assert out.dtype == np.float64 and out.shape == (length,)
    assert out.flags.owndata and out.flags.writeable


@pytest.mark.parametrize("t", [[], [1.0, 2.0]])
def test_gen_exp_sum_unequal_lengths(t):
    with pytest.raises(ValueError) as err:
        u.gen_exp_sum(t, [1.0], [])
    assert str(err.value) == "gen_exp_sum: amplitudes and rates must have equal length"


# --- Gaussian noise -------------------------------------------------------------------------

def mt19937(seed):
    """The published 32-bit Mersenne Twister, written out independently of the library."""
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        prev = state[-1]
        state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    index = 624
    while True:
        if index == 624:
            for i in range(624):
                y = (state[i] & 0x80000000) | (state[(i + 1) % 624] & 0x7FFFFFFF)
                state[i] = state[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            index = 0
        y = state[index]
        index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        yield y


def polar_normals(seed):
    engine = mt19937(seed)

    def uniform():
        g1 = next(engine)
        g2 = next(engine)
        c = (g1 + g2 * 2.0**32) * 2.0**-64
        return 2 * c - 1

    while True:
        while True:
            a, b = uniform(), uniform()
            s = a * a + b * b
            if 0 < s <= 1:
                break
        m = math.sqrt(math.log(s) * -2 / s)
        yield a * m
        yield b * m


def test_reference_engine_is_the_standard_one():
    # The standard's check value: the 10000th output for the default seed 5489.
    engine = mt19937(5489)
    for _ in range(9999):
        next(engine)
    assert next(engine) == 4123659995


@pytest.mark.parametrize("seed", [0, 1, 2**31 - 1])
def test_add_noise_matches_the_reference(seed):
    ref = polar_normals(seed)
    expected = [next(ref) for _ in range(7)]
    got = u.add_noise(np.zeros(7), 1.0, seed)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    assert u.add_noise([0, 0, 0, 0], 1, seed).tolist() == got[:4].tolist()
    assert u.add_noise([0.0], 1.0, seed).tolist() == got[:1].tolist()


def test_add_noise_seed_zero_four_zeros_is_repeatable():
    first = u.add_noise([0, 0, 0, 0], 1.0, 0)
    assert np.array_equal(first, u.add_noise(f=[0, 0, 0, 0], sigma=1.0, seed=0))
    assert len(set(first.tolist())) == 4


def test_add_noise_sigma_and_offset():
    f = np.array([1.0, -2.0, 3.5, 1e10, 0.0])
    z = u.add_noise(np.zeros(5), 1.0, 11)
    np.testing.assert_array_equal(u.add_noise(f, -0.5, 11), f + z * -0.5)
    np.testing.assert_array_equal(u.add_noise(f, 0.0, 11), f)


def test_add_noise_unseeded_calls_differ():
    a = u.add_noise(np.zeros(4), 1.0)
    b = u.add_noise(np.zeros(4), 1.0, -7)
    assert not np.array_equal(a, b)
    assert np.all(np.isfinite(a))


@pytest.mark.parametrize("seed", [1.0, 2**31, "0", None])
def test_add_noise_refuses_unconvertible_seed(seed):
    with pytest.raises(TypeError):
        u.add_noise([0.0], 1.0, seed)


# --- docstrings -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, params, text", [
    ("to_log_plane", ["t", "f", "n"],
     "Resample (t, f) onto a uniform log-space grid; returns (x_grid, f_tilde)."),
    ("suggest_log_range", ["t", "f"],
     "Suggest (t_min, t_max) for logarithmic analysis based on signal dynamic range."),
    ("aic", ["rss", "n", "k"], "Akaike Information Criterion: n*log(rss/n) + 2k."),
    ("bic", ["rss", "n", "k"], "Bayesian Information Criterion: n*log(rss/n) + k*log(n)."),
    ("gen_step", ["t", "t0", "amplitude"], "Generate Heaviside step function (returns numpy array)."),
    ("gen_damped_sine", ["t", "amplitude", "rate", "omega", "phi"],
     "Generate damped sinusoid (returns numpy array)."),
    ("gen_exp_sum", ["t", "amplitudes", "rates"],
     "Generate sum of real exponentials (returns numpy array)."),
    ("gen_diffusion", ["t", "amplitude"], "Generate diffusion-like tail (returns numpy array)."),
    ("add_noise", ["f", "sigma", "seed"], "Add Gaussian white noise (returns numpy array)."),
    ("estimate_noise", ["f"],
     "Estimate noise standard deviation from first differences (MAD estimator)."),
])
def test_docstrings(name, params, text):
    signature, doc = getattr(u, name).__doc__.split("\n\n", 1)
    assert doc.rstrip("\n") == text
    assert signature.startswith(name + "(")
    assert re.findall(r"(?:\(|, )(\w+): ", signature) == params


@pytest.mark.parametrize("short, full", [
    (lambda t: u.gen_step(t), lambda t: u.gen_step(t, 1.0, 1.0)),
    (lambda t: u.gen_damped_sine(t), lambda t: u.gen_damped_sine(t, 1.0, 0.5, 2.0, 0.0)),
    (lambda t: u.gen_diffusion(t), lambda t: u.gen_diffusion(t, 1.0)),
])
def test_defaults(short, full):
    t = np.linspace(-1.0, 3.0, 9)
    np.testing.assert_array_equal(short(t), full(t))
