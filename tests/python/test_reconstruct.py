"""reconstruct and reconstruct_laplace: a component list in the time and Laplace domains."""

import math

import numpy as np
import pytest

import _sorvane as sv


def mode(amplitude, rate, frequency=0.0, phase=0.0):
    c = sv.ExponentialComponent()
    c.amplitude, c.rate, c.frequency, c.phase = amplitude, rate, frequency, phase
    return c


@pytest.mark.parametrize("components, t, expected", [
    ([], [0.0, 1.0, -3.0], [0.0, 0.0, 0.0]),
    ([mode(2.0, 0.5)], [], []),
    ([mode(2.0, 0.5)], [0.0, 2.0], [2.0, 2.0 * math.exp(-1.0)]),
    # The phase is ignored without a frequency; any non-zero frequency turns the cosine on.
    ([mode(2.0, 0.5, 0.0, math.pi)], [1.0], [2.0 * math.exp(-0.5)]),
    ([mode(2.0, 0.5, 1e-300, math.pi)], [1.0], [-2.0 * math.exp(-0.5)]),
    ([mode(1.0, 0.0, 2.0, 0.5), mode(3.0, 1.0)], [0.7], [math.cos(1.9) + 3.0 * math.exp(-0.7)]),
    ([mode(1.0, 1.0)], [-1.0, -800.0], [math.e, math.inf]),
    ([mode(1.0, float("nan"))], [1.0], [float("nan")]),
])
def test_reconstruct_values(components, t, expected):
    got = sv.reconstruct(components, t)
    assert type(got) is list and all(type(v) is float for v in got)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("components, s, expected", [
    ([], [1.0, 2j], [0j, 0j]),
    ([mode(2.0, 0.5)], [], []),
    ([mode(2.0, 0.5)], [1.0], [2.0 / 1.5]),
    ([mode(2.0, 0.5)], [-0.5], [0j]),                   # pole hit: the term is left out
    ([mode(1.0, 0.0, 2.0)], [0.0], [0.5j]),             # one pole 1/(−2i), not a cosine pair
    ([mode(1.0, 0.5, 0.0, math.pi)], [1.0], [1 / 1.5]),  # no phase in the Laplace domain
    ([mode(1.0, 0.0)], [1e-31, complex(8e-31, 8e-31)], [0j, 1 / complex(8e-31, 8e-31)]),
    ([mode(1.0, 0.5), mode(3.0, float("nan"))], [0.5], [1.0]),  # NaN modulus skips the term
    ([mode(1.0, 0.0, -1e300)], [1e300], [complex(5e-301, -5e-301)]),  # full-range division
])
def test_reconstruct_laplace_values(components, s, expected):
    got = sv.reconstruct_laplace(components, s)
    assert type(got) is list and all(type(v) is complex for v in got)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("wrap", [
    list, tuple, set, lambda l: (c for c in l), lambda l: dict(enumerate(l)).values(),
    lambda l: dict.fromkeys(l).keys(), lambda l: map(lambda c: c, l),
], ids=["list", "tuple", "set", "generator", "dict_values", "dict_keys", "map"])
def test_component_iterables(wrap):
    comps = [mode(1.0, 0.5)]
    assert sv.reconstruct(wrap(comps), [0.0]) == [1.0]
    assert sv.reconstruct_laplace(wrap(comps), [0.5]) == [1.0 + 0j]


@pytest.mark.parametrize("fn", [sv.reconstruct, sv.reconstruct_laplace])
@pytest.mark.parametrize("components, points", [
    (lambda: [mode(1.0, 1.0), None], [1.0]),
    (lambda: [1.0], [1.0]),
    (lambda: "abc", [1.0]),
    (lambda: b"abc", [1.0]),
    (lambda: zip([mode(1.0, 1.0)]), [1.0]),   # zip yields tuples, not components
    (lambda: [mode(1.0, 1.0)], "abc"),
    (lambda: mode(1.0, 1.0), [1.0]),
    (lambda: None, [1.0]),
])
def test_unconvertible_arguments(fn, components, points):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(components(), points)


def test_points_row_major_and_components_copied():
    c = mode(2.0, 0.5, 1.0, 0.25)
    before = (c.amplitude, c.rate, c.frequency, c.phase)
    t = np.arange(6.0).reshape(2, 3)
    expected = [2.0 * math.exp(-0.5 * x) * math.cos(x + 0.25) for x in range(6)]
    np.testing.assert_allclose(sv.reconstruct([c], t), expected, rtol=1e-15)
    np.testing.assert_allclose(sv.reconstruct([c], np.asfortranarray(t)), expected, rtol=1e-15)
    assert sv.reconstruct(components=[c], t_eval=3) == sv.reconstruct([c], [3.0])
    s = np.array([[1 + 1j, 2], [3j, 0.5]])
    got = sv.reconstruct_laplace(components=[c], s_eval=s.T)
    np.testing.assert_allclose(got, [2 / (v + 0.5 - 1j) for v in s.T.ravel()], rtol=1e-15)
    assert (c.amplitude, c.rate, c.frequency, c.phase) == before


@pytest.mark.parametrize("fn, params, text", [
    (sv.reconstruct, "(components: ", "Reconstruct f(t) = Σ A_k exp(-λ_k t) from ExponentialComponent list."),
    (sv.reconstruct_laplace, "(components: ",
     "Compute F(s) = Σ A_k / (s + λ_k) analytically from ExponentialComponent list."),
])
def test_docstrings(fn, params, text):
    signature, doc = fn.__doc__.split("\n\n", 1)
    assert signature.startswith(fn.__name__ + params)
    assert doc.rstrip("\n") == text
