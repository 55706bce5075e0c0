"""sorvane.invert: accuracy against exact inverses, the calling protocol of F, validation,
non-finite values of F, the command line and its expression parser."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
from scipy import special

import _sorvane
import sorvane
from sorvane import _expr, cli

EULER_GAMMA = 0.5772156649015329
T = np.linspace(0.5, 15.0, 150)

# Davies–Martin pairs F(s) ↔ f(t).
PAIRS = {
    "1/(s+1)": (lambda s: 1 / (s + 1), lambda t: np.exp(-t)),
    "1/s^2": (lambda s: 1 / s**2, lambda t: t),
    "1/sqrt(s)": (lambda s: 1 / np.sqrt(s), lambda t: 1 / np.sqrt(np.pi * t)),
    "1/(s+1)^2": (lambda s: 1 / (s + 1) ** 2, lambda t: t * np.exp(-t)),
    "1/(s(s+1))": (lambda s: 1 / (s * (s + 1)), lambda t: 1 - np.exp(-t)),
    "exp(-1/s)/s": (lambda s: np.exp(-1 / s) / s, lambda t: special.j0(2 * np.sqrt(t))),
    "-(g+ln s)/s": (lambda s: -(EULER_GAMMA + np.log(s)) / s, lambda t: np.log(t)),
    "1/(s^2+1)": (lambda s: 1 / (s**2 + 1), np.sin),
    "1/sqrt(s^2+1)": (lambda s: 1 / np.sqrt(s**2 + 1), special.j0),
    "exp(-s)/s": (lambda s: np.exp(-s) / s, lambda t: (t > 1).astype(float)),
}
SMOOTH = ["1/(s+1)", "1/s^2", "1/sqrt(s)", "1/(s+1)^2", "1/(s(s+1))", "exp(-1/s)/s", "-(g+ln s)/s"]
# Times at least 0.1 from the jump of the step, the two nearest included.
T_STEP = np.concatenate([[0.9, 1.1], np.linspace(0.5, 15.0, 600)])
T_STEP = T_STEP[np.abs(T_STEP - 1) >= 0.1 - 1e-12]


def worst_error(name: str, t: np.ndarray, **kw: object) -> float:
    F, f = PAIRS[name]
    exact = f(t)
    got = sorvane.invert(F, t, **kw)
    return float(np.max(np.abs(got - exact) / np.maximum(1.0, np.abs(exact))))


# -- accuracy at the default terms --------------------------------------------------------------

@pytest.mark.parametrize("name", SMOOTH)
def test_talbot_smooth_pairs(name: str) -> None:
    assert worst_error(name, T) <= 1e-11


@pytest.mark.parametrize("method, name, t, tol", [
    ("dehoog", "1/(s^2+1)", T, 1e-8),
    ("dehoog", "1/sqrt(s^2+1)", T, 1e-8),
    ("dehoog", "exp(-s)/s", T_STEP, 1e-3),
    ("euler", "exp(-s)/s", T_STEP, 1e-3),
    ("euler", "1/(s^2+1)", T, 1e-8),
    ("dehoog", "-(g+ln s)/s", T, 1e-10),
    ("euler", "1/sqrt(s)", T, 1e-8),
    ("stehfest", "1/(s+1)", T, 1e-4),
])
def test_fourier_methods_and_stehfest(method: str, name: str, t: np.ndarray, tol: float) -> None:
    assert worst_error(name, t, method=method) <= tol


def test_talbot_error_rises_past_its_optimum() -> None:
    errors = {m: worst_error("1/sqrt(s)", T, terms=m) for m in (14, 22, 40)}
    assert errors[22] < errors[14] and errors[22] < errors[40]


def test_stehfest_matches_core_and_exact_weights_help_at_18_terms() -> None:
    F, f = PAIRS["1/s^2"]
    t = np.linspace(0.5, 15.0, 40)
    core8 = np.array(_sorvane.inverse_weeks(F, t.tolist(), 0.0, 0.0, 8))
    np.testing.assert_allclose(sorvane.invert(F, t, method="stehfest", terms=8), core8, rtol=1e-11)
    # The core's weights, summed in log space, are off by far more than a rounding at 18.
    core18 = np.array(_sorvane.inverse_weeks(F, t.tolist(), 0.0, 0.0, 18))
    ours18 = sorvane.invert(F, t, method="stehfest", terms=18)
    assert np.max(np.abs(ours18 - f(t))) < 0.5 * np.max(np.abs(core18 - f(t)))


# -- how F is called ---------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["talbot", "dehoog", "euler", "stehfest"])
def test_vectorized_calls_once_with_every_node(method: str, counting) -> None:
    F = counting(lambda s: 1 / (s + 1))
    t = np.array([1.0, 2.0, 4.0])
    vec = sorvane.invert(F, t, method=method)
    # First the symmetry probes (four points and their conjugates), then every node at once.
    assert len(F.args) == 2 and F.args[0].shape == (8,)
    nodes = F.args[1]
    assert nodes.dtype == np.complex128 and nodes.ndim == 1
    rows = nodes.reshape(3, -1)
    terms = rows.shape[1]
    np.testing.assert_allclose(rows[1], rows[0] / 2, rtol=1e-15)
    np.testing.assert_allclose(rows[2], rows[0] / 4, rtol=1e-15)
    assert np.all(rows.imag >= 0)

    G = counting(lambda s: 1 / (s + 1))
    per_node = sorvane.invert(G, t, method=method, vectorized=False)
    assert len(G.args) == 8 + 3 * terms and all(type(s) is complex for s in G.args)
    np.testing.assert_array_equal(np.array(G.args[8:]), nodes)
    np.testing.assert_allclose(per_node, vec, rtol=0, atol=1e-10)


def test_single_number_from_vectorized_F_stands_for_every_node() -> None:
    t = np.array([0.5, 2.0])
    np.testing.assert_array_equal(sorvane.invert(lambda s: 2.0, t),
                                  sorvane.invert(lambda s: np.full(s.shape, 2.0), t))


@pytest.mark.parametrize("t, shape", [(1.0, None), ([[0.5, 1.0], [2.0, 3.0]], (2, 2)), ([], (0,))])
def test_result_shaped_like_t(t: object, shape: tuple[int, ...] | None, counting) -> None:
    F = counting(lambda s: 1 / (s + 1))
    f = sorvane.invert(F, t)
    if shape is None:
        assert isinstance(f, float) and f == pytest.approx(np.exp(-1.0), abs=1e-12)
    else:
        assert f.shape == shape
        np.testing.assert_allclose(f, np.exp(-np.asarray(t, dtype=float)), atol=1e-12)
    # Probes, Talbot and de Hoog at the probe times (method="auto"), then every node.
    assert len(F.args) == (0 if shape == (0,) else 4)


def test_threaded_path_matches_small_calls() -> None:
    # 4000 times × 41 nodes run on worker threads; 40 pieces of 100 run on the caller.
    F = PAIRS["1/(s^2+1)"][0]
    t = np.linspace(0.1, 40.0, 4000)
    whole = sorvane.invert(F, t, method="dehoog")
    pieces = np.concatenate([sorvane.invert(F, p, method="dehoog") for p in np.split(t, 40)])
    np.testing.assert_allclose(whole, pieces, rtol=0, atol=1e-14)


# -- validation --------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, exc, match", [
    ({"t": [1.0, 0.0]}, ValueError, r"invert: t must be > 0, got \S*0\.0\S* at index 1"),
    ({"t": -2.0}, ValueError, r"invert: t must be > 0"),
    ({"t": [1.0, np.nan]}, ValueError, r"invert: t must be finite, got \S*nan\S* at index 1"),
    ({"t": [np.inf]}, ValueError, r"invert: t must be finite, got \S*inf"),
    ({"t": ["a"]}, TypeError, r"invert: t must hold real numbers"),
    ({"method": "gaver"}, ValueError, r"invert: method must be one of 'talbot', 'dehoog'"),
    ({"terms": 1}, ValueError, r"invert: terms must be >= 2, got 1"),
    ({"terms": 201}, ValueError, r"invert: terms must be <= 200"),
    ({"terms": 20.0}, TypeError, r"invert: terms must be an integer"),
    ({"method": "dehoog", "terms": 40}, ValueError, r"terms must be odd for method 'dehoog'"),
    ({"method": "stehfest", "terms": 15}, ValueError, r"terms must be even for method 'stehfest'"),
    ({"method": "stehfest", "terms": 20}, ValueError, r"terms must be <= 18"),
    ({"vectorized": 1}, TypeError, r"invert: vectorized must be True or False"),
    ({"F": 3.0}, TypeError, r"invert: F must be callable"),
    ({"F": lambda s: s[:-1]}, ValueError, r"invert: F returned \d+ values for \d+ nodes"),
    ({"F": lambda s: np.array(["x"] * s.size)}, TypeError, r"invert: F must return numbers"),
    ({"F": lambda s: None, "vectorized": False}, TypeError, r"invert: F must return a number, got NoneType at s="),
])
def test_invalid_input(kwargs: dict[str, object], exc: type[Exception], match: str) -> None:
    args: dict[str, object] = {"F": lambda s: 1 / (s + 1), "t": [1.0, 2.0]}
    args.update(kwargs)
    F, t = args.pop("F"), args.pop("t")
    with pytest.raises(exc, match=match):
        sorvane.invert(F, t, **args)


@pytest.mark.parametrize("vectorized", [True, False])
def test_exception_of_F_passes_through(vectorized: bool) -> None:
    def F(s: object) -> object:
        raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        sorvane.invert(F, [1.0], vectorized=vectorized)


# -- non-finite values of F --------------------------------------------------------------------

@pytest.mark.parametrize("method", ["talbot", "dehoog", "euler", "stehfest"])
def test_nan_from_F_poisons_only_the_times_that_use_it(method: str) -> None:
    t = np.array([0.5, 1.0, 2.0, 8.0])
    clean = sorvane.invert(lambda s: 1 / (s + 1), t, method=method)
    # Nodes scale as 1/t, so the largest |s| belong to the smallest t: poison those of t = 0.5.
    def F(s: np.ndarray) -> np.ndarray:
        out = 1 / (s + 1)
        out[np.abs(s) > 0.99 * np.max(np.abs(s))] = np.nan
        return out

    with pytest.warns(RuntimeWarning, match=r"invert: F returned NaN or inf at \d+ of \d+ nodes; "
                                            r"f\(t\) is NaN at the 1 time point\(s\)"):
        f = sorvane.invert(F, t, method=method)
    assert np.isnan(f[0])
    np.testing.assert_array_equal(f[1:], clean[1:])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sorvane.invert(lambda s: 1 / (s + 1), t, method=method)


# -- command line ------------------------------------------------------------------------------

def test_cli_prints_t_and_f(capsys: pytest.CaptureFixture[str]) -> None:
    assert cli.main(["invert", "1/(s+1)", "--t", "0.5:15:30"]) == 0
    rows = np.array([[float(x) for x in line.split()] for line in capsys.readouterr().out.splitlines()])
    assert rows.shape == (30, 2)
    np.testing.assert_array_equal(rows[:, 0], np.linspace(0.5, 15, 30))
    np.testing.assert_allclose(rows[:, 1], np.exp(-rows[:, 0]), rtol=0, atol=1e-12)


def test_cli_method_terms_and_warning(capsys: pytest.CaptureFixture[str]) -> None:
    assert cli.main(["invert", "exp(-s)/s", "--t", "0.5,2,3", "--method", "dehoog", "--terms", "61"]) == 0
    out = capsys.readouterr().out.split()
    np.testing.assert_allclose([float(x) for x in out[1::2]], [0.0, 1.0, 1.0], atol=1e-6)
    assert cli.main(["invert", "1/(s-s)", "--t", "1"]) == 0
    captured = capsys.readouterr()
    assert captured.out == "1.0 nan\n"
    assert "sorvane invert: warning: F returned NaN or inf" in captured.err


@pytest.mark.parametrize("argv, message", [
    (["__import__('os')"], "unknown function '__import__'"),
    (["s ^ 2"], "the operator ^ (use ** for powers) is not allowed"),
    (["1/(s+1)", "--t", "0:1:5"], "every time must be finite and > 0"),
    (["1/(s+1)", "--t", "1:2"], "expected START:STOP:N"),
    (["1/(s+1)", "--method", "dehoog", "--terms", "40"], "terms must be odd for method 'dehoog'"),
])
def test_cli_errors(argv: list[str], message: str, capsys: pytest.CaptureFixture[str]) -> None:
    full = ["invert", *argv] + ([] if "--t" in argv else ["--t", "1,2"])
    assert cli.main(full) == 2
    err = capsys.readouterr().err
    assert err.startswith("sorvane invert: ") and message in err and "Traceback" not in err


# -- the expression parser ---------------------------------------------------------------------

S = np.array([0.3 + 0.2j, 2.0 - 1.0j, 5.0 + 7.0j])


@pytest.mark.parametrize("text, expected", [
    ("exp(-s)/s", np.exp(-S) / S),
    ("np.sqrt(s**2 + 1)", np.sqrt(S**2 + 1)),
    ("numpy.cosh(s) - sinh(s)", np.cosh(S) - np.sinh(S)),
    ("-(0.5772156649015329 + log(s))/s", -(EULER_GAMMA + np.log(S)) / S),
    ("2*pi/(s + e) + 1j*s - -s", 2 * np.pi / (S + np.e) + 1j * S + S),
    ("3", np.full(S.shape, 3.0)),
])
def test_expression_values(text: str, expected: np.ndarray) -> None:
    got = _expr.parse_expression(text)(S)
    assert got.dtype == np.complex128 and got.shape == S.shape
    np.testing.assert_allclose(got, expected, rtol=1e-15)


@pytest.mark.parametrize("text, message", [
    ("__import__('os')", "unknown function '__import__'"),
    ("__import__('os').system('true')", "only the listed functions may be called"),
    ("os.system('true')", "only the listed functions may be called"),
    ("s.real", "attribute access is not allowed"),
    ("np.linalg.inv(s)", "only the listed functions may be called"),
    ("(lambda: 1)()", "only the listed functions may be called"),
    ("x + 1", "unknown name 'x'"),
    ("exp(s, s)", "exp takes exactly one argument"),
    ("exp(x=s)", "exp takes exactly one argument"),
    ("'a' * 3", "'a' is not a number"),
    ("True + s", "True is not a number"),
    ("s[0]", "Subscript is not allowed"),
    ("s < 1", "Compare is not allowed"),
    ("[s]", "List is not allowed"),
    ("1 +", "invalid syntax"),
    ("s ^ 2", "use ** for powers"),
    ("s" + "+s" * 1200, "longer than 2000 characters"),
])
def test_expression_rejected(text: str, message: str) -> None:
    with pytest.raises(ValueError, match="invalid expression") as info:
        _expr.parse_expression(text)
    assert message in str(info.value)


@pytest.mark.parametrize("spec, expected", [
    ("0.5:15:30", np.linspace(0.5, 15, 30)),
    ("1, 2.5,4", np.array([1.0, 2.5, 4.0])),
    ("3", np.array([3.0])),
])
def test_time_spec(spec: str, expected: np.ndarray) -> None:
    np.testing.assert_array_equal(_expr.parse_times(spec), expected)


@pytest.mark.parametrize("spec", ["0:1:5", "1:2", "a:b:3", "1:2:0", "1,nan", "-1"])
def test_time_spec_rejected(spec: str) -> None:
    with pytest.raises(ValueError, match="--t"):
        _expr.parse_times(spec)
