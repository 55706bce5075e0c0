"""The global fit (shared_rates=True) of dask arrays, run by map-reduce over the chunks,
against the in-memory fit of the same curves."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import sorvane  # noqa: E402

T = np.linspace(0.05, 10.0, 64)
TAUS = {1: (1.3,), 2: (0.4, 2.5), 3: (0.3, 1.2, 5.0)}


def decays(taus: tuple[float, ...], lead: tuple[int, ...], *, offset: float = 0.0,
           seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    amps = rng.uniform(0.4, 1.2, lead + (len(taus),))
    y = np.einsum("...k,kn->...n", amps, np.exp(-T[None, :] / np.array(taus)[:, None]))
    return y + offset + 0.005 * rng.standard_normal(lead + (T.size,))


def with_gaps(y: np.ndarray) -> np.ndarray:
    """NaN samples in some curves, one curve without any, one constant."""
    y = y.copy()
    y[3, 10:20] = np.nan
    y[8, ::3] = np.nan
    y[11] = np.nan
    y[15] = 0.7
    return y


def all_gapped(y: np.ndarray) -> np.ndarray:
    """Every curve misses a sample: the starts come from the curve with the most."""
    y = y.copy()
    for c in range(y.shape[0]):
        y[c, c % T.size] = np.nan
    y[5, :4] = np.nan
    return y


def sigma_rows(shape: tuple[int, ...]) -> np.ndarray:
    return np.random.default_rng(7).uniform(0.004, 0.008, shape)


# (n_components, offset, curve shape, chunks of the curve axes, data change, σ)
CASES = {
    "K=1": (1, False, (30,), (30,), None, None),
    "K=2, offset, unequal chunks": (2, True, (41,), ((5, 17, 19),), None, None),
    "K=3": (3, False, (36,), (12,), None, None),
    "NaN samples": (2, False, (40,), ((9, 31),), with_gaps, None),
    "every curve misses a sample": (2, False, (24,), (10,), all_gapped, None),
    "sigma per sample": (2, False, (30,), (8,), None, "per sample"),
    "sigma per curve": (2, True, (30,), (8,), None, "per curve"),
    "lazy sigma per curve": (2, False, (30,), (11,), None, "lazy"),
    "K chosen": ("auto", False, (30,), (10,), None, None),
    "two curve axes, both chunked": (2, False, (6, 7), (4, 3), None, None),
}


def case_data(case: tuple[Any, ...]) -> tuple[np.ndarray, Any, Any, dict[str, Any]]:
    k, offset, shape, chunks, change, sigma_kind = case
    taus = TAUS[2 if k == "auto" else k]
    y = decays(taus, shape, offset=0.2 if offset else 0.0, seed=len(shape) + len(chunks))
    if change is not None:
        y = change(y)
    sigma: Any = None
    lazy_sigma: Any = None
    if sigma_kind == "per sample":
        sigma = lazy_sigma = 0.004 + 0.0001 * np.arange(T.size)
    elif sigma_kind is not None:
        sigma = sigma_rows(y.shape)
        lazy_sigma = da.from_array(sigma, chunks=(7,) * (len(shape) - 1) + (13,) + (T.size,)) \
            if sigma_kind == "lazy" else sigma
    Y = da.from_array(y, chunks=chunks + (T.size,))
    options = {"n_components": k, "offset": offset, "max_components": 3, "shared_rates": True}
    return y, Y, (sigma, lazy_sigma), options


def assert_close(got: Any, expected: Any, rtol: float) -> None:
    np.testing.assert_allclose(got, expected, rtol=rtol, atol=0, equal_nan=True)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_map_reduce_global_fit_equals_in_memory(case: Any) -> None:
    y, Y, (sigma, lazy_sigma), options = case_data(case)
    expected = sorvane.fit_exponentials_batch(T, y, sigma=sigma, **options)
    lazy = sorvane.fit_exponentials_batch(T, Y, sigma=lazy_sigma, **options)
    assert lazy.lazy and lazy.decay_times.chunks[:-1] == Y.chunks[:-1]
    got = lazy.compute(scheduler="synchronous")
    g, e = got.global_fit, expected.global_fit
    assert g is not None and e is not None and e["converged"]
    assert_close(got.shared_decay_times, expected.shared_decay_times, 1e-10)
    assert_close(g["decay_times_stderr"], e["decay_times_stderr"], 1e-7)
    assert_close(g["chisqr"], e["chisqr"], 1e-10)
    assert (g["dof"], g["message"], g["converged"]) == (e["dof"], e["message"], e["converged"])
    np.testing.assert_array_equal(got.status, expected.status)
    np.testing.assert_array_equal(got.success, expected.success)
    assert_close(got.amplitudes, expected.amplitudes, 1e-8)
    assert_close(got.amplitudes_stderr, expected.amplitudes_stderr, 1e-6)
    assert_close(got.offset, expected.offset, 1e-7)
    assert_close(got.chisqr, expected.chisqr, 1e-8)


def test_results_do_not_depend_on_the_scheduler_or_the_path() -> None:
    """The chunks' shares are combined in their order: every scheduler, and the fields
    computed on their own (the loop inside a task), give the same bits."""
    y, Y, _, options = case_data(CASES["K=2, offset, unequal chunks"])
    lazy = sorvane.fit_exponentials_batch(T, Y, **options)
    sync = lazy.compute(scheduler="synchronous")
    threads = lazy.compute(scheduler="threads", num_workers=3)
    assert threads == sync
    # Worker processes: the chosen fit travels to the chunks' reports pickled.
    assert lazy.compute(scheduler="processes", num_workers=2) == sync
    np.testing.assert_array_equal(lazy.shared_decay_times.compute(scheduler="threads"),
                                  sync.shared_decay_times)
    np.testing.assert_array_equal(lazy.amplitudes.compute(scheduler="synchronous"),
                                  sync.amplitudes)


def test_the_curves_stay_in_their_chunks(monkeypatch: pytest.MonkeyPatch) -> None:
    """No task sees more curves than a chunk holds, and the client only the starts' sample."""
    import sorvane.dask as sd

    seen: list[int] = []
    for name in ("_count_block", "_share_block", "_report_block"):
        real = getattr(sd, name)

        def spy(y: Any, *args: Any, _real: Any = real, **kwargs: Any) -> Any:
            seen.append(y.shape[0])
            return _real(y, *args, **kwargs)

        monkeypatch.setattr(sd, name, spy)
    y = decays(TAUS[2], (300,), seed=3)
    options = {"n_components": 2, "shared_rates": True}
    got = sorvane.fit_exponentials_batch(T, da.from_array(y, chunks=(50, T.size)),
                                         **options).compute(scheduler="synchronous")
    assert seen and max(seen) == 50
    expected = sorvane.fit_exponentials_batch(T, y, **options)
    assert_close(got.shared_decay_times, expected.shared_decay_times, 1e-10)

