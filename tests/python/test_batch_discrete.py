import re
import threading

import numpy as np
import pytest

import _sorvane as sv

NEG_MSG = "sorvane::forward requires Re(s) >= 0 for convergence"


def decay(t):
    return np.exp(-0.5 * t)


def many_frequencies(n=40):
    k = np.arange(n)
    return 0.1 + 0.3 * k + 1j * ((7 * k) % 11)


# ---- forward_batch (sequential, Python callable) -------------------------------------------

def test_batch_empty_gives_empty_list_without_calling_f():
    def f(t):
        raise AssertionError("called")

    assert sv.forward_batch(f, []) == []
    assert sv.forward_batch(f, np.empty((0, 3))) == []


def test_batch_equals_forward_in_order_on_the_calling_thread():
    threads = set()

    def f(t):
        threads.add(threading.get_ident())
        return decay(t)

    s = many_frequencies(12)
    out = sv.forward_batch(f, s)
    assert [type(z) for z in out] == [complex] * len(s)
    assert out == [sv.forward(decay, z) for z in s]
    assert threads == {threading.get_ident()}


def test_batch_flattens_2x2_in_row_major_order():
    s = np.array([[1.0, 2j], [3 + 1j, 0.5]])
    expected = [sv.forward(decay, z) for z in [1.0, 2j, 3 + 1j, 0.5]]
    assert sv.forward_batch(decay, s) == expected
    assert sv.forward_batch(decay, np.asfortranarray(s)) == expected


def test_batch_errors():
    with pytest.raises(ValueError, match=f"^{re.escape(NEG_MSG)}$"):
        sv.forward_batch(decay, [1.0, 2.0, -1.0 + 0j])

    def f(t):
        raise ZeroDivisionError("inside f")

    with pytest.raises(ZeroDivisionError, match="inside f"):
        sv.forward_batch(f, [1.0])
    with pytest.raises(TypeError):
        sv.forward_batch(decay, [1.0], None)


# ---- forward_discrete (spline, worker threads) ---------------------------------------------

def test_discrete_tracks_exact_transform_of_sampled_decay():
    # 2000 samples of e^(−t) on [0, 40]: the spline error is well below 1e-6.
    t = np.linspace(0.0, 40.0, 2000)
    s = many_frequencies()
    out = np.array(sv.forward_discrete(t, np.exp(-t), s))
    np.testing.assert_allclose(out, 1.0 / (s + 1.0), rtol=0, atol=1e-6)


def test_discrete_results_follow_s_vals_order():
    t = np.linspace(0.0, 5.0, 50)
    f = np.sin(t) * np.exp(-t)
    s = many_frequencies(37)
    out = sv.forward_discrete(t, f, s)
    assert out == [sv.forward_discrete(t, f, [z])[0] for z in s]


def test_discrete_flattens_arrays_in_row_major_order():
    t = np.linspace(0.0, 5.0, 12)
    f = np.cos(t)
    s = np.array([[1.0, 2j + 0.1], [3 + 1j, 0.5]])
    expected = sv.forward_discrete(t, f, s.ravel())
    assert sv.forward_discrete(t.reshape(3, 4), f.reshape(2, 6), s) == expected
    assert sv.forward_discrete(t[::-1][::-1], f, np.asfortranarray(s)) == expected


def test_discrete_holds_last_value_beyond_the_samples():
    out = sv.forward_discrete(np.arange(11.0), np.ones(11), [1.0])
    # ∫ e^(−t) over the whole range, not 1 − e^(−10)
    assert out[0] == pytest.approx(1.0, abs=1e-8)


def test_discrete_empty_frequencies():
    assert sv.forward_discrete([0.0, 1.0], [0.0, 1.0], []) == []


def test_negative_real_part_in_a_later_chunk():
    s = np.full(64, 1.0 + 0j)
    s[-3] = -1.0
    with pytest.raises(ValueError, match=f"^{re.escape(NEG_MSG)}$"):
        sv.forward_discrete([0.0, 1.0, 2.0], [1.0, 0.5, 0.2], s)


@pytest.mark.parametrize(
    "t, f, message",
    [
        ([], [], "Need at least 2 points"),
        ([1.0], [1.0, 2.0], "Need at least 2 points"),
        ([0.0, 1.0, 2.0], [1.0, 2.0], "forward_discrete: t and f must have the same length"),
        ([0.0, 1.0, 1.0], [1.0, 2.0, 3.0],
         "forward_discrete: t must be finite and strictly increasing"),
        ([0.0, 2.0, 1.0], [1.0, 2.0, 3.0],
         "forward_discrete: t must be finite and strictly increasing"),
        ([0.0, np.nan, 2.0], [1.0, 2.0, 3.0],
         "forward_discrete: t must be finite and strictly increasing"),
        ([0.0, np.inf], [1.0, 2.0],
         "forward_discrete: t must be finite and strictly increasing"),
    ],
)
def test_discrete_rejects_bad_samples(t, f, message):
    with pytest.raises(ValueError) as err:
        sv.forward_discrete(t, f, [1.0, -1.0])  # checked before any frequency
    assert str(err.value) == message


def test_discrete_refuses_cfg_none():
    with pytest.raises(TypeError):
        sv.forward_discrete([0.0], [1.0], [1.0], None)


CFG_DEFAULT = ("cfg: _sorvane.TransformConfig = <TransformConfig tol=0.000000 rel_tol=0.000000 "
               "max_levels=20>) -> list[complex]")


@pytest.mark.parametrize("fn, params, text", [
    (sv.forward_batch, ["f", "s_vals", "cfg"],
     "Compute F(s) for an array of complex frequencies (sequential evaluation, GIL-safe)."),
    (sv.forward_discrete, ["t", "f", "s_vals", "cfg"],
     "Forward Laplace transform from discrete samples (cubic-spline interpolated)."),
])
def test_docstrings_and_signatures(fn, params, text):
    signature, doc = fn.__doc__.split("\n\n", 1)
    assert doc.rstrip("\n") == text
    assert re.findall(r"(?:\(|, )(\w+): ", signature) == params
    assert signature.endswith(CFG_DEFAULT)
