"""Impedance spectra beside the peers, on the same seeded spectra (three RC elements in series
with R_inf, 10 points a decade over 1e-2 … 1e6 Hz, Gaussian noise of --noise of |Z| on each
part):

- distributions of relaxation times: pyDRTtools' Tikhonov DRT (runs.simple_run, Gaussian RBF,
  combined real and imaginary data, GCV) against sorvane.relaxation_spectrum (its default α,
  the discrepancy principle): the peak times, the resistances under the peaks (sorvane's
  peaks(); pyDRTtools' γ integrated over ln τ between the minima about each peak) and the
  time per spectrum;
- the linear Kramers–Kronig test: impedance.py's validation.linKK (complex fit, its default
  c = 0.85 and c = 0.5) against sorvane.kramers_kronig: the number of elements, the rms
  residual (percent of |Z|) and the time;
- parametric fits: impedance.py's CustomCircuit("R0-p(R1,C1)-p(R2,C2)-p(R3,C3)") started at
  the truth times 1.3 against sorvane.fit_relaxation (no start, number of terms chosen): the
  largest relative error of the R_k and τ_k and the time.

    .venv/bin/python bench/bench_relaxation.py               # 5 spectra
    .venv/bin/python bench/bench_relaxation.py --spectra 20 --noise 0.005

How the peers are run: pyDRTtools' package __init__ imports its Qt GUI, and PyQt5 is not
installed, so empty PyQt5 modules are put in sys.modules before the import, and
matplotlib.backends.backend_qt5agg (which needs Qt; the GUI selects it at import) is replaced
by a copy of the Agg backend; only the GUI and layout modules touch them.

impedance.py's linKK evaluates a circuit string built from the repr of its numpy scalars,
which under numpy 2 reads "np.float64(…)" and fails with a NameError; the benchmark calls it
inside numpy.printoptions(legacy="1.25"), under which the reprs are plain numbers again.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import sys
import time
import types
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np

import sorvane

FREQ = np.logspace(-2, 6, 81)
TRUE_R = np.array([100.0, 250.0, 60.0])
TRUE_TAU = np.array([1e-5, 1e-3, 0.3])
R_INF = 20.0


def make_spectra(count: int, noise: float, seed: int) -> list[np.ndarray]:
    w = 2 * np.pi * FREQ
    z = R_INF + sum(r / (1 + 1j * w * t) for r, t in zip(TRUE_R, TRUE_TAU))
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        s = noise * np.abs(z)
        out.append(z + s * rng.standard_normal(z.size) + 1j * s * rng.standard_normal(z.size))
    return out


def timed(fn: Callable[[], Any]) -> tuple[Any, float]:
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def import_pydrttools() -> Any:
    """pyDRTtools.runs and .basics, with empty PyQt5 modules (and matplotlib's Qt backend)
    standing in for the GUI's."""
    import matplotlib
    from matplotlib.backends import backend_agg

    if "PyQt5" not in sys.modules:
        # Every name of a Qt submodule is an empty class, enough to define the GUI's classes.
        root = types.ModuleType("PyQt5")
        sys.modules["PyQt5"] = root
        for part in ("QtCore", "QtGui", "QtWidgets", "uic"):
            mod = types.ModuleType(f"PyQt5.{part}")
            mod.__getattr__ = lambda attr: type(attr, (), {})  # type: ignore[method-assign]
            sys.modules[mod.__name__] = mod
            setattr(root, part, mod)
    # The GUI selects the Qt5Agg backend at import: that backend is Agg here.
    qt = types.ModuleType("matplotlib.backends.backend_qt5agg")
    qt.__dict__.update({k: x for k, x in vars(backend_agg).items() if not k.startswith("__")})
    qt.FigureCanvasQTAgg = backend_agg.FigureCanvasAgg  # type: ignore[attr-defined]
    sys.modules[qt.__name__] = qt
    with contextlib.redirect_stdout(io.StringIO()):
        from pyDRTtools import runs
    matplotlib.use("Agg")
    return runs


def drt_peaks(tau: np.ndarray, gamma: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The three largest peaks of γ(τ) and the area under each, between the minima about it."""
    from scipy.signal import find_peaks

    order = np.argsort(tau)
    tau, gamma = tau[order], gamma[order]
    lt = np.log(tau)
    idx, _ = find_peaks(gamma, prominence=0.02 * gamma.max())
    idx = idx[np.argsort(gamma[idx])[::-1][:3]]
    idx.sort()
    edges = [0] + [int(a + np.argmin(gamma[a:b])) for a, b in zip(idx[:-1], idx[1:])] + [tau.size - 1]
    areas = np.array([np.trapezoid(gamma[edges[i]:edges[i + 1] + 1], lt[edges[i]:edges[i + 1] + 1])
                      for i in range(idx.size)])
    return tau[idx], areas


def run_pydrttools(runs: Any, z: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    entry = runs.EIS_object(FREQ, z.real, z.imag)
    with contextlib.redirect_stdout(io.StringIO()):
        runs.simple_run(entry, rbf_type="Gaussian", data_used="Combined Re-Im Data",
                        induct_used=0, der_used="1st order", cv_type="GCV", reg_param=1e-3,
                        shape_control="FWHM Coefficient", coeff=0.5)
    return drt_peaks(np.asarray(entry.out_tau_vec), np.asarray(entry.gamma))


def run_sorvane_drt(z: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    s = sorvane.relaxation_spectrum(FREQ, z)
    p = s.peaks()
    order = np.argsort(p["resistance"])[::-1][:3]
    order.sort()
    return p["tau"][order], p["resistance"][order]


def run_linkk(z: np.ndarray, c: float) -> tuple[int, float]:
    from impedance.validation import linKK

    with np.printoptions(legacy="1.25"), contextlib.redirect_stdout(io.StringIO()):
        m, mu, z_fit, res_re, res_im = linKK(FREQ, z, c=c, max_M=100, fit_type="complex")
    rms = float(np.sqrt(np.mean(np.concatenate([res_re, res_im]) ** 2))) * 100
    return int(m), rms


def run_kk(z: np.ndarray) -> tuple[int, float]:
    kk = sorvane.kramers_kronig(FREQ, z)
    return int(kk.elements), float(kk.rms)


def run_circuit(z: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    from impedance.models.circuits import CustomCircuit

    caps = TRUE_TAU / TRUE_R
    guess = [R_INF * 1.3] + [x * 1.3 for pair in zip(TRUE_R, caps) for x in pair]
    c = CustomCircuit("R0-p(R1,C1)-p(R2,C2)-p(R3,C3)", initial_guess=guess)
    c.fit(FREQ, z)
    p = c.parameters_
    r = np.array([p[1], p[3], p[5]])
    tau = np.array([p[1] * p[2], p[3] * p[4], p[5] * p[6]])
    order = np.argsort(tau)
    return r[order], tau[order]


def run_fit(z: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    f = sorvane.fit_relaxation(FREQ, z)
    assert isinstance(f, sorvane.RelaxationFit)
    if f.n_components != 3:
        return np.full(3, np.nan), np.full(3, np.nan)
    return f.strengths, f.tau


def rel_error(r: np.ndarray, tau: np.ndarray) -> float:
    if r.size != 3:
        return float("nan")
    return float(max(np.max(np.abs(r / TRUE_R - 1)), np.max(np.abs(tau / TRUE_TAU - 1))))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--spectra", type=int, default=5)
    ap.add_argument("--noise", type=float, default=0.002, help="fraction of |Z| (default 0.002)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    spectra = make_spectra(args.spectra, args.noise, args.seed)
    runs = import_pydrttools()
    rows: list[tuple[str, str, str, float]] = []
    warnings.simplefilter("ignore")

    def bench(task: str, name: str, fn: Callable[[np.ndarray], Any],
              show: Callable[[list[Any]], str]) -> None:
        fn(spectra[0])  # warm up (imports, caches)
        outs, secs = timed(lambda: [fn(z) for z in spectra])
        rows.append((task, name, show(outs), 1e3 * secs / len(spectra)))

    def peaks(outs: list[Any]) -> str:
        taus = np.array([o[0] for o in outs if len(o[0]) == 3])
        rs = np.array([o[1] for o in outs if len(o[1]) == 3])
        if taus.size == 0:
            return "no three peaks"
        return (f"tau {np.array2string(np.median(taus, axis=0), precision=3)}, "
                f"R {np.array2string(np.median(rs, axis=0), precision=1)} "
                f"({len(taus)}/{len(outs)} with 3 peaks)")

    bench("DRT", "pyDRTtools simple_run", lambda z: run_pydrttools(runs, z), peaks)
    bench("DRT", "sorvane relaxation_spectrum", run_sorvane_drt, peaks)
    kk_show = (lambda outs: f"elements {int(np.median([o[0] for o in outs]))}, "
               f"rms {np.median([o[1] for o in outs]):.3f} %")
    # linKK's own default c = 0.85 stops adding elements early (a few % rms even on exact
    # data here); c = 0.5 lets it reach the noise.
    bench("Lin-KK", "impedance.py linKK (c=0.85, its default)", lambda z: run_linkk(z, 0.85),
          kk_show)
    bench("Lin-KK", "impedance.py linKK (c=0.5)", lambda z: run_linkk(z, 0.5), kk_show)
    bench("Lin-KK", "sorvane kramers_kronig", run_kk, kk_show)
    fit_show = (lambda outs: "max rel. error of R, tau: "
                f"{np.nanmedian([rel_error(*o) for o in outs]):.4f} (median)")
    bench("fit", "impedance.py CustomCircuit (start 1.3 x truth)", run_circuit, fit_show)
    bench("fit", "sorvane fit_relaxation (no start)", run_fit, fit_show)

    print(f"{args.spectra} spectra of {FREQ.size} frequencies, noise {args.noise:g} of |Z|; "
          f"truth: R_inf {R_INF}, R {TRUE_R.tolist()}, tau {TRUE_TAU.tolist()}")
    print(f"{'task':8} {'method':48} {'ms/spectrum':>12}  result")
    for task, name, result, ms in rows:
        print(f"{task:8} {name:48} {ms:12.2f}  {result}")


if __name__ == "__main__":
    main()
