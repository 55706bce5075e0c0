"""Lifetime images end to end: binning, masking, the IRF, fits of files, maps and the command."""

from __future__ import annotations

import json
import pickle
import re

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
ptufile = pytest.importorskip("ptufile")
tifffile = pytest.importorskip("tifffile")

import sorvane  # noqa: E402
import sorvane.flim  # noqa: E402
import sorvane.io  # noqa: E402
from sorvane.cli import main  # noqa: E402

from _flim_data import PERIOD, TAUS, binned_fraction, simulate  # noqa: E402


@pytest.fixture(scope="module")
def image():
    return simulate()


@pytest.fixture(scope="module")
def files(tmp_path_factory, image):
    """The image as a PTU file and a TIFF stack, and its IRF as CSV."""
    root = tmp_path_factory.mktemp("flim")
    ptufile.imwrite(root / "image.ptu", image.counts, PERIOD * 1e-9, image.width * 1e-9)
    tifffile.imwrite(root / "image.tif", image.counts,
                     metadata={"axes": "YXH", "bin_width": image.width, "period": PERIOD})
    np.savetxt(root / "irf.csv", np.column_stack([image.t, image.irf]), delimiter=",",
               header="t_ns,counts", comments="", fmt=["%.6f", "%d"])
    return root


# -- binning and masking ---------------------------------------------------------------------

def _counts(shape=(7, 9, 12), seed=0):
    rng = np.random.default_rng(seed)
    da = xr.DataArray(rng.poisson(4.0, shape).astype(np.uint16), dims=("y", "x", "time"),
                      coords={"y": np.arange(shape[0]) * 0.5, "x": np.arange(shape[1]) * 0.5,
                              "time": (np.arange(shape[2]) + 0.5) * 0.1},
                      attrs={"period": 12.5, "bin_width": 0.1})
    return da


@pytest.mark.parametrize("k", [2, 3])
def test_sum_binning_adds_whole_blocks(k):
    da = _counts()
    out = sorvane.flim.bin(da, k)
    ny, nx = 7 // k, 9 // k
    assert out.shape == (ny, nx, 12)
    expect = da.values[:ny * k, :nx * k].astype(np.int64).reshape(ny, k, nx, k, 12).sum(axis=(1, 3))
    np.testing.assert_array_equal(out.values, expect)
    np.testing.assert_allclose(out["y"].values, 0.5 * (np.arange(ny) * k + (k - 1) / 2))
    np.testing.assert_array_equal(out["time"].values, da["time"].values)
    assert out.attrs["period"] == 12.5 and out.attrs["binning"] == k
    np.testing.assert_array_equal(sorvane.flim.bin(da.values, k), expect)


def test_gaussian_binning_gives_counts_statistics():
    # Poisson counts pooled with Gaussian weights: the scaling makes each value's variance
    # its mean (what a Poisson fit assumes), edges included.
    rng = np.random.default_rng(5)
    lam = 3.0
    stack = rng.poisson(lam, (12, 10, 4000)).astype(np.float64)
    out = sorvane.flim.bin(stack, 3, kernel="gaussian")
    assert out.shape == stack.shape
    mean, var = out.mean(axis=-1), out.var(axis=-1)
    np.testing.assert_allclose(var / mean, 1.0, atol=0.08)
    assert mean[6, 5] > 15 * lam           # about 2.27·k² pixels' counts at the centre
    assert mean[0, 0] < mean[6, 5]         # fewer neighbours at a corner


def test_binning_keeps_dask_lazy():
    da_mod = pytest.importorskip("dask.array")
    da = _counts()
    lazy = da.chunk({"y": 3})
    for kernel in ("sum", "gaussian"):
        out = sorvane.flim.bin(lazy, 2, kernel=kernel)
        assert isinstance(out.data, da_mod.Array)
        np.testing.assert_allclose(out.values, sorvane.flim.bin(da, 2, kernel=kernel).values)


def test_mask_sets_dim_pixels_to_nan():
    da = _counts()
    photons = da.sum("time").values
    level = float(np.median(photons))
    masked, kept = sorvane.flim.mask(da, level, return_mask=True)
    np.testing.assert_array_equal(kept.values, photons >= level)
    assert np.isnan(masked.values[~kept.values]).all()
    np.testing.assert_array_equal(masked.values[kept.values], da.values[kept.values])
    assert masked.attrs["threshold"] == level and masked.attrs["period"] == 12.5


