"""sorvane.io.read: lifetime images from instrument files, the same counts whatever the format."""

from __future__ import annotations

import struct
from pathlib import Path

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
ptufile = pytest.importorskip("ptufile")
tifffile = pytest.importorskip("tifffile")

import sorvane.io  # noqa: E402

from _flim_data import PERIOD, simulate  # noqa: E402


@pytest.fixture(scope="module")
def image():
    return simulate(ny=6, nx=5, n=160, photons=500.0)


def _set_tag(path: Path, name: str, value: int) -> None:
    """Overwrites an integer tag of a PTU header in place (ident, index, type, 8-byte value)."""
    raw = bytearray(path.read_bytes())
    at = raw.index(name.encode() + b"\0")
    struct.pack_into("<q", raw, at + 40, value)
    path.write_bytes(bytes(raw))


def _ptu(path, im):
    ptufile.imwrite(path, im.counts, PERIOD * 1e-9, im.width * 1e-9)


def _tiff_axes(path, im):
    tifffile.imwrite(path, im.counts, metadata={"axes": "YXH", "bin_width": im.width * 1e3,
                                                "time_unit": "ps", "period": PERIOD * 1e3})


def _tiff_time_first(path, im):
    # A stack of one page per bin (time first, as many acquisition programs save them).
    tifffile.imwrite(path, np.moveaxis(im.counts, -1, 0))


def _npy(path, im):
    np.save(path, im.counts)


def _npz(path, im):
    np.savez(path, counts=im.counts, time=im.t, period=PERIOD)


def _netcdf(path, im):
    da = xr.DataArray(im.counts, dims=("y", "x", "time"),
                      coords={"time": ("time", im.t * 1e3, {"units": "ps"})},
                      attrs={"period": PERIOD})
    da.to_dataset(name="counts").to_netcdf(path)


def _zarr(path, im):
    pytest.importorskip("zarr")
    da = xr.DataArray(im.counts, dims=("Y", "X", "H"), coords={"H": im.t}, attrs={"period": PERIOD})
    da.to_dataset(name="counts").to_zarr(path, mode="w", consolidated=False)


# writer, file name, read() options; every case gives the counts, bins and period back.
FORMATS = [
    (_ptu, "image.ptu", {}),
    (_tiff_axes, "image.tif", {}),
    (_tiff_time_first, "stack.tif", {"time_axis": 0, "bin_width": None, "period": PERIOD}),
    (_npy, "image.npy", {"bin_width": None, "period": PERIOD}),
    (_npz, "image.npz", {}),
    (_netcdf, "image.nc", {}),
    (_zarr, "image.zarr", {}),
]


@pytest.mark.parametrize("chunks", [None, {"y": 4}], ids=["memory", "dask"])
@pytest.mark.parametrize("write, name, options", FORMATS, ids=[f[1] for f in FORMATS])
def test_every_format_reads_the_same_image(tmp_path, image, write, name, options, chunks):
    if chunks is not None:
        pytest.importorskip("dask.array")
    path = tmp_path / name
    write(path, image)
    opts = {k: (image.width if k == "bin_width" and v is None else v) for k, v in options.items()}
    da = sorvane.io.read(path, chunks=chunks, **opts)
    assert da.dims == ("y", "x", "time")
    assert (chunks is not None) == (da.chunks is not None)
    np.testing.assert_array_equal(da.values, image.counts)
    np.testing.assert_allclose(da["time"].values, image.t, rtol=1e-9)
    assert da["time"].attrs["units"] == "ns"
    assert da.attrs["bin_width"] == pytest.approx(image.width, rel=1e-9)
    assert da.attrs["period"] == pytest.approx(PERIOD, rel=1e-9)


