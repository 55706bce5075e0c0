"""Batch fits of dask arrays and dask-backed xarray data on a distributed LocalCluster of two
worker processes, compared with the in-process results."""

from __future__ import annotations

import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")

import sorvane  # noqa: E402
import sorvane.xarray  # noqa: E402

T = np.linspace(0.05, 10.0, 48)


def image(seed: int = 3) -> np.ndarray:
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.3, 1.0, (2, 5, 6, 1))
    y = a[0] * np.exp(-T / 0.5) + a[1] * np.exp(-T / 3.0) + 0.01 * rng.standard_normal((5, 6, T.size))
    y[0, 0] = np.nan
    y[1, 2, :30] = np.nan
    return y


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


@pytest.mark.parametrize("sigma", [None, 0.01 + 0.001 * np.arange(T.size), "per curve"])
def test_dask_array_on_a_cluster_equals_in_process(client: Any, sigma: Any) -> None:
    Y = image()
    if isinstance(sigma, str):
        sigma = np.random.default_rng(1).uniform(0.01, 0.02, Y.shape)
    expected = sorvane.fit_exponentials_batch(T, Y, n_components=2, sigma=sigma)
    # The sample axis split in three: rechunked into one.
    lazy = sorvane.fit_exponentials_batch(T, da.from_array(Y, chunks=(2, 4, 16)),
                                          n_components=2, sigma=sigma)
    assert lazy.lazy and "compute()" in lazy.message
    assert isinstance(lazy.decay_times, da.Array)
    assert lazy.decay_times.chunks[:2] == ((2, 2, 1), (4, 2))
    got = lazy.compute()
    assert not got.lazy
    assert got == expected
    np.testing.assert_array_equal(lazy.success.compute(), expected.success)


def test_xarray_dask_backed_on_a_cluster_equals_in_memory(client: Any) -> None:
    Y = image()
    arr = xr.DataArray(np.moveaxis(Y, -1, 0), dims=("time", "y", "x"),
                       coords={"time": T, "x": np.arange(6) * 0.25})
    expected = sorvane.xarray.fit_exponentials(arr, n_components=2, offset=True)
    lazy = sorvane.xarray.fit_exponentials(arr.chunk({"y": 2, "time": 20}), n_components=2,
                                           offset=True)
    assert lazy.decay_times.chunks is not None
    assert lazy.decay_times.dims == ("y", "x", "component")
    xr.testing.assert_identical(lazy.compute(), expected)
    direct = sorvane.fit_exponentials_batch(T, Y, n_components=2, offset=True)
    np.testing.assert_array_equal(expected.decay_times.values, direct.decay_times)
    np.testing.assert_array_equal(expected.x.values, np.arange(6) * 0.25)