@pytest.mark.parametrize("call, message", [
    (lambda da: sorvane.flim.bin(da, 0), "k must be >= 1"),
    (lambda da: sorvane.flim.bin(da, 8), "larger than the image"),
    (lambda da: sorvane.flim.bin(da, 2, kernel="box"), "kernel must be"),
    (lambda da: sorvane.flim.bin(da.rename(y="row"), 2), "needs the dims y, x and time"),
    (lambda da: sorvane.flim.mask(da, -1.0), "threshold"),
    (lambda da: sorvane.flim.mask(da.values[0], 1.0), "needs y, x and time"),
], ids=["k-zero", "k-too-large", "kernel", "dims", "threshold", "2-d"])
def test_preparation_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call(_counts())


# -- the IRF ---------------------------------------------------------------------------------

def test_irf_from_each_kind_of_file(tmp_path, image):
    irf_ps = np.column_stack([image.t * 1e3, image.irf])
    np.savetxt(tmp_path / "ps.csv", irf_ps, delimiter=",", header="time_ps,counts", comments="")
    np.savetxt(tmp_path / "one.txt", image.irf)
    np.save(tmp_path / "two.npy", np.column_stack([image.t, image.irf]))
    # An IRF recorded as an image (of a scatterer): its pixels are summed. Its empty trailing
    # bins are no part of the file's histogram unless asked for.
    scaled = (image.irf // 16).astype(np.uint16)
    stack = np.broadcast_to(scaled, (2, 3, image.irf.size)).copy()
    ptufile.imwrite(tmp_path / "irf.ptu", stack, PERIOD * 1e-9, image.width * 1e-9)
    for name, values, timed in [("ps.csv", image.irf, True), ("one.txt", image.irf, False),
                                ("two.npy", image.irf, True), ("irf.ptu", 6 * scaled, True)]:
        irf = sorvane.flim.read_irf(tmp_path / name, dtime_bins=image.irf.size)
        assert irf.dims == ("time",)
        np.testing.assert_allclose(irf.values, values, err_msg=name)
        assert ("time" in irf.coords) == timed
        if timed:
            np.testing.assert_allclose(irf["time"].values, image.t, rtol=1e-6, err_msg=name)


@pytest.mark.parametrize("name, content, message", [
    ("short.csv", "1\n2\n", "at least 3"),
    ("wide.csv", "1,2,3\n4,5,6\n7,8,9\n", "one column"),
    ("text.csv", "a,b\n1,x\n", "could not convert"),
    ("nan.csv", "1\nnan\n3\n4\n", "finite"),
], ids=["short", "three-columns", "not-a-number", "nan"])
def test_irf_errors(tmp_path, name, content, message):
    (tmp_path / name).write_text(content)
    with pytest.raises(ValueError, match=message):
        sorvane.flim.read_irf(tmp_path / name)


# -- fits of the files ----------------------------------------------------------------------

@pytest.mark.parametrize("name", ["image.ptu", "image.tif"])
def test_fits_of_the_files_find_the_truth(files, image, name):
    da = sorvane.io.read(files / name)
    irf = sorvane.flim.read_irf(files / "irf.csv")
    with pytest.warns(sorvane.SorvaneWarning):
        fit = sorvane.fit_exponentials_batch(da["time"], da.values.astype(np.float64),
                                             n_components=2, noise="poisson", offset=True,
                                             irf=irf.values, period=da.attrs["period"])
    assert fit.time_unit == "ns"
    # Each decay time within 3 standard errors of the truth in at least 90 % of the pixels
    # (a pixel without a fit counts as a miss).
    z = np.abs(fit.decay_times - np.array(TAUS)) / fit.decay_times_stderr
    hits = np.mean(np.nan_to_num(z, nan=np.inf) < 3.0, axis=(0, 1))
    assert np.all(hits >= 0.9), hits
    fraction = fit.amplitudes[..., 0] / fit.amplitudes.sum(axis=-1)
    # 2,000 photons a pixel pin the fractions down to about 0.05 (a swap of the components
    # would be off by 0.3 on average).
    assert np.nanmedian(np.abs(fraction - binned_fraction(image.amplitudes, 1))) < 0.1


# -- maps and the command -------------------------------------------------------------------

def test_command_writes_maps_and_overview(files, tmp_path, capsys):
    maps = tmp_path / "maps.nc"
    png = tmp_path / "overview.png"
    tif = tmp_path / "maps.tif"
    code = main(["flim", str(files / "image.ptu"), "--irf", str(files / "irf.csv"), "--bin", "2",
                 "--threshold", "100", "--components", "2", "--out", str(maps), "--png", str(png)])
    out = capsys.readouterr().out
    assert code == 0
    assert "8 x 8 pixels of 160 bins" in out and "median decay time (ns)" in out
    result = sorvane.load(maps)
    assert result.shape == (8, 8) and result.time_unit == "ns" and result.success.all()
    truth = binned_fraction(simulate().amplitudes, 2)
    fraction = result.amplitudes[..., 0] / result.amplitudes.sum(axis=-1)
    assert np.median(np.abs(fraction - truth)) < 0.05
    with xr.open_dataset(maps) as ds:
        assert ds["decay_times"].attrs["units"] == "ns" and ds["rates"].attrs["units"] == "1/ns"
    head = png.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(head[16:20], "big") > 800
    # The TIFF holds the same maps, one named float32 page each, the intensity last.
    assert main(["flim", str(files / "image.ptu"), "--irf", str(files / "irf.csv"), "--bin", "2",
                 "--out", str(tif)]) == 0
    with tifffile.TiffFile(tif) as tf:
        pages = {p.tags["PageName"].value: p for p in tf.pages}
        assert list(pages)[-1] == "intensity"
        assert json.loads(pages["decay_time_1"].description) == {"name": "decay_time_1",
                                                                  "units": "ns"}
        assert pages["status"].dtype == np.float32
        np.testing.assert_allclose(pages["mean_decay_time_intensity"].asarray(),
                                   result.mean_decay_time_intensity, rtol=1e-6)
        np.testing.assert_allclose(pages["fraction_1"].asarray(), fraction, rtol=1e-6)


def test_command_counts_masked_pixels(files, tmp_path, capsys):
    # A threshold between the pixels' photon counts leaves some out: they are not fitted, and
    # the report says how many and why.
    code = main(["flim", str(files / "image.ptu"), "--irf", str(files / "irf.csv"),
                 "--threshold", "2060", "--components", "2"])
    out = capsys.readouterr().out
    kept = int(out.split("; ")[1].split()[0])
    assert code == 0 and 0 < kept < 256
    assert f"{256 - kept} pixels below the threshold were not fitted" in out


@pytest.mark.parametrize("args, message", [
    (["--irf", "short.csv"], "--irf .*: 3 bins, but the image has 160"),
    (["--irf", "irf.csv", "--out", "maps.png"], "must end in .nc, .zarr or .tif"),
    (["--irf", "irf.csv", "--components", "two"], "expected 'auto' or an integer"),
    (["--irf", "gone.csv"], "no such file"),
], ids=["irf-length", "out-suffix", "components", "missing-irf"])
def test_command_errors(files, tmp_path, capsys, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "short.csv").write_text("1\n2\n3\n")
    (tmp_path / "irf.csv").write_bytes((files / "irf.csv").read_bytes())
    assert main(["flim", str(files / "image.ptu"), *args]) == 2
    assert re.search(message, capsys.readouterr().err)


# -- the time unit ---------------------------------------------------------------------------

def test_time_unit_reaches_labels_reports_and_old_states():
    t = np.linspace(0.0, 10.0, 40)
    Y = np.exp(-t / 2.0)[None, None, :] * np.ones((2, 3, 1)) + 0.01 * t
    fit = sorvane.fit_exponentials_batch(t, Y, n_components=1, offset=True, time_unit="ps")
    assert "time unit                 = ps" in fit.report()
    labels = [a.get_ylabel() for a in fit.plot().figure.axes]
    assert "decay time (ps)" in labels
    labels = [a.get_ylabel() for a in fit.plot(time_unit="µs").figure.axes]
    assert "decay time (µs)" in labels
    assert sorvane.from_dict(fit.to_dict(exact=True)).time_unit == "ps"
    assert sorvane.fit_exponentials_batch(t, Y, n_components=1).time_unit is None
    # States kept before the time unit read back without one.
    state = fit.__getstate__()
    state["version"] = 3
    del state["fields"]["time_unit"]
    old = sorvane.BatchFit.__new__(sorvane.BatchFit)
    old.__setstate__(state)
    assert old.time_unit is None and old == pickle.loads(pickle.dumps(old))
