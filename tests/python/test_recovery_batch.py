"""sorvane.fit_recovery_batch and RecoveryBatchFit: every curve equal to its one-curve fit
(for every kind, noise and fix=, with curves that lose samples, have none or are constant),
the thread count, errors at the boundary, warnings, progress, Ctrl-C, exports and the plot."""

from __future__ import annotations

import json
import pickle
import warnings
from typing import Any

import numpy as np
import pytest

import sorvane
from sorvane import RecoveryBatchFit, fit_recovery, fit_recovery_batch

from _interrupt import interrupt_during

T = np.geomspace(0.01, 6.0, 20)  # inversion times


def recoveries(shape: tuple[int, ...], *, c: float, seed: int = 3, counts: bool = False,
               magnitude: bool = False, offset: float = 0.0,
               two_terms: bool = False) -> np.ndarray:
    """One or two recoveries per curve, M and T1 varying by curve, with noise of σ = 0.01 or
    Poisson counts (about 400 at equilibrium)."""
    rng = np.random.default_rng(seed)
    m = rng.uniform(0.6, 1.4, shape + (1,))
    t1 = rng.uniform(0.15, 1.2, shape + (1,))
    mu = m * (1.0 - c * np.exp(-T / t1)) + offset
    if two_terms:
        mu = mu + 0.5 * (1.0 - c * np.exp(-T / (6.0 * t1)))
    if counts:
        return rng.poisson(400.0 * mu).astype(np.float64)
    y = mu + 0.01 * rng.standard_normal(mu.shape)
    return np.abs(y) if magnitude else y


def quiet(call: Any, *args: Any, **kwargs: Any) -> Any:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sorvane.SorvaneWarning)
        return call(*args, **kwargs)


PER_TERM = ("amplitudes", "amplitudes_stderr", "t1", "t1_stderr", "fractions", "fractions_stderr")
PER_CURVE = ("efficiency", "efficiency_stderr", "offset", "offset_stderr", "equilibrium",
             "equilibrium_stderr", "null_time", "null_time_stderr", "chisqr", "redchi", "bic",
             "n_components", "flipped_samples")

CASES = {
    "saturation-auto": (dict(c=1.0, two_terms=True), dict(kind="saturation", max_components=2)),
    "inversion-magnitude": (dict(c=2.0, magnitude=True),
                            dict(kind="inversion", n_components=1, magnitude=True)),
    "free-efficiency": (dict(c=1.85), dict(kind="free", n_components=1)),
    "poisson-counts": (dict(c=1.0, counts=True),
                       dict(kind="saturation", n_components=1, noise="poisson")),
    "fix-offset": (dict(c=2.0, offset=0.05),
                          dict(kind="inversion", n_components=1, fix={"offset": 0.05})),
    "fix-efficiency": (dict(c=1.9), dict(kind="free", n_components=1, fix={"efficiency": 1.9})),
    "sigma-per-curve": (dict(c=2.0), dict(kind="inversion", offset=True, n_components=1,
                                          sigma="per curve")),
}


@pytest.mark.parametrize("data, options", CASES.values(), ids=CASES.keys())
def test_every_curve_equals_its_single_fit(data: dict[str, Any], options: dict[str, Any]) -> None:
    Y = recoveries((2, 4), **data)
    Y[0, 1, [2, 9]] = np.nan                 # samples left out of one curve
    Y[1, 0] = np.nan                         # no sample at all
    Y[1, 2] = 0.7 if not data.get("counts") else 280.0  # constant
    options = dict(options)
    sigma = options.pop("sigma", None)
    if sigma is not None:
        sigma = 0.01 + 1e-3 * (np.arange(Y.size).reshape(Y.shape) % 5)
    batch = quiet(fit_recovery_batch, T, Y, sigma=sigma, **options)
    width = options.get("n_components", options.get("max_components", 4))
    assert batch.t1.shape == (2, 4, width) and batch.success.shape == (2, 4)
    for idx in np.ndindex(2, 4):
        keep = np.isfinite(Y[idx])
        if not keep.any():
            assert batch.status[idx] == RecoveryBatchFit.REASONS.index("no finite samples")
            assert not batch.success[idx] and np.isnan(batch.t1[idx]).all()
            continue
        s_i = None if sigma is None else sigma[idx][keep]
        single = quiet(fit_recovery, T[keep], Y[idx][keep], sigma=s_i, **options)
        assert batch.success[idx] == single.success
        if not single.success:
            assert batch.status[idx] == RecoveryBatchFit.REASONS.index("no signal (constant data)")
            assert np.isnan(batch.t1[idx]).all() and np.isnan(batch.equilibrium[idx])
            continue
        k = single.n_components
        for name in PER_TERM:
            got = getattr(batch, name)[idx]
            np.testing.assert_array_equal(got[:k], getattr(single, name), err_msg=name)
            assert np.isnan(got[k:]).all()
        for name in PER_CURVE:
            np.testing.assert_array_equal(getattr(batch, name)[idx], getattr(single, name),
                                          err_msg=name)
    assert batch.fixed == options.get("fix", {})


def test_thread_count_changes_nothing() -> None:
    Y = recoveries((30,), c=2.0, magnitude=True)
    Y[4, :3] = np.nan
    one = quiet(fit_recovery_batch, T, Y, kind="inversion", magnitude=True, threads=1)
    two = quiet(fit_recovery_batch, T, Y, kind="inversion", magnitude=True, threads=2)
    assert one == two and one.success.all()


