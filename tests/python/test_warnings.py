"""The package's one warnings mechanism: what results warn about, kept in ``warnings`` (and in
their dict, equality and pickles), emitted once per call, summarised per batch and printed by
the command line."""

from __future__ import annotations

import json
import pickle
import warnings
from pathlib import Path

import numpy as np
import pytest

import sorvane
from sorvane._warnings import SorvaneWarning, Warning, from_message
from sorvane.cli import main
from sorvane.signals import exp_sum

T = np.linspace(0.0, 10.0, 200)
Y = exp_sum(T, [1.0, 0.5], [4.0, 0.5]) + np.random.default_rng(3).normal(0, 1e-3, T.size)


def _codes(caught: list[warnings.WarningMessage]) -> list[str]:
    return [w.message.code for w in caught if isinstance(w.message, SorvaneWarning)]


@pytest.mark.parametrize("message, codes", [
    # The remarks the compiled fits append (fixed texts); several in one message.
    ("converged; 2 components chosen by BIC; a rate sits at its bound", ["rate-at-bound"]),
    ("converged; the IRF shift sits at its bound; the data do not determine every parameter: "
     "the covariance is undefined", ["irf-shift-at-bound", "covariance-undefined"]),
    ("converged; beta sits at its lower bound; the decay time sits at its bound",
     ["beta-at-bound", "decay-time-at-bound"]),
    ("converged; no degrees of freedom left: the covariance is undefined",
     ["covariance-undefined"]),
    ("converged; a term's area is not determined", ["area-undetermined"]),
    # Kept by evidence says the area is undetermined too: one warning, not two.
    ("converged; 3 components chosen by AICc; a term's area is not determined; kept by strong "
     "evidence", ["kept-by-evidence"]),
    ("converged; the 2-term fit is degenerate (near-equal rates with cancelling amplitudes)",
     ["degenerate-fit"]),
    ("the fit did not converge within 200 iterations", ["not-converged"]),
    ("the shared decay times merged", ["shared-rates-merged"]),
    ("converged; 2 components chosen by BIC", []),
])
def test_message_remarks_map_to_codes(message: str, codes: list[str]) -> None:
    assert [w.code for w in from_message(message)] == codes


def test_fit_keeps_serialises_and_emits_its_warnings_once(tmp_path: Path) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = sorvane.fit_exponentials(T, Y, n_components=2, bounds=(0.3, 10.0))
    assert [w.code for w in fit.warnings] == ["rate-at-bound"]
    assert _codes(caught) == ["rate-at-bound"]
    assert caught[0].filename == __file__  # points at the caller, not the package
    assert json.loads(json.dumps(fit.to_dict()))["warnings"] == [
        {"code": "rate-at-bound", "text": fit.warnings[0].text}]
    back = pickle.loads(pickle.dumps(fit))
    assert back == fit and back.warnings == fit.warnings
    # Warnings are part of the value.
    plain = fit.copy()
    object.__setattr__(plain, "warnings", ())
    assert plain != fit
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        clean = sorvane.fit_exponentials(T, Y, n_components=2)
    assert clean.warnings == () and _codes(caught) == []


def test_spectrum_alpha_at_the_edge_of_its_grid() -> None:
    grid = np.geomspace(1e-9, 1e-8, 4)  # far below the α the data want
    with pytest.warns(SorvaneWarning, match=r"alpha is at the edge.*\[alpha-at-edge\]"):
        one = sorvane.decay_spectrum(T, Y, alphas=grid)
    assert [w.code for w in one.warnings] == ["alpha-at-edge"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stack = sorvane.decay_spectrum(T, np.stack([Y, Y, Y]), alphas=grid)
    assert _codes(caught) == ["alpha-at-edge"]  # one summary, not one per curve
    assert stack.warnings == (Warning("alpha-at-edge", "3 of 3 curves: " + one.warnings[0].text),)
    assert stack.curve(1).warnings == one.warnings


def test_batch_counts_per_code_and_emits_one_summary() -> None:
    Ys = np.stack([Y, np.full(T.size, 2.0), Y, np.full(T.size, np.nan)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = sorvane.fit_exponentials_batch(T, Ys, n_components=2)
    assert _codes(caught) == ["not-fitted"]
    assert [(w.code, w.text.split(":")[0]) for w in r.warnings] == [("not-fitted", "2 of 4 curves")]
    assert pickle.loads(pickle.dumps(r)).warnings == r.warnings


def test_cli_prints_each_warning_once(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "decay.csv"
    path.write_text("\n".join(f"{t!r},{y!r}" for t, y in zip(T.tolist(), Y.tolist())) + "\n")
    assert main(["fit", str(path), "--components", "2"]) == 0
    assert capsys.readouterr().err == ""
    grid_free = np.stack([T, Y, np.full(T.size, np.nan)], axis=1)
    batch = tmp_path / "batch.csv"
    batch.write_text("\n".join(",".join(repr(x) for x in row) for row in grid_free.tolist()) + "\n")
    assert main(["fit-batch", str(batch), "--components", "2"]) == 0
    err = capsys.readouterr().err.splitlines()
    assert err == ["sorvane: warning: 1 of 2 curves: no fit (BatchFit.failures() gives the "
                   "reasons) [not-fitted]"]
