"""sorvane.fit_exponentials_batch and BatchFit: equality with single fits, shapes, threads,
failures kept to their curve, the global fit, errors, progress, Ctrl-C, exports and the
command line."""

from __future__ import annotations

import gc
import pickle
import warnings
from collections import Counter
from typing import Any

import numpy as np
import pytest

import sorvane
from sorvane import BatchFit, _native, fit_exponentials, fit_exponentials_batch
from sorvane.batch import FLAG_CODES, flag_warnings
from sorvane.cli import main as cli_main

from _interrupt import interrupt_during

T = np.linspace(0.05, 10.0, 48)


def decays(shape: tuple[int, ...], *, seed: int = 1, counts: bool = False,
           background: float = 0.0, t: np.ndarray = T) -> np.ndarray:
    """Curves of two decays (0.5 and 3) with amplitudes varying by curve."""
    rng = np.random.default_rng(seed)
    a1 = rng.uniform(0.3, 1.0, shape + (1,))
    a2 = rng.uniform(0.3, 1.0, shape + (1,))
    mu = a1 * np.exp(-t / 0.5) + a2 * np.exp(-t / 3.0) + background
    if counts:
        return rng.poisson(300.0 * mu).astype(np.float64)
    return mu + 0.01 * rng.standard_normal(mu.shape)


FIELDS = ("amplitudes", "amplitudes_stderr", "rates", "rates_stderr", "decay_times",
          "decay_times_stderr")


@pytest.mark.parametrize("options, sigma", [
    ({"n_components": 2}, None),
    ({}, None),
    ({"n_components": 2, "offset": True}, None),
    ({"n_components": 2}, 0.01),
    ({"criterion": "aicc"}, 0.01 + 0.0002 * np.arange(T.size)),
    ({"n_components": 2}, "per curve"),
    ({"n_components": 2, "noise": "poisson", "offset": True}, None),
])
def test_every_curve_equals_its_single_fit(options: dict[str, Any], sigma: Any) -> None:
    counts = options.get("noise") == "poisson"
    Y = decays((3, 4), counts=counts, background=0.05 if options.get("offset") else 0.0)
    if isinstance(sigma, str):
        sigma = 0.01 + 1e-4 * np.arange(Y.size).reshape(Y.shape) % 37
    batch = fit_exponentials_batch(T, Y, sigma=sigma, **options)
    width = options.get("n_components", 4)
    assert batch.amplitudes.shape == (3, 4, width)
    for idx in np.ndindex(3, 4):
        s_i = None if sigma is None else np.broadcast_to(sigma, Y.shape)[idx]
        single = fit_exponentials(T, Y[idx], sigma=s_i, **options)
        assert single.success and batch.success[idx]
        k = single.n_components
        assert batch.n_components[idx] == k
        for name in FIELDS:
            got = getattr(batch, name)[idx]
            np.testing.assert_allclose(got[:k], getattr(single, name), rtol=1e-8, err_msg=name)
            assert np.all(np.isnan(got[k:]))
        for name in ("offset", "offset_stderr", "chisqr", "redchi", "bic",
                     "mean_decay_time_amplitude", "mean_decay_time_intensity"):
            np.testing.assert_allclose(getattr(batch, name)[idx], getattr(single, name),
                                       rtol=1e-8, err_msg=name)


@pytest.mark.parametrize("shape", [(), (5,), (2, 3)])
@pytest.mark.parametrize("n_components, width", [(2, 2), ("auto", 3)])
def test_shapes_follow_the_curve_axes(shape: tuple[int, ...], n_components: Any,
                                      width: int) -> None:
    Y = decays(shape)
    r = fit_exponentials_batch(T, Y, n_components=n_components, max_components=3)
    assert r.shape == shape
    for name in FIELDS:
        assert getattr(r, name).shape == shape + (width,)
    for name in ("offset", "chisqr", "redchi", "success", "n_components", "status", "nfev"):
        assert getattr(r, name).shape == shape
    assert r.success.dtype == bool and r.n_components.dtype.kind == "i"
    # Padding past each curve's own number of components.
    k = np.asarray(r.n_components)[..., None]
    assert np.all(np.isnan(r.decay_times) == (np.arange(width) >= k))


