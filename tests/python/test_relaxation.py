"""Relaxation-spectrum fits in the frequency domain: coverage of the true parameters by the
standard errors over seeded noisy spectra (Debye sums, RC networks with R_inf and an
inductance, Havriliak–Negami with conductivity), fixed parameters, the time-domain relaxation
function against an independent quadrature, batches, saving, errors and the command line."""

from __future__ import annotations

import json
import math
import pickle
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import sorvane
from sorvane.cli import main

# 10 points a decade over 1e-2 … 1e6 Hz.
FREQ = np.logspace(-2, 6, 81)
OMEGA = 2 * np.pi * FREQ
EPS0 = 8.8541878128e-12


def _spectrum(p: dict[str, Any], kind: str, model: str = "debye") -> np.ndarray:
    """The exact spectrum of the parameters, written out term by term (independent of the fit)."""
    alpha, beta = p.get("alpha", 1.0), p.get("beta", 1.0)
    prefix = "R" if kind == "impedance" else "delta_eps"
    z = np.full(OMEGA.shape, p.get("R_inf", p.get("eps_inf", 0.0)), dtype=complex)
    k = 1
    while f"tau{k}" in p:
        z += p[f"{prefix}{k}"] / (1 + (1j * OMEGA * p[f"tau{k}"]) ** alpha) ** beta
        k += 1
    if "L" in p:
        z += 1j * OMEGA * p["L"]
    if "sigma0" in p:
        z -= 1j * p["sigma0"] / (EPS0 * OMEGA ** p["n"])
    return z


