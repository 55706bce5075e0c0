"""The public signatures under ``mypy --strict``: a typed user script passes, one with the
mistakes the types exist to catch (a misspelt option, a peak table used as a list, a float
used as an array) fails on exactly those lines."""

from __future__ import annotations

import os
import textwrap
from pathlib import Path

import pytest

api = pytest.importorskip("mypy.api")

PYTHON = Path(__file__).resolve().parents[2] / "python"

GOOD = '''
import numpy as np
import numpy.typing as npt
import sorvane

t = np.linspace(0.0, 10.0, 50)
y = np.exp(-t / 2.0)
fit = sorvane.fit_exponentials(t, y, noise="poisson", criterion="aicc", n_components="auto",
                               irf_shift="fit")
late: float = fit.predict(3.0) + fit.candidates["bic"][0]
curve: npt.NDArray[np.float64] = fit.predict(t)
codes: list[str] = [w.code for w in fit.warnings]
spec = sorvane.decay_spectrum(t, y, regularization="lcurve", penalty="identity")
where: npt.NDArray[np.float64] = spec.peaks(prominence=0.2)["position"]
text: str = spec.report()
if isinstance(spec, sorvane.DecaySpectrum):
    alpha: float = spec.alpha
batch = sorvane.fit_exponentials_batch(t, np.stack([y, y]), noise="gaussian", irf_background=None)
taus: npt.NDArray[np.float64] = batch.decay_times[..., 0]
ok: int = int(batch.success.sum())
if batch.global_fit is not None:
    chi: float = batch.global_fit["chisqr"]
g, s = sorvane.phasor(t, y)
if isinstance(g, float):
    ratio: float = g / 2
parts = sorvane.decompose(t + 0.1, y, method="deflate", max_components=3)
back: float = sorvane.reconstruct(parts, 1.0)
'''

BAD = '''
import numpy as np
import sorvane

t = np.linspace(0.0, 10.0, 50)
y = np.exp(-t / 2.0)
sorvane.fit_exponentials(t, y, noise="poison")  # E
sorvane.fit_exponentials(t, y, criterion="bick")  # E
sorvane.fit_exponentials_batch(t, y, n_components="all")  # E
spec = sorvane.decay_spectrum(t, y, regularization="gvc")  # E
spec.peaks(prominence="high")  # E
first = spec.peaks()[0]  # E
sorvane.decompose(t, y, method="ridge")  # E
sorvane.fit_exponentials(t, y).predict(1.0).shape  # E
sorvane.fit_stretched(t, y, irf_shift="auto")  # E
'''


def test_public_types_accept_good_code_and_reject_mistakes(tmp_path: Path,
                                                           monkeypatch: pytest.MonkeyPatch) -> None:
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    # The contract module's stubs, under the module's own name for MYPYPATH.
    (stubs / "_sorvane").symlink_to(PYTHON / "stubs" / "_sorvane-stubs")
    monkeypatch.setenv("MYPYPATH", os.pathsep.join([str(PYTHON), str(stubs)]))
    good, bad = tmp_path / "good.py", tmp_path / "bad.py"
    good.write_text(textwrap.dedent(GOOD))
    bad.write_text(textwrap.dedent(BAD))
    cache = tmp_path.parent.parent / "sorvane-mypy-cache"  # shared by later runs
    out, err, _ = api.run(["--strict", "--no-error-summary", "--cache-dir", str(cache),
                           "--python-version", "3.13", str(good), str(bad)])
    assert not err
    errors = [line for line in out.splitlines() if ": error:" in line]
    where = [(Path(e.split(":")[0]).name, int(e.split(":")[1])) for e in errors]
    assert not [line for name, line in where if name == "good.py"], out
    flagged = {line for name, line in where if name == "bad.py"}
    expected = {i + 1 for i, line in enumerate(BAD.splitlines()) if line.endswith("# E")}
    assert flagged == expected, out