def test_native_arrays_keep_their_result_alive() -> None:
    # The compiled batch result hands its arrays over as views of its own storage.
    raw = _native.fit_exponentials_batch(T, decays((3,)), np.zeros(0),
                                         _native.ExpFitOptions(n_components=2), False, 1, None)
    taus, expected = raw.decay_times, raw.decay_times.copy()
    del raw
    gc.collect()
    _ = [np.full(6, -1.0) for _ in range(1000)]
    np.testing.assert_array_equal(taus, expected)


def test_one_and_two_threads_give_identical_results() -> None:
    Y = decays((30,))
    Y[4, :10] = np.nan
    one = fit_exponentials_batch(T, Y, threads=1)
    two = fit_exponentials_batch(T, Y, threads=2)
    assert one == two
    g1 = fit_exponentials_batch(T, Y, n_components=2, shared_rates=True, threads=1)
    g2 = fit_exponentials_batch(T, Y, n_components=2, shared_rates=True, threads=2)
    assert g1 == g2


def test_failed_curves_stay_local() -> None:
    Y = decays((7,))
    Y[1] = np.nan                      # no data
    Y[2] = 0.25                        # flat
    Y[3, 3:] = np.nan                  # too few finite samples
    Y[4, [7, 20]] = [np.nan, np.inf]   # fitted on the rest
    r = fit_exponentials_batch(T, Y, n_components=2)
    expected = ["ok", "no finite samples", "no signal (constant data)", "too few finite samples",
                "ok", "ok", "ok"]
    assert [BatchFit.REASONS[s] for s in r.status] == expected
    assert r.success.tolist() == [e == "ok" for e in expected]
    bad = ~r.success
    assert np.all(np.isnan(r.amplitudes[bad])) and np.all(np.isnan(r.decay_times[bad]))
    assert np.all(np.isnan(r.chisqr[bad])) and np.all(r.n_components[bad] == 0)
    keep = np.isfinite(Y[4])
    single = fit_exponentials(T[keep], Y[4, keep], n_components=2)
    np.testing.assert_allclose(r.decay_times[4], single.decay_times, rtol=1e-8)
    assert r.failures() == {"no finite samples": 1, "no signal (constant data)": 1,
                            "too few finite samples": 1}
    assert "4 of 7 curves fitted" in r.message
    text = r.report()
    assert "too few finite samples" in text and "(3,)" in text
    # Negative counts spoil only their own curve under Poisson noise.
    C = decays((3,), counts=True)
    C[1, 5] = -1.0
    rp = fit_exponentials_batch(T, C, n_components=2, noise="poisson")
    assert rp.success.tolist() == [True, False, True]
    assert BatchFit.REASONS[rp.status[1]].startswith("invalid")


def test_curve_remarks_are_flagged_and_counted_as_their_single_fits_warn() -> None:
    # Two decays fitted with two terms fit cleanly; a straight line leaves a degenerate fit
    # with a rate at its bound and no covariance, two equal decay times do not converge, a
    # decay on a background puts the second rate at its bound.
    Y = decays((6,), seed=2)
    Y[1] = 1.0 - 0.05 * T
    Y[3] = 0.5 * np.exp(-T / 1.0) + 0.5 * np.exp(-T / 1.0001)
    Y[4] = np.exp(-T / 2.0) + 0.3
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = fit_exponentials_batch(T, Y, n_components=2)
    assert r.flags.dtype == np.uint16 and r.flags.shape == (6,)
    counts: Counter[str] = Counter()
    for c in range(Y.shape[0]):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            single = fit_exponentials(T, Y[c], n_components=2)
        remarks = tuple(w for w in single.warnings if w.code in FLAG_CODES)
        assert flag_warnings(int(r.flags[c])) == remarks, c
        counts.update({w.code for w in single.warnings})
    assert r.flags[[0, 2, 5]].tolist() == [0, 0, 0]
    assert [w.code for w in flag_warnings(int(r.flags[1]))] == [
        "rate-at-bound", "covariance-undefined", "degenerate-fit"]
    assert [w.code for w in flag_warnings(int(r.flags[3]))] == ["not-converged"]
    assert r.status[3] == 1 and r.flags[4] != 0
    got = {w.code: int(w.text.split(" of ")[0]) for w in r.warnings}
    assert got == dict(counts)
    assert all(w.text.startswith(f"{got[w.code]} of 6 curves: ") for w in r.warnings)
    # Emitted once per code, and kept through a pickle.
    emitted = [w.message.code for w in caught if isinstance(w.message, sorvane.SorvaneWarning)]
    assert sorted(emitted) == sorted(got)
    back = pickle.loads(pickle.dumps(r))
    assert back == r and back.warnings == r.warnings
    np.testing.assert_array_equal(back.flags, r.flags)


