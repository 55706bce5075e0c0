"""Matplotlib drawing shared by the results; matplotlib is imported only here."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from ._optional import require

if TYPE_CHECKING:
    from matplotlib.axes import Axes

Array = npt.NDArray[np.float64]


def pyplot() -> Any:
    require("matplotlib", "plot")
    import matplotlib.pyplot as plt

    return plt


def log_spaced(t: Array) -> bool:
    """True when the samples are closer to a geometric than to an even spacing."""
    t = np.asarray(t, dtype=np.float64)
    if t.size < 3 or np.any(t <= 0):
        return False
    lin = np.diff(t)
    lg = np.diff(np.log(t))
    if np.mean(lin) <= 0 or np.mean(lg) <= 0:
        return False
    return bool(np.std(lg) / np.mean(lg) < np.std(lin) / np.mean(lin))


def model_grid(t: Array, points: int = 400) -> Array:
    """A dense time grid over the samples, geometric when the samples are log-spaced."""
    lo, hi = float(np.min(t)), float(np.max(t))
    if log_spaced(t):
        return np.geomspace(lo, hi, points)
    return np.linspace(lo, hi, points)


def data_and_residual_axes(ax: Any, residuals: bool) -> tuple[Any, Any]:
    """The Axes for the data and, when asked and no ``ax`` is given, one for residuals."""
    plt = pyplot()
    if ax is not None:
        return ax, None
    if not residuals:
        _, ax = plt.subplots(figsize=(7, 4.5))
        return ax, None
    fig, (ax, rax) = plt.subplots(2, 1, sharex=True, figsize=(7, 6),
                                  gridspec_kw={"height_ratios": [3, 1]})
    fig.subplots_adjust(hspace=0.08)
    return ax, rax


def plot_decay_fit(t: Array, y: Array, model: Callable[[Array], Any],
                   parts: Sequence[tuple[str, Array]], *, ax: Any = None, residuals: bool = True,
                   title: str = "", log_y: bool = False, sigma: Array | None = None) -> Axes:
    """Samples as points, the model as a line, each part dashed; residuals below."""
    ax, rax = data_and_residual_axes(ax, residuals)
    order = np.argsort(t, kind="stable")
    ts, ys = t[order], y[order]
    ax.plot(ts, ys, ".", ms=3, color="0.45", label="data")
    grid = model_grid(ts)
    ax.plot(grid, np.asarray(model(grid)), "-", color="C3", lw=1.6, label="model")
    for name, values in parts:
        ax.plot(ts, np.asarray(values)[order], "--", lw=1.0, label=name)
    if log_spaced(ts):
        ax.set_xscale("log")
    if log_y:
        ax.set_yscale("log")
    ax.set_ylabel("signal")
    if title:
        ax.set_title(title)
    ax.legend(loc="best", fontsize="small")
    if rax is not None:
        res = ys - np.asarray(model(ts))
        if sigma is not None:
            res = res / np.asarray(sigma)[order]
            rax.set_ylabel("residual / σ")
        else:
            rax.set_ylabel("residual")
        rax.axhline(0.0, color="0.3", lw=0.8)
        rax.plot(ts, res, ".", ms=3, color="C0")
        rax.set_xlabel("t")
    else:
        ax.set_xlabel("t")
    return cast("Axes", ax)
