"""Every Python block of the README and the guides runs as written and prints what it shows.

A document's blocks run in order in one namespace, in a scratch folder. A block's printed
output is checked where the document shows it: a plain (or ``text``) fence right after the
block holds what the block prints, and a block of ``>>>`` lines is a session whose every
statement is followed by what it shows. Numbers are compared to the digits shown (within half
a unit of the last one), everything else exactly, whitespace aside.
"""

from __future__ import annotations

import contextlib
import doctest
import io
import math
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# Blocks that fail because of a fault in the library, not in the document: (document, a line
# of the block) -> the fault. They still run; the test reports them as expected failures and
# fails once they pass, so that the entry is removed with the fix.
KNOWN_FAILURES: dict[tuple[str, str], str] = {}

FENCE = re.compile(r"^(`{3,})\s*([\w-]*)\s*$")
NUMBER = re.compile(r"(?<![\w.])[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?(?![\d.])")


@dataclass
class Block:
    line: int             # of the opening fence, 1-based
    code: str
    shown: str | None     # the output the document shows after it, if any


def python_blocks(text: str) -> list[Block]:
    fences: list[tuple[int, int, str, str]] = []  # (first line, last line, language, body)
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, ticks, lang = i, m.group(1), m.group(2).lower()
        i += 1
        body = []
        while i < len(lines) and lines[i].rstrip() != ticks:
            body.append(lines[i])
            i += 1
        fences.append((start, i, lang, "\n".join(body) + "\n"))
        i += 1
    blocks = []
    for k, (start, end, lang, body) in enumerate(fences):
        if lang not in ("python", "pycon"):
            continue
        shown = None
        if k + 1 < len(fences):
            nxt_start, _, nxt_lang, nxt_body = fences[k + 1]
            between = lines[end + 1:nxt_start]
            if nxt_lang in ("", "text") and all(not s.strip() for s in between):
                shown = nxt_body
        blocks.append(Block(start + 1, body, shown))
    return blocks


def _unit(token: str) -> float:
    mantissa, _, exponent = token.lower().partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 10.0 ** (int(exponent or 0) - decimals)


def differences(shown: str, got: str) -> list[str]:
    """What differs between the output shown and the output printed."""
    def skeleton(s: str) -> str:
        return re.sub(r"\s+", "", NUMBER.sub("#", s))

    if skeleton(shown) != skeleton(got):
        return [f"text differs:\n--- shown\n{shown}\n--- printed\n{got}"]
    problems = []
    for want, have in zip(NUMBER.findall(shown), NUMBER.findall(got)):
        w, h = float(want), float(have)
        tol = 0.5 * _unit(want) * (1 + 1e-9)
        if not (math.isclose(w, h, rel_tol=0, abs_tol=tol) or (w == h)):
            problems.append(f"{have} printed, {want} shown")
    if problems:
        problems.append(f"--- printed\n{got}")
    return problems


def run_block(block: Block, namespace: dict[str, object], name: str) -> list[str]:
    """Runs one block and returns what differs from the output it shows."""
    filename = f"{name}:{block.line}"
    if block.code.lstrip().startswith(">>>"):
        problems = []
        for example in doctest.DocTestParser().get_examples(block.code):
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(example.source, filename, "single"), namespace)
            found = differences(example.want, out.getvalue())
            if found:
                problems.append(example.source.strip() + "\n" + "\n".join(found))
        return problems
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(block.code, filename, "exec"), namespace)
    return [] if block.shown is None else differences(block.shown, out.getvalue())


@pytest.mark.parametrize("document", DOCUMENTS, ids=[d.name for d in DOCUMENTS])
def test_document_blocks(document: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    blocks = python_blocks(document.read_text(encoding="utf-8"))
    if not blocks:
        pytest.skip(f"{document.name} has no Python blocks")
    monkeypatch.chdir(tmp_path)  # files the examples write land in the scratch folder
    monkeypatch.setenv("MPLBACKEND", "Agg")
    name = document.relative_to(ROOT).as_posix()
    namespace: dict[str, object] = {"__name__": "__main__"}
    failures, expected = [], []
    try:
        for block in blocks:
            known = [reason for (doc, line), reason in KNOWN_FAILURES.items()
                     if doc == name and line in block.code]
            try:
                problems = run_block(block, namespace, name)
            except Exception as exc:  # noqa: BLE001 - reported with the block's place
                problems = [f"raised {type(exc).__name__}: {exc}"]
            where = f"{name}, block at line {block.line}"
            if known and problems:
                expected.append(f"{where}: {known[0]}")
            elif known:
                failures.append(f"{where} now runs: remove it from KNOWN_FAILURES")
            elif problems:
                failures.append(f"{where}:\n" + "\n".join(problems))
    finally:
        if "matplotlib.pyplot" in sys.modules:
            import matplotlib.pyplot as plt
            plt.close("all")
    assert not failures, "\n\n".join(failures)
    if expected:
        pytest.xfail("; ".join(expected))


def test_output_comparison() -> None:
    # Digits beyond those shown may differ; a digit shown may not; text must match.
    assert differences("0.0410 ± 0.00093\n", "0.041019 ± 0.000934\n") == []
    assert differences("[0.4957 2.489]", "[0.49572213 2.48898]") == []
    assert differences("868", "869")
    assert differences("1.11803e+09", "1.118034e+09") == []
    assert differences("2.0e-3", "2.06e-3")
    assert differences("converged", "not converged")
    assert differences("a b", "a  b\n") == []
    assert differences("1 2", "1 2 3")


def test_blocks_and_sessions() -> None:
    # A plain fence right after a block is its output; a session checks each statement; other
    # fences are neither run nor compared.
    text = ("```python\nx = 2\nprint(x / 3)\n```\n\n```\n0.667\n```\n\n```bash\nls\n```\n\n"
            "```pycon\n>>> x + 1\n3\n>>> y = x\n>>> y * 2\n5\n```\n")
    blocks = python_blocks(text)
    assert [(b.line, b.shown) for b in blocks] == [(1, "0.667\n"), (14, None)]
    namespace: dict[str, object] = {}
    assert run_block(blocks[0], namespace, "t.md") == []
    (problem,) = run_block(blocks[1], namespace, "t.md")
    assert problem.startswith("y * 2\n4 printed, 5 shown")