def test_global_fit_recovers_shared_decay_times_on_an_image() -> None:
    # A 12 × 12 image whose fraction of the slow decay grows across it.
    rng = np.random.default_rng(5)
    frac = np.linspace(0.1, 0.9, 12)[None, :, None] * np.ones((12, 1, 1))
    total = rng.uniform(50.0, 100.0, (12, 12, 1))
    t = np.linspace(0.0, 12.0, 64)
    mu = total * ((1 - frac) * np.exp(-t / 0.8) + frac * np.exp(-t / 4.0)) + 2.0
    Y = rng.poisson(mu).astype(np.float64)
    r = fit_exponentials_batch(t, Y, n_components=2, noise="poisson", offset=True,
                               shared_rates=True)
    assert r.global_fit is not None and r.global_fit["converged"]
    assert r.shared_decay_times is not None and r.shared_decay_times_stderr is not None
    err = np.abs(r.shared_decay_times - [0.8, 4.0])
    assert np.all(err < 4 * r.shared_decay_times_stderr), (r.shared_decay_times, r.shared_decay_times_stderr)
    assert np.all(r.success)
    assert np.all(r.decay_times == r.shared_decay_times)
    slow = r.amplitudes[..., 1] / r.amplitudes.sum(axis=-1)
    np.testing.assert_allclose(slow.mean(axis=0), frac[0, :, 0], atol=0.05)
    np.testing.assert_allclose(np.median(r.offset), 2.0, rtol=0.2)
    assert abs(r.global_fit["redchi"] - 1.0) < 0.1
    # The number of shared decay times chosen on all curves together.
    auto = fit_exponentials_batch(t, Y, noise="poisson", offset=True, shared_rates=True,
                                  max_components=3)
    assert auto.shared_decay_times is not None and auto.shared_decay_times.size == 2


@pytest.mark.parametrize("call, error, words", [
    (lambda: fit_exponentials_batch(T, np.zeros((3, 5))), ValueError, ["t has 48", "Y has 5"]),
    (lambda: fit_exponentials_batch(T, decays((3,)), sigma=np.ones((2, 48))), ValueError,
     ["sigma of shape (2, 48)"]),
    (lambda: fit_exponentials_batch(T, decays((3,)), sigma=0.0), ValueError, ["sigma", "> 0"]),
    (lambda: fit_exponentials_batch(T, decays((3,)), sigma=1.0, noise="poisson"), ValueError,
     ["sigma", "poisson"]),
    (lambda: fit_exponentials_batch(T, decays((3,)), n_components="two"), ValueError,
     ["n_components"]),
    (lambda: fit_exponentials_batch(T, decays((3,)), n_components=0, offset=True,
                                    shared_rates=True), ValueError, ["shared_rates"]),
    (lambda: fit_exponentials_batch(T, decays((3,)), threads=0), ValueError, ["threads"]),
    (lambda: fit_exponentials_batch(np.ones(48), decays((3,))), ValueError, ["span"]),
    (lambda: fit_exponentials_batch(T, decays((3,)).astype(str)), TypeError, ["Y"]),
])
def test_errors_name_the_function_and_argument(call: Any, error: type, words: list[str]) -> None:
    with pytest.raises(error) as info:
        call()
    text = str(info.value)
    assert text.startswith("fit_exponentials_batch: ")
    for w in words:
        assert w in text


def test_progress_bar_counts_every_curve(capsys: pytest.CaptureFixture[str]) -> None:
    pytest.importorskip("tqdm")
    fit_exponentials_batch(T, decays((40,)), n_components=2, progress=True)
    err = capsys.readouterr().err
    assert "fit_exponentials_batch" in err and "40/40" in err