def _noisy(z: np.ndarray, rel: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    s = rel * np.abs(z)
    return z + s * rng.standard_normal(z.size) + 1j * s * rng.standard_normal(z.size)


# name, kind, model, options, true parameters, noise (fraction of |Z|)
CASES = [
    ("two Debye", "impedance", "debye", {},
     dict(R_inf=10.0, R1=40.0, R2=100.0, tau1=1e-4, tau2=1e-1), 0.005),
    ("three Debye", "impedance", "debye", {},
     dict(R_inf=5.0, R1=30.0, R2=80.0, R3=50.0, tau1=2e-6, tau2=3e-4, tau3=0.2), 0.002),
    ("four Debye permittivity", "permittivity", "debye", {},
     dict(eps_inf=3.0, delta_eps1=4.0, delta_eps2=10.0, delta_eps3=6.0, delta_eps4=20.0,
          tau1=1e-7, tau2=1e-5, tau3=1e-3, tau4=1e-1), 0.001),
    ("RC network with inductance", "impedance", "debye", {"inductance": True},
     dict(R_inf=2.0, R1=15.0, R2=40.0, tau1=5e-6, tau2=2e-2, L=1e-6), 0.01),
    ("Havriliak-Negami with conductivity", "permittivity", "havriliak_negami",
     {"conductivity": True},
     dict(eps_inf=3.0, delta_eps1=25.0, tau1=1e-3, alpha=0.75, beta=0.55, sigma0=2e-10,
          n=0.9), 0.005),
]


def _covered(fit: sorvane.RelaxationFit, truth: dict[str, float]) -> bool:
    if sorted(fit.parameter_names) != sorted(truth):
        return False
    p = fit.params
    return all(abs(p[n][0] - x) <= 3 * p[n][1] for n, x in truth.items())


@pytest.mark.parametrize("name,kind,model,opts,truth,rel", CASES, ids=[c[0] for c in CASES])
def test_standard_errors_cover_the_truth(name: str, kind: str, model: str, opts: dict[str, Any],
                                         truth: dict[str, float], rel: float) -> None:
    z = _spectrum(truth, kind)
    covered = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        for seed in range(30):
            fit = sorvane.fit_relaxation(FREQ, _noisy(z, rel, seed), kind=kind, model=model,
                                         **opts)
            covered += _covered(fit, truth)
    assert covered >= 27, f"{name}: {covered} of 30 seeds within 3 standard errors"


def test_cole_cole_and_cole_davidson_shapes_recovered() -> None:
    for model, shape in (("cole_cole", {"alpha": 0.7}), ("cole_davidson", {"beta": 0.6})):
        truth = dict(eps_inf=2.0, delta_eps1=10.0, tau1=1e-3, **shape)
        z = _spectrum(truth, "permittivity")
        fit = sorvane.fit_relaxation(FREQ, _noisy(z, 0.002, 1), kind="permittivity", model=model)
        assert fit.success and fit.n_components == 1, fit.message
        assert _covered(fit, truth), fit.report()


def test_sigma_given_and_angular_frequencies() -> None:
    truth = dict(R_inf=10.0, R1=40.0, R2=100.0, tau1=1e-4, tau2=1e-1)
    z = _spectrum(truth, "impedance")
    zn = _noisy(z, 0.003, 5)
    a = sorvane.fit_relaxation(FREQ, zn, sigma=0.003 * np.abs(z))
    b = sorvane.fit_relaxation(OMEGA, zn, sigma=0.003 * np.abs(z), angular=True)
    assert a.redchi == pytest.approx(1.0, abs=0.4)
    np.testing.assert_allclose(a.values, b.values, rtol=1e-8)
    np.testing.assert_allclose(a.predict(FREQ), b.predict(OMEGA), rtol=1e-10)
    np.testing.assert_allclose(a.residuals, zn - a.predict(FREQ), rtol=1e-8, atol=1e-9)


def test_fix_holds_parameters() -> None:
    truth = dict(R_inf=2.0, R1=15.0, R2=40.0, tau1=5e-6, tau2=2e-2, L=1e-6)
    zn = _noisy(_spectrum(truth, "impedance"), 0.003, 2)
    fit = sorvane.fit_relaxation(FREQ, zn, inductance=True, n_components=2,
                                 fix={"tau2": 2e-2, "L": 1e-6, "R_inf": 2.0})
    p = fit.params
    assert p["tau2"] == (2e-2, 0.0) and p["L"] == (1e-6, 0.0) and p["R_inf"] == (2.0, 0.0)
    assert list(fit.fixed) == [n in ("tau2", "L", "R_inf") for n in fit.parameter_names]
    assert abs(p["R1"][0] - 15.0) < 3 * p["R1"][1]
    hn = dict(eps_inf=3.0, delta_eps1=25.0, tau1=1e-3, alpha=0.75, beta=0.55, sigma0=2e-10,
              n=0.9)
    zh = _noisy(_spectrum(hn, "permittivity"), 0.003, 3)
    fit = sorvane.fit_relaxation(FREQ, zh, kind="permittivity", model="havriliak_negami",
                                 conductivity=True, fix={"beta": 0.55, "n": 0.9})
    assert fit.params["beta"] == (0.55, 0.0) and fit.params["n"] == (0.9, 0.0)
    assert _covered(fit, hn)


def test_decay_is_the_relaxation_function() -> None:
    debye = dict(R_inf=1.0, R1=2.0, R2=3.0, tau1=1e-3, tau2=1e-1)
    fit = sorvane.fit_relaxation(FREQ, _spectrum(debye, "impedance"), n_components=2)
    t = np.array([0.0, 1e-4, 1e-2, 0.3])
    np.testing.assert_allclose(fit.decay(t), 2 * np.exp(-t / 1e-3) + 3 * np.exp(-t / 0.1),
                               rtol=1e-6)
    # Cole–Davidson: φ(t) = ∫₀^τ0 g(τ) e^(−t/τ) dτ/τ with g = sin(πβ)/π·(τ/(τ0 − τ))^β.
    from scipy.integrate import quad

    beta, tau0 = 0.6, 1e-3
    cd = dict(eps_inf=2.0, delta_eps1=10.0, tau1=tau0, beta=beta)
    fit = sorvane.fit_relaxation(FREQ, _spectrum(cd, "permittivity"), kind="permittivity",
                                 model="cole_davidson", n_components=1)
    for tt in (1e-5, 3e-4, 2e-3):
        ref = quad(lambda s: math.sin(math.pi * beta) / math.pi * s ** (beta - 1)
                   * math.exp(-tt / (tau0 * s)), 0.0, 1.0, weight="alg", wvar=(0.0, -beta))[0]
        assert fit.decay(tt) == pytest.approx(10.0 * ref, rel=1e-6)
    assert fit.decay(0.0) == pytest.approx(10.0, rel=1e-6)


def test_batch_over_spectra_and_saving(tmp_path: Path) -> None:
    truth = dict(R_inf=10.0, R1=40.0, R2=100.0, tau1=1e-4, tau2=1e-1)
    rows = []
    for i, scale in enumerate((0.5, 1.0, 2.0)):
        p = dict(truth, tau2=truth["tau2"] * scale)
        rows.append(_noisy(_spectrum(p, "impedance"), 0.003, i))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)  # weak evidence on one row
        batch = sorvane.fit_relaxation(FREQ, np.array(rows))
    assert isinstance(batch, sorvane.RelaxationFits) and len(batch) == 3
    table = batch.table()
    np.testing.assert_allclose(table["tau2"], [0.05, 0.1, 0.2], rtol=0.05)
    single = sorvane.fit_relaxation(FREQ, rows[1])
    assert batch[1] == single
    batch.to_json(tmp_path / "batch.json")
    assert sorvane.load(tmp_path / "batch.json") == batch
    assert pickle.loads(pickle.dumps(single)) == single
    path = tmp_path / "fit.json"
    single.to_json(path)
    assert sorvane.load(path) == single
    assert sorvane.RelaxationFit.from_dict(json.loads(path.read_text())) == single
    assert "tau2" in single.report() and "R_inf" in single.report()


