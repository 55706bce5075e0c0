"""The documentation's figures are remade from the code by the scripts under docs/."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

DOCS = Path(__file__).resolve().parents[2] / "docs"
SCRIPTS = sorted(DOCS.glob("make_*.py"))


@pytest.mark.parametrize("script", SCRIPTS, ids=[s.stem for s in SCRIPTS])
def test_figure_scripts_run(script: Path, tmp_path: Path) -> None:
    # The figures go to a scratch folder: a test run never rewrites docs/figures.
    before = {p: p.stat().st_mtime_ns for p in (DOCS / "figures").iterdir()}
    env = {**os.environ, "MPLBACKEND": "Agg"}
    proc = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True,
                          text=True, env=env, timeout=300, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    made = [Path(line) for line in proc.stdout.split() if line.endswith(".png")]
    assert made, proc.stdout
    for path in made:
        assert path.parent == tmp_path
        assert path.read_bytes()[:4] == b"\x89PNG"
    assert {p: p.stat().st_mtime_ns for p in (DOCS / "figures").iterdir()} == before
