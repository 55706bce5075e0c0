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


# The last one has finite parts whose modulus overflows.
@pytest.mark.parametrize("s", [complex(math.inf, 0), complex(0, math.inf), complex(1, -math.inf),
                               complex(1.7e308, 1.7e308)])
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


# A literal transcription of the quadrature: the published 15-point Kronrod rule with its
# embedded 7-point Gauss rule, the breakpoint ladder, the tolerance halving and the left-first
# bisection. The core must reproduce it bit for bit, evaluation points included.
_X = [0.207784955007898467600689403773245, 0.405845151377397166906606412076961,
      0.586087235467691130294144845693013, 0.741531185599394439863864773280788,
      0.864864423359769072789712788640926, 0.949107912342758524526189684047851,
      0.991455371120812639206854697526329]
_WK = [0.204432940075298892414161999234649, 0.190350578064785409913256402421014,
       0.169004726639267902826583426598550, 0.140653259715525918745189590510238,
       0.104790010322250183839876322541518, 0.063092092629978553290700663189204,
       0.022935322010529224963732008058970]
_WG = [0.381830050505118944950369775488975, 0.279705391489276667901467771423780,
       0.129484966168869693270611432679082]
ABSCISSAE = [0.0] + [v for x in _X for v in (x, -x)]
KRONROD = [0.209482141084727828012999174891714] + [w for w in _WK for _ in (0, 1)]
GAUSS = {0: 0.417959183673469387755102040816327}
GAUSS.update({i: _WG[(i - 3) // 4] for i in (3, 4, 7, 8, 11, 12)})


def literal_interval(g, depth, max_levels, a, b, tol, rel_tol):
    half, mid = (b - a) * 0.5, (a + b) * 0.5
    kr = ki = gr = gi = 0.0
    for i, xi in enumerate(ABSCISSAE):
        v = g(math.fma(half, xi, mid))
        kr += KRONROD[i] * v.real
        ki += KRONROD[i] * v.imag
        if i in GAUSS:
            gr += GAUSS[i] * v.real
            gi += GAUSS[i] * v.imag
    k_re, k_im = half * kr, half * ki
    err = math.hypot(k_re - half * gr, k_im - half * gi)
    k_abs = math.hypot(k_re, k_im)
    if depth >= max_levels or err < tol or (k_abs > 0 and err / k_abs < rel_tol):
        return k_re, k_im
    left = literal_interval(g, depth + 1, max_levels, a, mid, tol * 0.5, rel_tol)
    right = literal_interval(g, depth + 1, max_levels, mid, b, tol * 0.5, rel_tol)
    return left[0] + right[0], left[1] + right[1]


def literal_forward(f, s, c):
    s = complex(s)
    s_abs = math.hypot(s.real, s.imag)
    tau = 1.0 / s_abs if s_abs > 0 else 1.0
    points = [1e-15]
    d = 1e-6
    while tau > 1e-6 and d < tau:
        points.append(d)
        d *= 4.0
    points.append(tau)
    v = tau * 4.0
    while v < c.t_max:
        points.append(v)
        v *= 4.0
    points = sorted(set(points + [c.t_max]))

    def g(t):
        y = f(t)
        kernel = cmath.exp(complex(-s.real * t, -s.imag * t))
        return complex(y * kernel.real, y * kernel.imag)

    re = im = 0.0
    for a, b in zip(points, points[1:]):
        part = literal_interval(g, 0, c.max_levels, a, b, c.tol, c.rel_tol)
        re += part[0]
        im += part[1]
    return complex(re, im)


# |s| is exact in every case, so the characteristic time does not depend on how hypot rounds.
@pytest.mark.parametrize("f, s, config", [
    (lambda t: math.sqrt(t) * math.exp(-t), 0.75 + 1j, cfg(tol=1e-15, rel_tol=1e-14)),
    (lambda t: abs(t - 2.5) * math.exp(-0.5 * t), 3 - 4j, cfg(tol=1e-12, rel_tol=0.0)),
    (lambda t: math.sin(3 * t), 2j, cfg(tol=0.0, max_levels=3)),
    (lambda t: math.exp(-t), 1e-8, cfg()),
    (lambda t: t, 0, cfg(t_max=10.0)),
], ids=["sqrt-kink-at-0", "abs-tolerance-halving", "depth-limit", "range-beyond-t_max", "s=0"])
def test_matches_literal_quadrature_bit_for_bit(f, s, config, counting):
    ours, theirs = counting(f), counting(f)
    got = sv.forward(ours, s, config)
    want = literal_forward(theirs, s, config)
    assert ours.args == theirs.args
    assert got == want