@pytest.mark.parametrize("kwargs,match", [
    (dict(kind="conductance"), "kind"),
    (dict(model="debeye"), "model"),
    (dict(inductance=True, kind="permittivity"), "inductance"),
    (dict(conductivity=True), "conductivity"),
    (dict(fix={"tau1": 1e-3}), "needs an integer n_components"),
    (dict(fix={"alpha": 0.5}), "no parameter 'alpha'"),
    (dict(n_components=2, fix={"tau1": -1.0}), "must be > 0"),
    (dict(n_components=0, high_frequency=False), "needs high_frequency"),
], ids=["kind", "model", "inductance", "conductivity", "fix needs k", "fix name", "fix tau",
        "nothing to fit"])
def test_errors_name_the_argument(kwargs: dict[str, Any], match: str) -> None:
    z = _spectrum(dict(R_inf=1.0, R1=2.0, tau1=1e-3), "impedance")
    with pytest.raises(ValueError, match=match):
        sorvane.fit_relaxation(FREQ, z, **kwargs)


def test_command_line(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    truth = dict(R_inf=2.0, R1=15.0, R2=40.0, tau1=5e-6, tau2=2e-2, L=1e-6)
    z = _noisy(_spectrum(truth, "impedance"), 0.003, 4)
    path = tmp_path / "eis.csv"
    np.savetxt(path, np.column_stack([FREQ, z.real, -z.imag]), delimiter=",",
               header="freq,re,minus_im", comments="")
    out = tmp_path / "fit.png"
    assert main(["relaxation", str(path), "--minus-imag", "--inductance", "--fix", "L=1e-6",
                 "--plot", str(out)]) == 0
    text = capsys.readouterr().out
    assert "tau2" in text and "(fixed)" in text and out.exists()
    assert main(["relaxation", str(path), "--minus-imag", "--json", "--components", "2"]) == 0
    doc = json.loads(capsys.readouterr().out)
    assert doc["n_components"] == 2 and "L" not in doc["parameter_names"]
    assert main(["relaxation", str(path), "--conductivity"]) == 2


@pytest.mark.parametrize("kind", ["nyquist", "bode", "permittivity"])
def test_plots_draw_data_fit_and_terms(kind: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    truth = dict(R_inf=10.0, R1=40.0, R2=100.0, tau1=1e-4, tau2=1e-1)
    fit = sorvane.fit_relaxation(FREQ, _noisy(_spectrum(truth, "impedance"), 0.003, 6),
                                 n_components=2)
    ax = fit.plot(kind)
    # data, fit and the two terms; both parts for the permittivity view; bode draws the
    # phase on a twin axis instead of the terms
    assert len(ax.lines) == {"nyquist": 4, "bode": 2, "permittivity": 6}[kind]
    plt.close("all")
    with pytest.raises(ValueError, match="kind"):
        fit.plot("nichols")  # type: ignore[arg-type]


def test_exact_spectra_give_their_terms_and_nothing_more() -> None:
    # On noise-free data a term of no strength lowers a chi-square of round-off only.
    fit = sorvane.fit_relaxation(FREQ, _spectrum(dict(eps_inf=3.0, delta_eps1=10.0, tau1=1e-3),
                                                 "permittivity"), kind="permittivity")
    assert fit.n_components == 1 and not fit.warnings, fit.report()
    # A model of no terms asked for (eps_inf and the conductivity) is a fit like any other.
    cond = dict(eps_inf=3.0, sigma0=1e-9, n=0.8)
    fit = sorvane.fit_relaxation(FREQ, _noisy(_spectrum(cond, "permittivity"), 0.002, 0),
                                 kind="permittivity", conductivity=True, n_components=0)
    assert fit.message == "converged" and _covered(fit, cond), fit.report()