@pytest.mark.parametrize("args, kwargs, match", [
    ((T[:-1], np.ones((2, T.size))), {}, "t has 19 samples but the last axis of Y has 20"),
    ((T - 0.05, np.ones((2, T.size))), {}, "must be >= 0"),
    ((T[:4], np.ones((2, 4))), {"n_components": 2}, "samples"),
    ((T, np.ones((2, T.size))), {"kind": "free", "offset": True}, "absorbs it"),
    ((T, np.ones((2, T.size))), {"magnitude": True, "noise": "poisson"}, "magnitude=True"),
    ((T, np.ones((2, T.size))), {"fix": {"t1_1": 0.3}}, "t1_1"),
    ((T, np.ones((2, T.size))), {"fix": {"efficiency": 1.9}}, "efficiency"),
    ((T, np.ones((2, T.size))), {"noise": "poisson", "sigma": 0.1}, "sigma"),
    ((T, np.ones((2, T.size))), {"sigma": np.ones(3)}, "sigma"),
    ((T, np.ones((2, T.size))), {"kind": "spin-echo"}, "kind"),
    ((T, np.ones((2, T.size))), {"threads": 0}, "threads"),
    ((T, np.ones((2, T.size))), {"bounds": (2.0, 1.0)}, "bounds"),
])
def test_errors_at_the_boundary(args: tuple[Any, ...], kwargs: dict[str, Any], match: str) -> None:
    with pytest.raises(ValueError, match=match):
        fit_recovery_batch(*args, **kwargs)


def test_failures_are_counted_in_warnings_and_message() -> None:
    Y = recoveries((6,), c=1.0, counts=True)
    Y[1] = np.nan
    Y[3, 4] = -2.0  # not a count
    with pytest.warns(sorvane.SorvaneWarning) as record:
        r = fit_recovery_batch(T, Y, n_components=1, noise="poisson")
    assert r.message == ("4 of 6 curves fitted; failed: 1 no finite samples, "
                         "1 invalid data (negative counts or magnitudes)")
    assert r.failures() == {"no finite samples": 1,
                            "invalid data (negative counts or magnitudes)": 1}
    texts = {w.message.code: w.message.text for w in record}  # type: ignore[union-attr]
    assert texts["not-fitted"].startswith("2 of 6 curves: no fit (RecoveryBatchFit.failures()")


def test_progress_bar_counts_every_curve(capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm")
    quiet(fit_recovery_batch, T, recoveries((40,), c=2.0), kind="inversion", n_components=1,
          progress=True)
    assert "40/40" in capsys.readouterr().err


def test_ctrl_c_stops_the_batch() -> None:
    setup = """
import numpy as np
import sorvane
t = np.geomspace(0.01, 6.0, 20)
rng = np.random.default_rng(0)
Y = np.abs(1 - 2 * np.exp(-t / 0.5) + 0.01 * rng.standard_normal((200000, 20)))
"""
    run = interrupt_during(setup, "sorvane.fit_recovery_batch(t, Y, kind='inversion', "
                                  "magnitude=True)", delay=0.5)
    assert run.outcome == "INTERRUPTED", (run.outcome, run.lines, run.stderr[-2000:])


def test_report_exports_round_trips_and_plots(tmp_path: Any) -> None:
    pd = pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    Y = recoveries((3, 4), c=2.0)
    Y[0, 1] = np.nan
    r = quiet(fit_recovery_batch, T, Y, kind="inversion", n_components=1)
    text = r.report()
    assert "11 of 12" in text and "median T1" in text and "no finite samples" in text
    df = r.to_dataframe()
    assert isinstance(df, pd.DataFrame) and len(df) == 12
    row = df[(df.index_0 == 2) & (df.index_1 == 3)].iloc[0]
    assert row.t1_1 == r.t1[2, 3, 0] and row.reason == "ok"
    assert pickle.loads(pickle.dumps(r)) == r
    path = tmp_path / "t1map.json"
    r.to_json(path)
    json.loads(path.read_text())  # strict JSON
    back = sorvane.load(path)
    assert isinstance(back, RecoveryBatchFit) and back == r
    ax = r.plot()
    image = ax.get_images()[0]
    assert image.origin == "upper" and ax.get_title() == "T1 map (term 1)"
    np.testing.assert_array_equal(image.get_array().filled(np.nan), r.t1[..., 0])
    ax1 = quiet(fit_recovery_batch, T, recoveries((25,), c=2.0), kind="inversion").plot()
    assert ax1.get_xlabel() == "T1" and ax1.patches


@pytest.mark.parametrize("Y, options", [
    (np.zeros((0, T.size)), {"kind": "inversion"}),                    # no curve
    (recoveries((), c=2.0), {"kind": "inversion"}),                    # one curve, no curve axes
    (0.5 + 0.01 * np.random.default_rng(2).standard_normal((3, T.size)),
     {"n_components": 0, "offset": True}),                             # no terms
], ids=["no-curves", "one-curve", "no-terms"])
def test_summaries_of_edge_shapes(Y: np.ndarray, options: dict[str, Any]) -> None:
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    r = quiet(fit_recovery_batch, T, Y, **options)
    assert r.shape == Y.shape[:-1] and r.t1.shape[:-1] == Y.shape[:-1]
    assert "Batch of recovery fits" in r.report()
    assert len(r.to_dataframe()) == int(np.prod(Y.shape[:-1]))
    r.plot()
