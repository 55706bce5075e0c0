import math
import re

import numpy as np
import pytest

import _sorvane as sv

LN2 = 0.6931471805599453


class Recorder:
    """F(s) = 1/(s + 1) that remembers every argument it was given."""

    def __init__(self):
        self.args = []

    def __call__(self, s):
        self.args.append(s)
        return 1.0 / (s + 1.0)


T = [0.3, 0.5, 1.0, 2.0, 7.5]


@pytest.mark.parametrize("same", [(64, 18, 17), (1, 2), (0, -1)])
def test_term_counts_that_collapse_give_identical_results(same):
    results = [sv.inverse_weeks(lambda s: 1 / (s + 1), T, N=n) for n in same]
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize("n", [-2, -3, -(2**31)])
@pytest.mark.parametrize("t_eval", [[], [1.0]])
def test_negative_term_count_is_value_error_before_f(n, t_eval):
    f = Recorder()
    with pytest.raises(ValueError, match="^vector$"):
        sv.inverse_weeks(f, t_eval, N=n)
    assert f.args == []


@pytest.mark.parametrize("n", [0, -1])
def test_zero_terms_never_call_f(n):
    f = Recorder()
    assert sv.inverse_weeks(f, [0.5, 1.0, 3.0], N=n) == [0.0, 0.0, 0.0]
    assert f.args == []


def test_non_positive_times_give_zero_without_calling_f():
    f = Recorder()
    out = sv.inverse_weeks(f, [0.0, -0.0, -1.0, -math.inf, 1.0])
    assert out[:4] == [0.0, 0.0, 0.0, 0.0]
    assert len(f.args) == 18  # only t = 1 was evaluated


def test_f_sees_python_complex_at_multiples_of_ln2():
    f = Recorder()
    sv.inverse_weeks(f, [1.0])
    assert [type(s) for s in f.args] == [complex] * 18
    assert f.args == [complex(k * LN2, 0.0) for k in range(1, 19)]


@pytest.mark.parametrize(
    "F, exact",
    [(lambda s: 1 / s, lambda t: 1.0), (lambda s: 1 / (s + 1), lambda t: math.exp(-t))],
    ids=["step", "decay"],
)
def test_default_terms_are_accurate_to_1e_4(F, exact):
    t = [0.5, 1.0, 2.0, 10.0]
    out = sv.inverse_weeks(F, np.array(t))
    assert out == pytest.approx([exact(x) for x in t], abs=1e-4)


def test_two_terms_closed_form():
    out = sv.inverse_weeks(lambda s: 1 / (s + 1), [1.0], N=2)
    expected = LN2 * (2 / (1 + LN2) - 2 / (1 + 2 * LN2))
    assert out[0] == pytest.approx(expected, rel=1e-14)


def test_sigma_b_and_cfg_change_nothing():
    cfg = sv.TransformConfig()
    cfg.tol, cfg.rel_tol, cfg.max_levels, cfg.t_max = 1.0, 0.5, 1, 2.0
    base = sv.inverse_weeks(lambda s: 1 / (s + 1), T)
    assert sv.inverse_weeks(lambda s: 1 / (s + 1), T, 3.5, -7.0, 64, cfg) == base
    assert sv.inverse_weeks(F=lambda s: 1 / (s + 1), t_eval=T, sigma=-1e300, b=math.nan,
                            N=64, cfg=cfg) == base


class AsComplex:
    def __init__(self, z):
        self.z = z

    def __complex__(self):
        return self.z


@pytest.mark.parametrize(
    "F",
    [
        lambda s: complex(1 / (s.real + 1), 99.0),  # imaginary parts are ignored
        lambda s: float(1 / (s.real + 1)),
        lambda s: AsComplex(1 / (s + 1)),
        lambda s: np.complex128(1 / (s + 1)),
    ],
    ids=["complex", "float", "__complex__", "numpy"],
)
def test_return_values_go_through_complex_conversion(F):
    base = sv.inverse_weeks(lambda s: 1 / (s + 1), T)
    assert sv.inverse_weeks(F, T) == base


def test_errors_from_f_and_its_result():
    def boom(s):
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        sv.inverse_weeks(boom, [1.0])
    with pytest.raises(RuntimeError):
        sv.inverse_weeks(lambda s: "x", [1.0])
    # not callable: only an actual evaluation fails
    assert sv.inverse_weeks(42, [0.0, -1.0]) == [0.0, 0.0]
    with pytest.raises(TypeError):
        sv.inverse_weeks(42, [1.0])


def test_argument_conversion():
    with pytest.raises(TypeError):
        sv.inverse_weeks(lambda s: 1 / s, [1.0], N=64.0)
    with pytest.raises(TypeError):
        sv.inverse_weeks(lambda s: 1 / s, [1.0], cfg=None)
    assert sv.inverse_weeks(lambda s: 1 / s, [[1.0, 2.0]], N=np.int64(64)) == \
        sv.inverse_weeks(lambda s: 1 / s, [1.0, 2.0])


def test_nan_time_gives_nan():
    assert math.isnan(sv.inverse_weeks(lambda s: 1 / (s + 1), [math.nan])[0])


def stehfest_reference(F, times, n):
    """The Gaver–Stehfest sum written out from the method's description: weights in log
    space, one fused multiply-add per term, in ascending k."""
    ne = min(n, 18)
    ne += ne % 2
    m = ne // 2
    log_fact = [0.0, 0.0]
    for i in range(2, 2 * ne + 1):
        log_fact.append(log_fact[i - 1] + math.log(i))
    L = log_fact
    weights = []
    for k in range(1, ne + 1):
        total = 0.0
        for j in range((k + 1) // 2, min(k, m) + 1):
            total += math.exp(m * math.log(j) + L[2 * j]
                              - (L[m - j] + L[j] + L[j - 1] + L[k - j] + L[2 * j - k]))
        weights.append(total if (k + m) % 2 == 0 else -total)
    out = []
    for t in times:
        if t <= 0:
            out.append(0.0)
            continue
        h = 0.0
        for k, v in enumerate(weights, start=1):
            h = math.fma(v, complex(F(complex(k * LN2 / t, 0.0))).real, h)
        out.append(LN2 / t * h)
    return out


@pytest.mark.parametrize("n", [64, 12, 7, 2])
@pytest.mark.parametrize("F", [lambda s: 1 / (s + 1), lambda s: 1 / (s * s + 4) + 0.5j],
                         ids=["decay", "sine"])
def test_matches_the_stehfest_sum_bit_for_bit(F, n):
    times = [0.05, 0.3, 1.0, 2.5, 17.0, 1e3]
    assert sv.inverse_weeks(F, times, N=n) == stehfest_reference(F, times, n)


def test_docstring_and_signature():
    signature, doc = sv.inverse_weeks.__doc__.split("\n\n", 1)
    assert doc.rstrip("\n") == "Approximate inverse Laplace transform via Weeks–Laguerre method."
    assert re.findall(r"(?:\(|, )(\w+): ", signature) == ["F", "t_eval", "sigma", "b", "N", "cfg"]
    assert ("sigma: typing.SupportsFloat | typing.SupportsIndex = 0.0, "
            "b: typing.SupportsFloat | typing.SupportsIndex = 0.0, ") in signature
    assert "N: typing.SupportsInt | typing.SupportsIndex = 64, " in signature
    assert signature.endswith(
        "cfg: _sorvane.TransformConfig = <TransformConfig tol=0.000000 rel_tol=0.000000 "
        "max_levels=20>) -> list[float]")
