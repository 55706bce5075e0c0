"""forward: the transform of a Python callable at one complex frequency."""

import cmath
import math

import numpy as np
import pytest

import _sorvane as sv


def cfg(**fields):
    c = sv.TransformConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


@pytest.mark.parametrize("f, s, exact", [
    (lambda t: 1.0, 1.0, lambda s: 1 / s),
    (lambda t: math.exp(-0.5 * t), 2 + 3j, lambda s: 1 / (s + 0.5)),
    (lambda t: t, 0.5 + 1j, lambda s: 1 / s**2),
    (lambda t: math.sin(2 * t), 1 - 1j, lambda s: 2 / (s**2 + 4)),
    (lambda t: math.exp(-t) * math.cos(3 * t), 0.25j, lambda s: (s + 1) / ((s + 1)**2 + 9)),
])
def test_analytic_pairs(f, s, exact):
    got = sv.forward(f, s)
    assert isinstance(got, complex)
    assert abs(got - exact(complex(s))) < 1e-8


def test_constant_at_unit_frequency_has_zero_imaginary_part():
    got = sv.forward(lambda t: 1.0, 1)
    assert got.imag == 0.0
    assert abs(got.real - 1.0) < 1e-12


@pytest.mark.parametrize("s", [0, 2j, -0.0 + 1j, np.float64(1.5), np.int32(2), np.complex64(1 + 1j)])
def test_accepted_frequencies(s):
    assert isinstance(sv.forward(lambda t: math.exp(-t), s), complex)


@pytest.mark.parametrize("s", [-1 + 0j, -1e-300, complex(-1, 5)])
def test_negative_real_part_is_refused_before_f_is_called(s, counting):
    f = counting(lambda t: 1.0)
    with pytest.raises(ValueError, match=r"^sorvane::forward requires Re\(s\) >= 0 for convergence$"):
        sv.forward(f, s)
    assert f.args == []


def test_string_frequency_is_a_type_error():
    with pytest.raises(TypeError):
        sv.forward(lambda t: 1.0, "1")


@pytest.mark.parametrize("value, config, calls", [
    (0.0, cfg(), 15 * 21),
    (0.0, cfg(tol=0.0, max_levels=3), 15 * 15 * 21),
    (1.0, cfg(max_levels=0), 15 * 21),
    (1.0, cfg(max_levels=-4), 15 * 21),
    (math.nan, cfg(max_levels=2), 15 * 7 * 21),
    (0.0, cfg(t_max=1.0), 15 * 11),
])
def test_evaluation_counts(value, config, calls, counting):
    f = counting(lambda t: value)
    got = sv.forward(f, 1.0, config)
    assert len(f.args) == calls
    assert all(type(a) is float for a in f.args)
    if value == 0.0:
        assert got == 0j
    if math.isnan(value):
        assert cmath.isnan(got)


def test_tiny_frequency_integrates_beyond_t_max(counting):
    f = counting(lambda t: 0.0)
    sv.forward(f, 1e-8)
    assert 9e7 < max(f.args) <= 1e8


@pytest.mark.parametrize("t_max", [math.nan, math.inf, -math.inf])
def test_non_finite_t_max_is_refused(t_max):
    with pytest.raises(ValueError, match="^sorvane::forward requires a finite t_max$"):
        sv.forward(lambda t: 1.0, 1.0, cfg(t_max=t_max))


@pytest.mark.parametrize("s", [complex(math.inf, 0), complex(0, math.inf), complex(1, -math.inf)])
def test_infinite_frequency_gives_zero_without_calling_f(s):
    assert sv.forward(None, s) == 0j


def test_callback_errors():
    def f(t):
        if t > 1.0:
            return 1 / 0
        return 1.0

    with pytest.raises(ZeroDivisionError):
        sv.forward(f, 1.0)
    with pytest.raises(RuntimeError):
        sv.forward(lambda t: "text", 1.0)
    with pytest.raises(TypeError, match="not callable"):
        sv.forward(None, 1.0)
    # Anything with a float conversion is an acceptable result.
    assert abs(sv.forward(lambda t: np.float32(1.0), 1.0) - 1.0) < 1e-9
    assert abs(sv.forward(lambda t: 1, 1.0) - 1.0) < 1e-9


def test_signature_shows_default_record():
    doc = sv.forward.__doc__
    assert doc.startswith("forward(f: object, s: complex")
    assert ("cfg: _sorvane.TransformConfig = <TransformConfig tol=0.000000 rel_tol=0.000000 "
            "max_levels=20>) -> complex\n\n"
            "Compute F(s) = ∫₀^∞ f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature.") in doc
