"""Parameters held with fix=: every fit reaches the constrained optimum an independent
least-squares fit (scipy, started at the truth) finds, reports held values with zero error
and flags them; bad keys name the valid ones."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.optimize import least_squares, minimize

import sorvane

RNG = np.random.default_rng(20261218)
T = np.linspace(0.05, 20.0, 160)
SIGMA = 0.01


def _two_exp(t, a1, r1, a2, r2, c):
    return a1 * np.exp(-r1 * t) + a2 * np.exp(-r2 * t) + c


Y_EXP = _two_exp(T, 3.0, 1.0, 2.0, 0.2, 0.5) + RNG.normal(0, SIGMA, T.size)
T_STR = np.linspace(0.0, 10.0, 200)
Y_STR = 5.0 * np.exp(-(T_STR / 2.0) ** 0.6) + 0.3 + RNG.normal(0, SIGMA, T_STR.size)
T_REC = np.linspace(0.01, 5.0, 120)
Y_REC = (2.0 * (1 - 1.9 * np.exp(-T_REC / 0.5)) + 1.0 * (1 - 1.9 * np.exp(-T_REC / 2.0))
         + RNG.normal(0, SIGMA, T_REC.size))


def _stretched(t, a, tau, beta, c):
    return a * np.exp(-(t / tau) ** beta) + c


def _recovery(t, a1, t1, a2, t2, c):
    return a1 * (1 - c * np.exp(-t / t1)) + a2 * (1 - c * np.exp(-t / t2))


# (name, the fit, {parameter: value} of the result, the model, its truth by name)
CASES = [
    ("exp-amplitude", lambda fix: sorvane.fit_exponentials(
        T, Y_EXP, n_components=2, offset=True, sigma=SIGMA, fix=fix),
     {"amplitude1": 3.0}, T, Y_EXP, _two_exp,
     dict(a1=3.0, r1=1.0, a2=2.0, r2=0.2, c=0.5)),
    ("exp-rate-offset", lambda fix: sorvane.fit_exponentials(
        T, Y_EXP, n_components=2, offset=True, sigma=SIGMA, fix=fix),
     {"rate2": 0.21, "offset": 0.45}, T, Y_EXP, _two_exp,
     dict(a1=3.0, r1=1.0, a2=2.0, r2=0.21, c=0.45)),
    ("exp-both-amplitudes", lambda fix: sorvane.fit_exponentials(
        T, Y_EXP, n_components=2, offset=True, sigma=SIGMA, fix=fix),
     {"amplitude1": 2.9, "amplitude2": 2.1}, T, Y_EXP, _two_exp,
     dict(a1=2.9, r1=1.0, a2=2.1, r2=0.2, c=0.5)),
    ("stretched-beta", lambda fix: sorvane.fit_stretched(
        T_STR, Y_STR, offset=True, sigma=SIGMA, fix=fix),
     {"beta": 0.55}, T_STR, Y_STR, _stretched, dict(a=5.0, tau=2.0, beta=0.55, c=0.3)),
    ("stretched-amplitude-tau", lambda fix: sorvane.fit_stretched(
        T_STR, Y_STR, offset=True, sigma=SIGMA, fix=fix),
     {"amplitude": 5.05, "decay_time": 2.1}, T_STR, Y_STR, _stretched,
     dict(a=5.05, tau=2.1, beta=0.6, c=0.3)),
    ("recovery-efficiency", lambda fix: sorvane.fit_recovery(
        T_REC, Y_REC, kind="free", n_components=2, sigma=SIGMA, fix=fix),
     {"efficiency": 1.95}, T_REC, Y_REC, _recovery,
     dict(a1=2.0, t1=0.5, a2=1.0, t2=2.0, c=1.95)),
    ("recovery-amplitude-t1", lambda fix: sorvane.fit_recovery(
        T_REC, Y_REC, kind="free", n_components=2, sigma=SIGMA, fix=fix),
     {"amplitude2": 1.02, "t1_1": 0.49}, T_REC, Y_REC, _recovery,
     dict(a1=2.0, t1=0.49, a2=1.02, t2=2.0, c=1.9)),
]

# Result parameter name → the scipy model's argument, per family.
_ARG = {"amplitude1": "a1", "rate1": "r1", "amplitude2": "a2", "rate2": "r2", "offset": "c",
        "amplitude": "a", "decay_time": "tau", "beta": "beta", "efficiency": "c",
        "t1_1": "t1", "t1_2": "t2"}


def _reference(t, y, model, truth, held_args):
    free = [k for k in truth if k not in held_args]

    def resid(p):
        args = dict(truth, **dict(zip(free, p)))
        args.update(held_args)
        return (model(t, **args) - y) / SIGMA

    sol = least_squares(resid, [truth[k] for k in free], x_scale="jac", xtol=1e-14,
                        ftol=1e-14, gtol=1e-14)
    return float(np.sum(sol.fun ** 2))


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_fixed_fit_reaches_the_constrained_optimum(case):
    _, fit, fix, t, y, model, truth = case
    r = fit(fix)
    assert r.success, r.message
    held_args = {_ARG[k]: v for k, v in fix.items()}
    chisqr = _reference(t, y, model, truth, held_args)
    assert r.chisqr == pytest.approx(chisqr, rel=1e-6, abs=1e-6)
    free = fit(None)
    assert r.chisqr >= free.chisqr - 1e-6
    names = list(r.parameter_names)
    assert [bool(f) for f in r.fixed] == [n in fix for n in names]
    errors = np.sqrt(np.diag(r.covariance))
    for name, value in fix.items():
        i = names.index(name)
        assert errors[i] == 0.0
    # Degrees of freedom count only what the fit adjusts.
    assert r.dof == t.size - (len(names) - len(fix))
    assert "(fixed)" in r.report()


def test_held_values_are_reported_as_given():
    r = sorvane.fit_exponentials(T, Y_EXP, n_components=2, offset=True, sigma=SIGMA,
                                 fix={"amplitude1": 2.9, "offset": 0.45})
    assert r.amplitudes[0] == 2.9 and r.offset == 0.45
    assert r.amplitudes_stderr[0] == 0.0 and r.offset_stderr == 0.0
    s = sorvane.fit_stretched(T_STR, Y_STR, offset=True, sigma=SIGMA, fix={"beta": 0.55})
    assert s.beta == 0.55 and s.beta_stderr == 0.0


def test_known_background_under_poisson_counts():
    t = np.linspace(0.0, 20.0, 200)
    mu = 400 * np.exp(-t / 1.5) + 200 * np.exp(-t / 6.0) + 30
    y = RNG.poisson(mu).astype(float)
    r = sorvane.fit_exponentials(t, y, n_components=2, noise="poisson", fix={"offset": 30.0})
    assert r.success and r.offset == 30.0

    def deviance(p):
        m = p[0] * np.exp(-p[1] * t) + p[2] * np.exp(-p[3] * t) + 30.0
        if np.any(m <= 0):
            return np.inf
        return 2 * np.sum(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / m), 0) - (y - m))

    ref = minimize(deviance, [400, 1 / 1.5, 200, 1 / 6.0], method="Nelder-Mead",
                   options={"xatol": 1e-10, "fatol": 1e-10, "maxiter": 20000})
    ours = deviance([r.amplitudes[0], r.rates[0], r.amplitudes[1], r.rates[1]])
    assert ours <= ref.fun + 1e-6


def test_batch_holds_every_curve_like_the_single_fit():
    Y = Y_EXP + RNG.normal(0, SIGMA, (3, T.size))
    fix = {"amplitude1": 3.0, "offset": 0.5}
    b = sorvane.fit_exponentials_batch(T, Y, n_components=2, sigma=SIGMA, fix=fix)
    for i in range(3):
        s = sorvane.fit_exponentials(T, Y[i], n_components=2, sigma=SIGMA, fix=fix)
        np.testing.assert_allclose(b.decay_times[i], s.decay_times, rtol=1e-12)
        assert b.amplitudes[i][0] == 3.0


@pytest.mark.filterwarnings("ignore:under noise='poisson'")
def test_fixed_shift_through_an_irf():
    width = 0.05
    t = (np.arange(256) + 0.5) * width
    irf = np.exp(-0.5 * ((t - 1.0) / 0.08) ** 2)
    irf /= irf.sum()
    decay = np.exp(-t / 2.0)
    clean = np.convolve(irf, decay)[: t.size] * 5000
    y = RNG.poisson(clean + 5).astype(float)
    r = sorvane.fit_exponentials(t, y, n_components=1, noise="poisson", irf=irf,
                                 irf_background=None, offset=True, fix={"irf_shift": 0.0})
    assert r.success and r.irf_shift == 0.0
    assert r.decay_times[0] == pytest.approx(2.0, rel=0.05)


@pytest.mark.parametrize("call, match", [
    (lambda: sorvane.fit_exponentials(T, Y_EXP, n_components=2, fix={"tau1": 1.0}),
     "'amplitude1', 'amplitude2', 'rate1', 'rate2', 'offset'"),
    (lambda: sorvane.fit_exponentials(T, Y_EXP, fix={"amplitude1": 1.0}),
     "needs an integer n_components"),
    (lambda: sorvane.fit_exponentials(T, Y_EXP, decay_times=[None, 5.0], fix={"rate1": 1.0}),
     "conflicts with decay_times"),
    (lambda: sorvane.fit_exponentials(T, Y_EXP, n_components=1, fix={"irf_shift": 0.1}),
     "no parameter 'irf_shift'"),
    (lambda: sorvane.fit_exponentials(T, Y_EXP, n_components=1, fix={"offset": math.nan}),
     "finite"),
    (lambda: sorvane.fit_stretched(T_STR, Y_STR, fix={"beta": 1.5}), r"\(0, 1\]"),
    (lambda: sorvane.fit_stretched(T_STR, Y_STR, fix={"rate": 1.0}),
     "'amplitude', 'decay_time', 'beta', 'offset'"),
    (lambda: sorvane.fit_recovery(T_REC, Y_REC, n_components=1, fix={"efficiency": 1.0}),
     "'amplitude1', 't1_1', 'offset'"),
    (lambda: sorvane.fit_exponentials_batch(T, Y_EXP[None], n_components=2, shared_rates=True,
                                            fix={"offset": 0.0}), "shared_rates"),
])
def test_bad_fix_is_a_clear_error(call, match):
    with pytest.raises((ValueError, TypeError), match=match):
        call()


def test_fix_must_be_a_mapping():
    with pytest.raises(TypeError, match="dict"):
        sorvane.fit_exponentials(T, Y_EXP, n_components=1, fix=[("offset", 0.0)])


@pytest.mark.parametrize("argv, call, data", [
    (["fit", "--components", "2", "--offset", "--sigma", "0.01", "--fix", "amplitude1=3",
      "--fix", "offset=0.5"],
     lambda t, y: sorvane.fit_exponentials(t, y, n_components=2, offset=True, sigma=0.01,
                                           fix={"amplitude1": 3.0, "offset": 0.5}), (T, Y_EXP)),
    (["fit", "--stretched", "--offset", "--fix", "beta=0.6"],
     lambda t, y: sorvane.fit_stretched(t, y, offset=True, fix={"beta": 0.6}), (T_STR, Y_STR)),
    (["recovery", "--kind", "free", "--components", "2", "--fix", "efficiency=1.9"],
     lambda t, y: sorvane.fit_recovery(t, y, kind="free", n_components=2,
                                       fix={"efficiency": 1.9}), (T_REC, Y_REC)),
], ids=["exponential", "stretched", "recovery"])
def test_command_line_fix_matches_the_library(tmp_path, capsys, argv, call, data):
    from sorvane.cli import main

    path = tmp_path / "curve.csv"
    np.savetxt(path, np.column_stack(data), delimiter=",")
    assert main([argv[0], str(path), *argv[1:]]) == 0
    expected = call(*data)
    assert capsys.readouterr().out == expected.report() + "\n"


def test_command_line_bad_fix_is_a_user_error(tmp_path, capsys):
    from sorvane.cli import main

    path = tmp_path / "curve.csv"
    np.savetxt(path, np.column_stack([T, Y_EXP]), delimiter=",")
    assert main(["fit", str(path), "--fix", "offset"]) == 2
    assert "expected NAME=VALUE" in capsys.readouterr().err
    assert main(["fit", str(path), "--fix", "tau1=2"]) == 2
    assert "no parameter 'tau1'" in capsys.readouterr().err


def test_dask_batch_holds_like_the_in_memory_batch():
    da = pytest.importorskip("dask.array")
    Y = Y_EXP + RNG.normal(0, SIGMA, (4, T.size))
    fix = {"amplitude1": 3.0, "offset": 0.5}
    b = sorvane.fit_exponentials_batch(T, Y, n_components=2, sigma=SIGMA, fix=fix)
    lazy = sorvane.fit_exponentials_batch(T, da.from_array(Y, chunks=(2, T.size)),
                                          n_components=2, sigma=SIGMA, fix=fix)
    np.testing.assert_array_equal(np.asarray(lazy.decay_times), b.decay_times)
    assert np.all(np.asarray(lazy.amplitudes)[:, 0] == 3.0)


@pytest.mark.parametrize("make, old_version, old_fixed", [
    (lambda: sorvane.fit_exponentials(T, Y_EXP, decay_times=[None, 5.0], offset=True,
                                      sigma=SIGMA), 3, "per-term"),
    (lambda: sorvane.fit_stretched(T_STR, Y_STR, offset=True, sigma=SIGMA), 1, None),
    (lambda: sorvane.fit_recovery(T_REC, Y_REC, kind="free", n_components=2, sigma=SIGMA), 1,
     None),
], ids=["exponential", "stretched", "recovery"])
def test_results_saved_before_fixed_flags_read_back(make, old_version, old_fixed):
    fit = make()
    state = fit.__getstate__()
    fields = dict(state["fields"])
    if old_fixed == "per-term":
        # One flag per term (its rate held), as results once stored it.
        fields["fixed"] = np.array([n.startswith("rate") and f for n, f in
                                    zip(fields["parameter_names"], fields["fixed"])
                                    if n.startswith("rate")], dtype=bool)
    else:
        del fields["fixed"]
    back = type(fit).__new__(type(fit))
    back.__setstate__({**state, "version": old_version, "fields": fields})
    assert back == fit