def test_ptu_frames_and_channels(tmp_path):
    # Two frames and two detectors: frames are summed unless one is asked for; channels stay
    # apart unless one is picked.
    rng = np.random.default_rng(3)
    data = rng.poisson(3.0, (2, 4, 3, 2, 32)).astype(np.uint16)    # T, Y, X, C, H
    path = tmp_path / "frames.ptu"
    ptufile.imwrite(path, data, 12.5e-9, 0.1e-9)
    both = sorvane.io.read(path)
    assert both.dims == ("y", "x", "channel", "time")
    np.testing.assert_array_equal(both.values, data.sum(axis=0))
    one = sorvane.io.read(path, channel=1, frame=1)
    assert one.dims == ("y", "x", "time")
    np.testing.assert_array_equal(one.values, data[1, :, :, 1])
    assert sorvane.io.read(path, dtime_bins=20).sizes["time"] == 20
    with ptufile.PtuFile(path) as ptu:
        period_bins = ptu.number_bins_in_period
    assert sorvane.io.read(path, dtime_bins=0).sizes["time"] == period_bins > 32


def _t2(path):
    ptufile.imwrite(path, np.ones((4, 4, 16), np.uint16), 12.5e-9, 0.1e-9)
    _set_tag(path, "Measurement_Mode", 2)
    _set_tag(path, "TTResultFormat_TTTRRecType", 0x00010203)   # PicoHarp T2 records


ERRORS = [
    ("t2.ptu", _t2, {}, "T2 measurement"),
    ("junk.ptu", lambda p: p.write_bytes(b"not a ptu file at all" * 10), {}, "not a readable PTU"),
    ("flat.tif", lambda p: tifffile.imwrite(p, np.ones((8, 8), np.uint16)), {"bin_width": 0.1},
     "no time axis"),
    ("nowidth.tif", lambda p: tifffile.imwrite(p, np.ones((4, 4, 8), np.uint16),
                                                       photometric="minisblack"), {},
     "pass bin_width"),
    ("cube.tif", lambda p: tifffile.imwrite(p, np.ones((3, 4, 5, 8), np.uint16),
                                                    photometric="minisblack"),
     {"bin_width": 0.1}, "cannot tell y and x"),
    ("curve.npy", lambda p: np.save(p, np.ones(64)), {"bin_width": 0.1}, r"shape \(64,\)"),
    ("nowidth.npy", lambda p: np.save(p, np.ones((4, 4, 8))), {}, "bin width is unknown"),
    ("frames.ptu", lambda p: ptufile.imwrite(p, np.ones((4, 4, 16), np.uint16), 12.5e-9, 0.1e-9),
     {"frame": 3}, "frame=3"),
    ("chan.npy", lambda p: np.save(p, np.ones((4, 4, 2, 8))), {"channel": 2, "bin_width": 0.1},
     "channel=2"),
    ("notime.nc", lambda p: xr.DataArray(np.ones((4, 4)), dims=("y", "x")).to_dataset(
        name="counts").to_netcdf(p), {}, "no variable with a time dim"),
    ("image.txt", lambda p: p.write_text("1 2 3\n"), {}, "unknown format"),
]


@pytest.mark.parametrize("name, write, options, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_files_without_a_lifetime_image_are_refused(tmp_path, name, write, options, message):
    path = tmp_path / name
    write(path)
    with pytest.raises(ValueError, match=message) as err:
        sorvane.io.read(path, **options)
    assert str(err.value).startswith(f"sorvane.io.read: {path}")


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such file"):
        sorvane.io.read(tmp_path / "gone.ptu")


def test_point_measurement_gives_its_decay(tmp_path):
    # A T3 measurement without an image (a cuvette, an IRF of a scatterer): the histogram of
    # all its photons, by channel.
    rng = np.random.default_rng(2)
    data = rng.poisson(2.0, (3, 2, 40)).astype(np.uint16)
    path = tmp_path / "point.ptu"
    ptufile.imwrite(path, data, 12.5e-9, 0.1e-9)
    _set_tag(path, "Measurement_SubMode", 0)       # not an image scan
    da = sorvane.io.read(path)
    assert da.dims == ("time",)
    np.testing.assert_array_equal(da.values, data.sum(axis=(0, 1)))
    assert da.attrs["bin_width"] == 0.1 and da.attrs["period"] == 12.5