def counts(seed: int = 5) -> np.ndarray:
    """Photon counts: two decays on a background, Poisson noise."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(200.0, 800.0, (2, 4, 5, 1))
    return rng.poisson(a[0] * np.exp(-T / 0.7) + a[1] * np.exp(-T / 2.5) + 3.0).astype(float)


def per_curve_sigma(Y: np.ndarray) -> np.ndarray:
    return np.random.default_rng(1).uniform(0.01, 0.02, Y.shape)


GLOBAL_CASES = {
    "K=2": (image, {"n_components": 2}, None),
    "K auto, offset": (image, {"offset": True}, None),
    "sigma per curve": (image, {"n_components": 2}, "numpy"),
    "lazy sigma per curve": (image, {"n_components": 2}, "dask"),
    "Poisson counts": (counts, {"n_components": 2, "noise": "poisson", "offset": True}, None),
}


def assert_same_global_fit(got: Any, expected: Any, exact: bool) -> None:
    """Equal results; the fit over chunks combines its shares in another order than the
    in-memory fit, so its figures agree to rounding."""
    if exact:
        assert got == expected
        return
    np.testing.assert_allclose(got.shared_decay_times, expected.shared_decay_times, rtol=1e-10)
    np.testing.assert_allclose(got.amplitudes, expected.amplitudes, rtol=1e-8)
    np.testing.assert_array_equal(got.status, expected.status)


@pytest.mark.parametrize("case", GLOBAL_CASES.values(), ids=GLOBAL_CASES.keys())
def test_global_fit_of_a_dask_array_equals_in_memory(client: Any, case: Any) -> None:
    make, options, sigma_kind = case
    Y = make()
    sigma = per_curve_sigma(Y) if sigma_kind else None
    expected = sorvane.fit_exponentials_batch(T, Y, shared_rates=True, sigma=sigma, **options)
    lazy_sigma = da.from_array(sigma, chunks=(3, 2, 48)) if sigma_kind == "dask" else sigma
    Yd = da.from_array(Y, chunks=(2, 3, 16))
    lazy = sorvane.fit_exponentials_batch(T, Yd, shared_rates=True, sigma=lazy_sigma, **options)
    assert lazy.lazy and lazy.decay_times.chunks[:2] == Yd.chunks[:2]
    got = lazy.compute()
    # Poisson noise: one task fits the whole array, as in memory.
    assert_same_global_fit(got, expected, exact=options.get("noise") == "poisson")
    assert got.global_fit is not None and expected.global_fit is not None
    np.testing.assert_allclose(got.global_fit["rate_covariance"],
                               expected.global_fit["rate_covariance"], rtol=1e-7)
    np.testing.assert_array_equal(lazy.shared_decay_times.compute(), got.shared_decay_times)


@pytest.mark.parametrize("scheduler", ["synchronous", "threads", "cluster"])
@pytest.mark.parametrize("shared_rates", [False, True], ids=["per curve", "global"])
def test_results_do_not_depend_on_the_scheduler(client: Any, scheduler: str,
                                                shared_rates: bool) -> None:
    Y = image(seed=8)
    lazy = sorvane.fit_exponentials_batch(T, da.from_array(Y, chunks=(2, 4, 48)),
                                          n_components=2, shared_rates=shared_rates)
    kwargs = {} if scheduler == "cluster" else {"scheduler": scheduler}
    got = lazy.compute(**kwargs)
    expected = sorvane.fit_exponentials_batch(T, Y, n_components=2, shared_rates=shared_rates)
    assert_same_global_fit(got, expected, exact=not shared_rates)
    assert got == lazy.compute(scheduler="synchronous")


@pytest.mark.parametrize("scheduler", ["threads", "cluster"])
def test_large_chunks_are_fitted_in_pieces_and_keep_their_chunks(
        client: Any, monkeypatch: pytest.MonkeyPatch, scheduler: str) -> None:
    import sorvane.dask

    # Pieces of at most 4 curves: a row of 6 curves is too many, so rows in halves.
    monkeypatch.setattr(sorvane.dask, "TASK_VALUES", 4 * T.size)
    Y = image(seed=9)
    sigma = per_curve_sigma(Y)
    expected = sorvane.fit_exponentials_batch(T, Y, n_components=2, sigma=sigma)
    lazy = sorvane.fit_exponentials_batch(T, da.from_array(Y, chunks=(3, 6, 48)),
                                          n_components=2, sigma=sigma)
    assert lazy.decay_times.chunks == ((3, 2), (6,), (2,))
    fits = [k for k in lazy._packed.__dask_graph__()
            if isinstance(k, tuple) and str(k[0]).startswith("fit_block")]
    assert len(fits) == 10   # 5 rows of 2 pieces of 3 curves
    # On the cluster the pieces are spread over the workers from the client.
    assert lazy.compute(**({} if scheduler == "cluster" else {"scheduler": scheduler})) == expected


def test_many_small_chunks_warn_once_and_are_fitted_in_groups(
        monkeypatch: pytest.MonkeyPatch) -> None:
    import sorvane.dask

    # Pieces of at most 20 curves: rows of 8 single-curve chunks merged whole, two rows each.
    monkeypatch.setattr(sorvane.dask, "TASK_VALUES", 20 * T.size)
    rng = np.random.default_rng(4)
    y = np.exp(-T / rng.uniform(0.5, 2.0, (8, 8, 1)))
    Y = da.from_array(y, chunks=(1, 1, 48))
    with pytest.warns(sorvane.SorvaneWarning, match=r"64 chunks .* rechunk") as caught:
        lazy = sorvane.fit_exponentials_batch(T, Y, n_components=1)
    assert [w.message.code for w in caught] == ["small-chunks"]
    fits = [k for k in lazy._packed.__dask_graph__()
            if isinstance(k, tuple) and str(k[0]).startswith("fit_block")]
    assert len(fits) == 4
    assert lazy.decay_times.chunks == ((1,) * 8, (1,) * 8, (1,))
    assert lazy.compute(scheduler="threads") == sorvane.fit_exponentials_batch(
        T, y, n_components=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", sorvane.SorvaneWarning)
        sorvane.fit_exponentials_batch(T, Y.rechunk((1, 8, 48)), n_components=1)   # 8 chunks


def test_global_fit_in_one_task_beyond_the_size_limit_is_refused_before_computing() -> None:
    Y = da.zeros((1000, 1000, 48), chunks=(100, 100, 48))   # 384 MB; about 1.2 GB to fit
    previous = sorvane.set_limits(max_bytes=2**30)
    try:
        with pytest.raises(sorvane.SizeLimitError, match="global fit of a dask array"):
            sorvane.fit_exponentials_batch(T, Y, shared_rates=True, noise="poisson")
    finally:
        sorvane.set_limits(**previous)


@pytest.mark.parametrize("sigma, error", [
    (da.full((5, 6, 48), -0.01, chunks=(2, 6, 48)), "sigma"),
    (da.full((5, 7, 48), 0.01, chunks=(2, 7, 48)), "does not broadcast"),
], ids=["negative, seen when computed", "wrong shape, seen at once"])
@pytest.mark.parametrize("shared_rates", [False, True], ids=["per curve", "global"])
def test_lazy_sigma_is_checked(sigma: Any, error: str, shared_rates: bool) -> None:
    Y = da.from_array(image(), chunks=(2, 6, 48))
    with pytest.raises(ValueError, match=error):
        sorvane.fit_exponentials_batch(T, Y, n_components=2, sigma=sigma,
                                       shared_rates=shared_rates).compute(scheduler="threads")


def test_irf_on_a_dask_array_is_not_available() -> None:
    Y = da.from_array(image(), chunks=(2, 3, 48))
    with pytest.raises(NotImplementedError, match="irf and period"):
        sorvane.fit_exponentials_batch(T, Y, irf=np.exp(-T))


def test_xarray_global_fit_of_dask_backed_data(client: Any) -> None:
    Y = image()
    arr = xr.DataArray(Y, dims=("y", "x", "time"), coords={"time": T})
    expected = sorvane.xarray.fit_exponentials(arr, n_components=2, shared_rates=True)
    got = sorvane.xarray.fit_exponentials(arr.chunk({"y": 2}), n_components=2,
                                          shared_rates=True)
    # Fitted over the chunks: equal to rounding.
    xr.testing.assert_allclose(got, expected, rtol=1e-7)
    np.testing.assert_allclose(got.attrs["shared_decay_times"],
                               expected.attrs["shared_decay_times"], rtol=1e-10)