def test_ctrl_c_stops_a_batch_within_a_second() -> None:
    setup = """
import numpy as np, sorvane
t = np.linspace(0.05, 10.0, 256)
rng = np.random.default_rng(0)
Y = np.exp(-t / 0.5) + 0.5 * np.exp(-t / 3.0) + 0.01 * rng.standard_normal((200000, 256))
"""
    run = interrupt_during(setup, "sorvane.fit_exponentials_batch(t, Y)", delay=0.5)
    assert run.outcome == "INTERRUPTED", (run.outcome, run.lines, run.stderr[-2000:])
    assert run.latency < 1.0


def test_exports_pickle_and_plot(tmp_path: Any) -> None:
    pd = pytest.importorskip("pandas")
    xr = pytest.importorskip("xarray")
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    Y = decays((3, 4))
    Y[0, 1] = np.nan
    r = fit_exponentials_batch(T, Y, n_components=2)
    df = r.to_dataframe()
    assert isinstance(df, pd.DataFrame) and len(df) == 12
    row = df[(df.index_0 == 2) & (df.index_1 == 3)].iloc[0]
    assert row.decay_time_2 == r.decay_times[2, 3, 1] and row.reason == "ok"
    assert df.loc[(df.index_0 == 0) & (df.index_1 == 1), "reason"].item() == "no finite samples"
    ds = r.to_xarray(dims=("y", "x"), coords={"x": np.arange(4) * 0.5})
    assert isinstance(ds, xr.Dataset)
    assert ds.decay_times.dims == ("y", "x", "component")
    assert ds.component.values.tolist() == [1, 2]
    np.testing.assert_array_equal(ds.success.values, r.success)
    assert pickle.loads(pickle.dumps(r)) == r
    ax = r.plot()
    # The map names its mean and puts pixel [0, 0] at the top left.
    assert ax.get_title() == "amplitude-weighted mean decay time"
    image = ax.get_images()[0]
    assert image.origin == "upper"
    assert np.ma.is_masked(image.get_array()[0, 1])
    ax1 = fit_exponentials_batch(T, decays((20,))).plot()
    assert ax1.get_xlabel() == "decay time"


def test_command_line_writes_one_row_per_curve(tmp_path: Any, capsys: pytest.CaptureFixture[str]) -> None:
    Y = decays((3,))
    Y[1] = np.nan
    src = tmp_path / "curves.csv"
    lines = ["time,a,b,c"] + [f"{t!r},{y0!r},nan,{y2!r}"
                              for t, y0, y2 in zip(T.tolist(), Y[0].tolist(), Y[2].tolist())]
    src.write_text("\n".join(lines) + "\n")
    assert cli_main(["fit-batch", str(src), "--components", "2"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("curve,success,reason,n_components,amplitude_1,amplitude_2")
    assert [r.split(",")[:3] for r in out[1:]] == [["a", "True", "ok"],
                                                  ["b", "False", "no finite samples"],
                                                  ["c", "True", "ok"]]
    single = fit_exponentials(T, Y[2], n_components=2)
    header = out[0].split(",")
    assert float(out[3].split(",")[header.index("decay_time_2")]) == single.decay_times[1]
    dst = tmp_path / "params.npy"
    assert cli_main(["fit-batch", str(src), "--shared-rates", "--components", "2", "-o", str(dst)]) == 0
    table = np.load(dst, allow_pickle=False)
    assert table["curve"].tolist() == ["a", "b", "c"]
    assert table["success"].tolist() == [True, False, True]
    assert table["decay_time_1"][0] == table["decay_time_1"][2]
    assert "parameters written to" in capsys.readouterr().out
    assert cli_main(["fit-batch", str(tmp_path / "missing.csv")]) == 2
    assert "no such file" in capsys.readouterr().err


def test_package_exports_and_lazy_integrations() -> None:
    assert "fit_exponentials_batch" in sorvane.__all__ and "BatchFit" in sorvane.__all__
    import subprocess
    import sys

    code = ("import sys, sorvane; assert 'sorvane.xarray' not in sys.modules; "
            "assert 'xarray' not in sys.modules and 'dask' not in sys.modules; "
            "sorvane.xarray; assert 'sorvane.xarray' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)
