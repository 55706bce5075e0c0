"""Import behaviour, module attributes and the conventions every binding follows."""

import glob
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _sorvane

ATTRIBUTE_ORDER = [
    "__doc__", "TransformConfig", "DecomposeConfig", "ExponentialComponent",
    "forward", "forward_batch", "forward_discrete", "inverse_weeks", "decompose",
    "decompose_deflate", "reconstruct", "reconstruct_laplace", "utils", "__version__",
]
UTILS_ORDER = [
    "to_log_plane", "suggest_log_range", "aic", "bic", "gen_step", "gen_damped_sine",
    "gen_exp_sum", "gen_diffusion", "add_noise", "estimate_noise",
]


def test_module_attributes():
    assert _sorvane.__version__ == "0.1.0"
    assert _sorvane.__doc__ == (
        "Sorvane C++ core — stable Laplace transforms via logarithmic-plane analysis")
    utils = _sorvane.utils
    assert utils.__doc__ == "Signal-processing utilities."
    assert sys.modules["_sorvane.utils"] is utils
    assert utils.__file__ == _sorvane.__file__


def test_registration_order():
    names = [n for n in vars(_sorvane) if n in ATTRIBUTE_ORDER]
    assert names == ATTRIBUTE_ORDER
    utils_names = [n for n in vars(_sorvane.utils) if n in UTILS_ORDER]
    assert utils_names == UTILS_ORDER


def test_reimport_gives_identical_module():
    saved = sys.modules.pop("_sorvane")
    try:
        again = importlib.import_module("_sorvane")
        assert again is saved
    finally:
        sys.modules["_sorvane"] = saved


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    iid = interpreters.create()
    try:
        failure = interpreters.exec(iid, "import _sorvane")
    finally:
        interpreters.destroy(iid)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert "does not support loading in subinterpreters" in failure.msg


def run_python(code, python=sys.executable):
    return subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, env={**os.environ})


def test_numpy_is_imported_only_on_first_array_conversion():
    out = run_python("""
        import sys, _sorvane
        print('numpy' in sys.modules)
        _sorvane.utils.add_noise([1.0, 2.0], 0.0, 0)
        print('numpy' in sys.modules)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "True"]


def test_without_numpy_only_array_calls_fail():
    out = run_python("""
        import sys
        sys.modules['numpy'] = None
        import _sorvane
        print(abs(_sorvane.forward(lambda t: 1.0, 1.0) - 1.0) < 1e-9)
        for _ in range(2):
            try:
                _sorvane.utils.add_noise([1.0], 0.0, 0)
            except ImportError as e:
                print(type(e).__name__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "ModuleNotFoundError", "ModuleNotFoundError"]


def find_python312():
    candidates = [shutil.which("python3.12") or ""]
    roots = [os.environ.get("PYENV_ROOT", ""), os.path.expanduser("~/.pyenv")]
    for root in roots:
        if root:
            candidates += sorted(glob.glob(os.path.join(root, "versions", "3.12.*", "bin", "python3.12")))
    for c in candidates:
        if c and os.access(c, os.X_OK):
            probe = subprocess.run([c, "-c", "import sys; print(sys.version_info[:2] == (3, 12))"],
                                   capture_output=True, text=True)
            if probe.stdout.strip() == "True":
                return c
    return None


def test_version_gate_refuses_other_interpreter(tmp_path):
    py312 = find_python312()
    if py312 is None:
        pytest.skip("no Python 3.12 interpreter available")
    shutil.copy(_sorvane.__file__, tmp_path / "_sorvane.so")
    out = run_python(f"""
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import _sorvane
        except ImportError as e:
            print(str(e))
            print(sys.version)
        else:
            print("imported")
    """, python=py312)
    message, version = out.stdout.split("\n", 1)
    version = version.rstrip("\n")
    assert message == ("Python version mismatch: module was compiled for Python 3.13, but the "
                       f"interpreter version is incompatible: {version}.")


def test_keyword_arguments_everywhere():
    result = _sorvane.utils.gen_step(t=[0, 2], amplitude=3.0)
    assert isinstance(result, np.ndarray)
    assert result.tolist() == [0.0, 3.0]
    value = _sorvane.forward(f=lambda t: 1.0, s=1.0, cfg=_sorvane.TransformConfig())
    assert abs(value - 1.0) < 1e-9


@pytest.mark.parametrize("value, accepted", [
    (2, True), (np.int64(2), True), (np.int32(2), True), (2.0, False), (2**31, False), ("2", False),
])
def test_int_parameters(value, accepted):
    t = np.geomspace(0.01, 10, 50)
    f = np.exp(-t)
    if accepted:
        assert isinstance(_sorvane.decompose_deflate(t, f, max_components=value), list)
    else:
        with pytest.raises(TypeError):
            _sorvane.decompose_deflate(t, f, max_components=value)


def test_cfg_none_is_refused_before_f_is_called(counting):
    f = counting(lambda t: 1.0)
    with pytest.raises(TypeError):
        _sorvane.forward(f, 1.0, None)
    with pytest.raises(TypeError):
        _sorvane.forward(f, 1.0, _sorvane.DecomposeConfig())
    assert f.args == []


@pytest.mark.parametrize("make", [
    lambda a: a,                           # C order
    lambda a: np.asfortranarray(a),        # column-major memory, same elements
    lambda a: a.astype(np.int32),          # another numeric dtype
    lambda a: a.tolist(),                  # nested lists
], ids=["c-order", "fortran", "int32", "nested-list"])
def test_arrays_are_taken_in_row_major_order(make):
    a = np.arange(6.0).reshape(2, 3)
    got = _sorvane.utils.add_noise(make(a), 0.0, 0)
    assert got.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


def test_reversed_view_is_taken_in_its_own_order():
    a = np.arange(5.0)[::-1]
    assert _sorvane.utils.add_noise(a, 0.0, 0).tolist() == [4.0, 3.0, 2.0, 1.0, 0.0]
    assert _sorvane.utils.add_noise(3.5, 0.0, 0).tolist() == [3.5]


def test_uncovertible_array_is_a_type_error():
    with pytest.raises(TypeError):
        _sorvane.utils.add_noise("abc", 0.0, 0)


def test_exception_translation():
    with pytest.raises(ValueError) as err:
        _sorvane.forward(lambda t: 1.0, -1 + 0j)
    assert str(err.value) == "sorvane::forward requires Re(s) >= 0 for convergence"

    class Custom(Exception):
        pass

    def raising(t):
        raise Custom("from the callback")

    with pytest.raises(Custom, match="^from the callback$"):
        _sorvane.forward(raising, 1.0)
