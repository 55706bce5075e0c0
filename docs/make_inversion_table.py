"""Measures the errors quoted in docs/guide-inversion.md and draws docs/figures/inversion_terms.png.

Prints the Markdown tables of the guide (Davies–Martin pairs at every method's default terms,
and error against the number of terms), then the figure's path.
Writes into the folder given as the one argument (the test suite passes a scratch folder, so
that it checks the script runs without touching the tree); without one it remakes the figure
under docs/figures.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
from scipy import special  # noqa: E402

import _sorvane  # noqa: E402
import sorvane  # noqa: E402

Fn = Callable[[Any], Any]
GAMMA = float(np.euler_gamma)
# Davies–Martin test pairs F(s) ↔ f(t).
PAIRS: list[tuple[str, str, Fn, Fn]] = [
    ("1/(s+1)", "e^(−t)", lambda s: 1 / (s + 1), lambda t: np.exp(-t)),
    ("1/s²", "t", lambda s: 1 / s**2, lambda t: t),
    ("1/√s", "1/√(πt)", lambda s: 1 / np.sqrt(s), lambda t: 1 / np.sqrt(np.pi * t)),
    ("1/(s+1)²", "t·e^(−t)", lambda s: 1 / (s + 1) ** 2, lambda t: t * np.exp(-t)),
    ("1/(s(s+1))", "1 − e^(−t)", lambda s: 1 / (s * (s + 1)), lambda t: 1 - np.exp(-t)),
    ("e^(−1/s)/s", "J₀(2√t)", lambda s: np.exp(-1 / s) / s, lambda t: special.j0(2 * np.sqrt(t))),
    ("−(γ + ln s)/s", "ln t", lambda s: -(GAMMA + np.log(s)) / s, np.log),
    ("1/(s²+1)", "sin t", lambda s: 1 / (s**2 + 1), np.sin),
    ("1/√(s²+1)", "J₀(t)", lambda s: 1 / np.sqrt(s**2 + 1), special.j0),
    ("e^(−s)/s", "step at t = 1", lambda s: np.exp(-s) / s, lambda t: (t > 1).astype(float)),
]
SMOOTH = PAIRS[:7]
OSCILLATING = PAIRS[7:9]
STEP = PAIRS[9]
METHODS = ("talbot", "dehoog", "euler", "stehfest")
T = np.linspace(0.5, 15.0, 300)
T_STEP = np.concatenate([[0.9, 1.1], np.linspace(0.5, 15.0, 3000)])
T_STEP = T_STEP[np.abs(T_STEP - 1.0) >= 0.1 - 1e-12]


def error(F: Fn, f: Fn, t: np.ndarray, method: str, terms: int | None = None) -> float:
    exact = f(t)
    got = sorvane.invert(F, t, method=method, terms=terms)
    return float(np.max(np.abs(got - exact) / np.maximum(1.0, np.abs(exact))))


def cell(e: float, digits: int = 1) -> str:
    # An error of 1 or more means the method gave nothing useful; its size says no more.
    return "≥ 1" if not e < 1 else f"{e:.{digits}e}"


def times_for(pair: tuple[str, str, Fn, Fn]) -> np.ndarray:
    return T_STEP if pair is STEP else T


def default_table() -> str:
    defaults = {m: sorvane._native.inverse_default_terms(m) for m in METHODS}
    head = "| F(s) | f(t) | " + " | ".join(f"{m} ({defaults[m]})" for m in METHODS)
    lines = [head + " | core `inverse_weeks` (18) |", "|---|---|" + "---:|" * (len(METHODS) + 1)]
    for pair in PAIRS:
        name, inverse, F, f = pair
        t = times_for(pair)
        cells = [cell(error(F, f, t, m)) for m in METHODS]
        core = np.array(_sorvane.inverse_weeks(F, t.tolist(), 0.0, 0.0, 18))
        exact = f(t)
        cells.append(cell(float(np.max(np.abs(core - exact) / np.maximum(1.0, np.abs(exact))))))
        lines.append(f"| {name} | {inverse} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def sweep(method: str, terms: list[int], pairs: list[tuple[str, str, Fn, Fn]]) -> list[float]:
    return [max(error(p[2], p[3], times_for(p), method, n) for p in pairs) for n in terms]


SWEEPS: dict[str, list[int]] = {
    "talbot": list(range(8, 41, 2)),
    "stehfest": list(range(2, 19, 2)),
    "dehoog": [11, 15, 19, 23, 27, 31, 35, 41, 51, 61, 81, 101, 151, 201],
    "euler": [11, 21, 31, 41, 61, 101, 201, 301, 401, 501, 601],
}


def terms_tables() -> tuple[str, dict[str, dict[str, list[float]]]]:
    data: dict[str, dict[str, list[float]]] = {}
    out = []
    for method, terms in SWEEPS.items():
        rows = {"smooth pairs": sweep(method, terms, SMOOTH)}
        if method in ("dehoog", "euler"):
            rows["sin t, J₀(t)"] = sweep(method, terms, OSCILLATING)
            rows["step"] = sweep(method, terms, [STEP])
        else:
            for pair in SMOOTH:
                rows[pair[1]] = sweep(method, terms, [pair])
        data[method] = rows
        out.append(f"**{method}**\n")
        out.append("| terms | " + " | ".join(str(n) for n in terms) + " |")
        out.append("|---|" + "---:|" * len(terms))
        for label, errs in rows.items():
            out.append(f"| {label} | " + " | ".join(cell(e, 0) for e in errs) + " |")
        out.append("")
    return "\n".join(out), data


def figure(data: dict[str, dict[str, list[float]]], out_dir: Path) -> Path:
    from matplotlib import pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(10, 4))
    for method in METHODS:
        ax1.loglog(SWEEPS[method], data[method]["smooth pairs"], "o-", ms=3, label=method)
    ax1.set(xlabel="terms (nodes per time point)", ylabel="largest error, smooth pairs",
            title="Smooth Davies–Martin pairs")
    for method in ("dehoog", "euler"):
        ax2.loglog(SWEEPS[method], data[method]["sin t, J₀(t)"], "o-", ms=3, label=f"{method}: sin t, J₀(t)")
        ax2.loglog(SWEEPS[method], data[method]["step"], "s--", ms=3, label=f"{method}: step")
    ax2.set(xlabel="terms (nodes per time point)", ylabel="largest error",
            title="Oscillations and a step (|t − 1| ≥ 0.1)")
    for ax in (ax1, ax2):
        ax.grid(True, which="major", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    out = out_dir / "inversion_terms.png"
    fig.savefig(out, dpi=90, metadata={"Software": None})
    plt.close(fig)
    return out


def main(out_dir: Path) -> Path:
    print(default_table())
    print()
    text, data = terms_tables()
    print(text)
    return figure(data, out_dir)


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "figures"
    target.mkdir(parents=True, exist_ok=True)
    print(main(target))
