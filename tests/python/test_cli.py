"""The command line on small files: reports, JSON, standard input, plots, and user errors
that print one line and exit with status 2."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import sorvane
from sorvane.cli import main

T = np.geomspace(0.01, 50.0, 120)
Y = sorvane.signals.add_noise(sorvane.signals.exp_sum(T, [1.5, 1.0], [8.0, 0.3]), 1e-4, seed=1)


def _run(args: list[str], stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "sorvane", *args], input=stdin,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture()
def csv_file(tmp_path: Path) -> Path:
    path = tmp_path / "decay.csv"
    rows = "\n".join(f"{i},{t!r},{y!r}" for i, (t, y) in enumerate(zip(T.tolist(), Y.tolist())))
    path.write_text("index,time,signal\n" + rows + "\n")
    return path


def test_report_and_json_match_the_library(csv_file: Path, capsys: pytest.CaptureFixture[str]) -> None:
    expected = sorvane.decompose(T, Y, method="deflate")
    assert main(["decompose", str(csv_file), "--time-column", "time", "--value-column", "2",
                 "--method", "deflate"]) == 0
    assert capsys.readouterr().out == expected.report() + "\n"
    assert main(["decompose", str(csv_file), "--time-column", "1", "--value-column", "signal",
                 "--method", "deflate", "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == json.loads(json.dumps(expected.to_dict()))


@pytest.mark.parametrize("delimiter, sep", [("whitespace", "  "), ("tab", "\t"), ("sniff", "\t"), ("sniff", ";")])
def test_delimiters_and_standard_input(delimiter: str, sep: str) -> None:
    text = "# a comment line\n" + "\n".join(f"{t!r}{sep}{y!r}" for t, y in zip(T.tolist(), Y.tolist())) + "\n"
    proc = _run(["decompose", "-", "--delimiter", delimiter, "--json"], stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["decay_times"] == sorvane.decompose(T, Y).decay_times.tolist()


def test_plot_is_written(csv_file: Path, tmp_path: Path) -> None:
    out = tmp_path / "fig.png"
    proc = _run(["decompose", str(csv_file), "--time-column", "time", "--value-column", "signal",
                 "--plot", str(out)])
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"plot written to {out}" in proc.stdout


BAD_FILES = [
    ("missing.csv", None, "missing.csv: no such file"),
    ("bad.csv", "t,y\n0.1,1\n0.2,abc\n0.3,0.5\n0.4,0.4\n", "row 3, column y: 'abc' is not a number"),
    ("short.csv", "t,y\n0.1,1\n0.2,0.9\n", "2 rows; at least 4 are needed"),
    ("desc.csv", "0.4,1\n0.3,0.9\n0.2,0.8\n0.1,0.7\n", "times must be ascending (row 2)"),
    ("ragged.csv", "0.1,1\n0.2\n0.3,1\n0.4,1\n", "row 2 has 1 columns, expected 2"),
    ("one.csv", "0.1\n0.2\n0.3\n0.4\n", "need two numeric columns"),
    ("empty.csv", "", "no data rows"),
]


@pytest.mark.parametrize("name, content, message", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_user_errors_print_one_line_and_exit_2(tmp_path: Path, name: str, content: str | None,
                                               message: str) -> None:
    path = tmp_path / name
    if content is not None:
        path.write_text(content)
    proc = _run(["decompose", str(path)])
    assert proc.returncode == 2
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0] and "Traceback" not in proc.stderr
    assert lines[0].startswith("sorvane decompose: ")


def test_bad_column_names_the_columns(csv_file: Path) -> None:
    proc = _run(["decompose", str(csv_file), "--value-column", "nope"])
    assert proc.returncode == 2
    assert "no such column (columns: index, time, signal)" in proc.stderr


def test_help_documents_options_with_an_example() -> None:
    proc = _run(["decompose", "--help"])
    assert proc.returncode == 0
    for option in ("--method", "--time-column", "--value-column", "--delimiter", "--skip-rows",
                   "--json", "--plot", "example: sorvane decompose"):
        assert option in proc.stdout
    assert _run([]).returncode == 2


def test_console_script() -> None:
    # The entry point is declared by an installed distribution and by the test and developer
    # builds' metadata alike; the script itself exists only where the package was installed.
    from importlib.metadata import entry_points

    import sorvane.cli

    (entry,) = entry_points(group="console_scripts", name="sorvane")
    assert entry.load() is sorvane.cli.main
    exe = Path(sys.executable).with_name("sorvane")
    if exe.exists():
        proc = subprocess.run([str(exe), "--version"], capture_output=True, text=True, check=True)
        assert proc.stdout.strip() == f"sorvane {sorvane.__version__}"
