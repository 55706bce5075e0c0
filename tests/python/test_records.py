"""The three record classes: defaults, conversions, refusals and representations."""

import math

import numpy as np
import pytest

import _sorvane as sv


def test_default_representations():
    assert repr(sv.TransformConfig()) == "<TransformConfig tol=0.000000 rel_tol=0.000000 max_levels=20>"
    assert repr(sv.DecomposeConfig()) == "<DecomposeConfig wavelet=mexh n_scales=64 n_log_points=512>"
    assert repr(sv.ExponentialComponent()) == (
        "<ExponentialComponent amplitude=0.000000 rate=0.000000 decay_time=0.000000 "
        "significance=0.000000>")


def test_defaults():
    t = sv.TransformConfig()
    assert (t.tol, t.rel_tol, t.max_levels, t.t_max) == (1e-10, 1e-8, 20, 1e6)
    d = sv.DecomposeConfig()
    assert (d.wavelet, d.n_scales, d.scale_min, d.scale_max, d.n_log_points, d.ridge_threshold,
            d.min_ridge_len, d.noise_sigma, d.snr_threshold, d.use_aic, d.disable_als) == (
        "mexh", 64, 0.5, 4.0, 512, 0.05, 4, -1.0, 3.0, True, False)
    c = sv.ExponentialComponent()
    fields = ["amplitude", "rate", "decay_time", "frequency", "phase", "significance", "log_time"]
    assert [getattr(c, name) for name in fields] == [0.0] * 7


def test_docstrings_and_property_order():
    assert sv.TransformConfig.__doc__ == "Configuration for adaptive Gauss-Kronrod quadrature."
    assert sv.DecomposeConfig.__doc__ == "Configuration for the exponential-component decomposition."
    assert sv.ExponentialComponent.__doc__ == (
        "A single exponential (or oscillatory-exponential) mode detected in a signal.")


@pytest.mark.parametrize("cls, fields", [
    (sv.TransformConfig, ["tol", "rel_tol", "max_levels", "t_max"]),
    (sv.DecomposeConfig, ["wavelet", "n_scales", "scale_min", "scale_max", "n_log_points",
                          "ridge_threshold", "min_ridge_len", "noise_sigma", "snr_threshold",
                          "use_aic", "disable_als"]),
    (sv.ExponentialComponent, ["amplitude", "rate", "decay_time", "frequency", "phase",
                               "significance", "log_time"]),
])
def test_properties_in_field_order_without_docstrings(cls, fields):
    props = {n: v for n, v in vars(cls).items() if isinstance(v, property)}
    assert list(props) == fields
    assert all(not p.__doc__ for p in props.values())
    assert all(p.fset is not None for p in props.values())


@pytest.mark.parametrize("cls, field, value, stored", [
    (sv.TransformConfig, "tol", 1, 1.0),
    (sv.TransformConfig, "tol", np.float32(0.5), 0.5),
    (sv.TransformConfig, "max_levels", True, 1),
    (sv.TransformConfig, "max_levels", np.int64(7), 7),
    (sv.TransformConfig, "max_levels", -2**31, -2**31),
    (sv.DecomposeConfig, "use_aic", None, False),
    (sv.DecomposeConfig, "use_aic", 2, True),
    (sv.DecomposeConfig, "disable_als", 0.0, False),
    (sv.DecomposeConfig, "disable_als", np.bool_(True), True),
    (sv.DecomposeConfig, "noise_sigma", -2.5, -2.5),
    (sv.DecomposeConfig, "wavelet", b"morl", "morl"),
    (sv.DecomposeConfig, "wavelet", bytearray(b"gaus"), "gaus"),
])
def test_assignment_conversions(cls, field, value, stored):
    obj = cls()
    setattr(obj, field, value)
    got = getattr(obj, field)
    assert got == stored and type(got) is type(stored)


@pytest.mark.parametrize("cls, field, value", [
    (sv.TransformConfig, "max_levels", 2.5),
    (sv.TransformConfig, "max_levels", 2**31),
    (sv.TransformConfig, "max_levels", "3"),
    (sv.TransformConfig, "tol", "abc"),
    (sv.TransformConfig, "tol", None),
    (sv.DecomposeConfig, "use_aic", "yes"),
    (sv.DecomposeConfig, "use_aic", []),
    (sv.DecomposeConfig, "wavelet", 3),
])
def test_refused_assignment_keeps_value(cls, field, value):
    obj = cls()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert getattr(obj, field) == before


@pytest.mark.parametrize("cls", [sv.TransformConfig, sv.DecomposeConfig, sv.ExponentialComponent])
def test_only_default_constructor_and_fixed_attributes(cls):
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(tol=1.0)
    with pytest.raises(AttributeError):
        cls().unknown = 1


def test_representation_of_assigned_values():
    t = sv.TransformConfig()
    t.tol = -1
    t.rel_tol = math.nan
    t.max_levels = -3
    t.t_max = 5.0  # not shown
    assert repr(t) == "<TransformConfig tol=-1.000000 rel_tol=nan max_levels=-3>"

    d = sv.DecomposeConfig()
    d.wavelet = "morl"
    assert repr(d) == "<DecomposeConfig wavelet=morl n_scales=64 n_log_points=512>"
    d.wavelet = ""
    d.n_scales = 0
    assert repr(d) == "<DecomposeConfig wavelet= n_scales=0 n_log_points=512>"

    c = sv.ExponentialComponent()
    c.amplitude, c.rate, c.decay_time, c.significance = 1.5, 0.25, 4, 1
    c.frequency, c.phase, c.log_time = 9.0, 9.0, 9.0
    assert repr(c) == ("<ExponentialComponent amplitude=1.500000 rate=0.250000 "
                       "decay_time=4.000000 significance=1.000000>")
    c.amplitude, c.rate = math.inf, -math.inf
    assert repr(c).startswith("<ExponentialComponent amplitude=inf rate=-inf ")


def test_invalid_utf8_wavelet_cannot_be_read_or_shown():
    d = sv.DecomposeConfig()
    d.wavelet = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        d.wavelet
    with pytest.raises(UnicodeDecodeError):
        repr(d)
