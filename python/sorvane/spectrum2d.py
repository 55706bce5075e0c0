"""Two-dimensional distributions: T1–T2, T2–T2 and D–T2 maps from data on two sets of sample
points, Y ≈ K1·F·K2ᵀ with F >= 0 on a logarithmic grid of τ1 × τ2.

Each kernel is compressed by its own truncated singular value decomposition and the
non-negative Tikhonov problem is solved in the compressed space (r1·r2 rows) by the
Butler–Reeds–Dawson dual iteration, so the Kronecker product of the full kernels is never
formed: a 50 × 4,000 data set onto a 100 × 100 grid takes a fraction of a second.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, ClassVar, Literal

import numpy as np
import numpy.typing as npt

from . import _format, _limits, _native
from . import _validate as v
from . import _warnings
from ._optional import require
from ._results import Result, component_table
from ._types import ArrayLike, Kernel2D

if TYPE_CHECKING:
    import xarray as xr
    from matplotlib.axes import Axes

__all__ = ["DecaySpectrum2D", "decay_spectrum_2d"]

Array = npt.NDArray[np.float64]

_EMPTY = np.zeros(0, dtype=np.float64)
_KERNELS = ("exponential", "inversion_recovery", "saturation_recovery", "diffusion")
_DEFAULT_TAUS = 100
_KERNEL_TEXT = {"exponential": "decay e^(-t/tau)",
                "inversion_recovery": "inversion recovery 1 - 2e^(-t/tau), free baseline",
                "saturation_recovery": "saturation recovery 1 - e^(-t/tau), free baseline",
                "diffusion": "diffusion e^(-b D), grid of D"}


def _axis_label(kernel: str, axis: int) -> str:
    if kernel == "diffusion":
        return f"diffusion coefficient D{axis}"
    return f"τ{axis} ({kernel.replace('_', ' ')})"


def _dim_name(kernel: str, axis: int) -> str:
    return f"D{axis}" if kernel == "diffusion" else f"tau{axis}"


def _peaks_2d(amp: Array, tau1: Array, tau2: Array, prominence: float,
              min_volume: float) -> dict[str, Array]:
    """Basins of the map's local maxima (8-neighbours, steepest ascent), merged where the
    saddle between two stays above (1 − prominence) times the lower of their maxima."""
    m1, m2 = amp.shape
    total = float(amp.sum())
    out: dict[str, Array] = {"position": np.zeros((0, 2)), "volume": _EMPTY, "fraction": _EMPTY,
                             "std_log_tau": np.zeros((0, 2))}
    if not total > 0:
        return out
    flat = amp.reshape(-1)
    positive = flat > 1e-12 * float(flat.max())
    # A strict order (value, then index) so that plateaus lead somewhere without cycles.
    rank = np.empty(flat.size, dtype=np.int64)
    rank[np.lexsort((np.arange(flat.size), flat))] = np.arange(flat.size)
    rk = rank.reshape(m1, m2)
    padded = np.full((m1 + 2, m2 + 2), -1, dtype=np.int64)
    padded[1:-1, 1:-1] = rk
    offsets = [(di, dj) for di in (-1, 0, 1) for dj in (-1, 0, 1)]
    stack = np.stack([padded[1 + di:1 + di + m1, 1 + dj:1 + dj + m2] for di, dj in offsets])
    best = np.argmax(stack, axis=0)
    ii, jj = np.indices((m1, m2))
    di = np.array([o[0] for o in offsets])[best]
    dj = np.array([o[1] for o in offsets])[best]
    parent = ((ii + di) * m2 + (jj + dj)).reshape(-1)
    parent[~positive] = -1
    while True:
        nxt = np.where(parent >= 0, parent[np.maximum(parent, 0)], -1)
        if np.array_equal(nxt, parent):
            break
        parent = nxt
    label = parent  # the local maximum each positive cell climbs to
    roots = np.unique(label[label >= 0])
    group = {int(r): int(r) for r in roots}

    def find(x: int) -> int:
        while group[x] != x:
            group[x] = group[group[x]]
            x = group[x]
        return x

    height = {int(r): float(flat[r]) for r in roots}
    # Saddles: the highest min(a, b) over 8-adjacent cells of two different basins.
    lab = label.reshape(m1, m2)
    saddles: dict[tuple[int, int], float] = {}
    for di_, dj_ in ((0, 1), (1, 0), (1, 1), (1, -1)):
        a_sl = (slice(0, m1 - di_), slice(max(0, -dj_), m2 - max(0, dj_)))
        b_sl = (slice(di_, m1), slice(max(0, dj_), m2 - max(0, -dj_)))
        la, lb = lab[a_sl].reshape(-1), lab[b_sl].reshape(-1)
        level = np.minimum(amp[a_sl], amp[b_sl]).reshape(-1)
        cross = np.flatnonzero((la >= 0) & (lb >= 0) & (la != lb))
        for k in cross:
            key = (int(min(la[k], lb[k])), int(max(la[k], lb[k])))
            if level[k] > saddles.get(key, -np.inf):
                saddles[key] = float(level[k])
    for (a, b), saddle in sorted(saddles.items(), key=lambda kv: -kv[1]):
        ra, rb = find(a), find(b)
        if ra == rb:
            continue
        if saddle >= (1.0 - prominence) * min(height[ra], height[rb]):
            keep, gone = (ra, rb) if height[ra] >= height[rb] else (rb, ra)
            group[gone] = keep
    final = np.array([find(int(x)) if x >= 0 else -1 for x in label])
    l1 = np.log(tau1)[ii.reshape(-1)]
    l2 = np.log(tau2)[jj.reshape(-1)]
    rows = []
    for r in np.unique(final[final >= 0]):
        sel = final == r
        w = flat[sel]
        vol = float(w.sum())
        if not vol > min_volume * total:
            continue
        mu1 = float(np.dot(w, l1[sel]) / vol)
        mu2 = float(np.dot(w, l2[sel]) / vol)
        s1 = float(np.sqrt(max(np.dot(w, (l1[sel] - mu1) ** 2) / vol, 0.0)))
        s2 = float(np.sqrt(max(np.dot(w, (l2[sel] - mu2) ** 2) / vol, 0.0)))
        rows.append((vol, mu1, mu2, s1, s2))
    rows.sort(key=lambda x: -x[0])
    if not rows:
        return out
    table = np.array(rows, dtype=np.float64)
    return {"position": np.exp(table[:, 1:3]), "volume": table[:, 0],
            "fraction": table[:, 0] / total, "std_log_tau": table[:, 3:5]}


class DecaySpectrum2D(Result):
    """A two-dimensional distribution fitted to data on two sets of sample points.

    ``amplitudes[i, j]`` is the amplitude of K1(t1, τ1_i)·K2(t2, τ2_j); ``fit`` and
    ``residuals`` have the shape of the data. ``baseline`` is the free baseline of a recovery
    kernel (a constant along that axis, any shape along the other; zeros otherwise), part of
    ``fit``. ``sigma`` is the noise σ given, or the estimate from what the compression leaves
    out; ``chisqr`` is ‖fit − y‖²/σ² with a given σ, ‖fit − y‖² without. ``alphas`` and
    ``criterion`` hold the α search: the grid and its GCV (its L-curve curvature with
    ``regularization="lcurve"``, NaN where a point cannot be the corner), or with ``"brd"``
    the fixed-point iterates and ‖c‖. ``rank1``/``rank2`` are the singular values kept of
    each kernel. With the ``"diffusion"`` kernel on the first axis ``tau1`` holds diffusion
    coefficients D (not times), and likewise for the second.
    """

    _fields = ("tau1", "tau2", "amplitudes", "alpha", "regularization", "kernels", "alphas",
               "criterion", "fit", "baseline", "residuals", "chisqr", "sigma",
               "effective_params", "gcv", "rank1", "rank2", "t1", "t2", "y")
    _title: ClassVar[str] = "Two-dimensional spectrum"

    tau1: Array
    tau2: Array
    amplitudes: Array
    alpha: float
    regularization: str
    kernels: tuple[str, str]
    alphas: Array
    criterion: Array
    fit: Array
    baseline: Array
    residuals: Array
    chisqr: float
    sigma: float
    effective_params: float
    gcv: float
    rank1: int
    rank2: int
    t1: Array
    t2: Array
    y: Array

    @property
    def total_volume(self) -> float:
        return float(np.sum(self.amplitudes))

    @property
    def projection1(self) -> Array:
        """The map summed over the second axis: a distribution over tau1."""
        return np.asarray(self.amplitudes.sum(axis=1), dtype=np.float64)

    @property
    def projection2(self) -> Array:
        """The map summed over the first axis: a distribution over tau2."""
        return np.asarray(self.amplitudes.sum(axis=0), dtype=np.float64)

    def peaks(self, *, prominence: float = 0.1, min_volume: float = 0.01) -> dict[str, Array]:
        """The peaks of the map, largest volume first.

        Each cell climbs to a local maximum of the amplitudes (8 neighbours); two such basins
        merge when the highest saddle between them stays above (1 − ``prominence``) times
        the lower of their maxima, so ripples do not cut a peak. ``position`` (K × 2) holds
        exp of the amplitude-weighted mean of (ln τ1, ln τ2), ``volume`` the sum of the
        peak's amplitudes, ``fraction`` the volume over the map's total, ``std_log_tau``
        (K × 2) the weighted spread of ln τ on each axis. Peaks holding at most ``min_volume``
        of the total are left out.
        """
        func = "DecaySpectrum2D.peaks"
        prom = v.real_scalar(prominence, "prominence", func, lo=0.0, hi=1.0)
        small = v.real_scalar(min_volume, "min_volume", func, lo=0.0, hi=1.0, hi_open=True)
        return _peaks_2d(self.amplitudes, self.tau1, self.tau2, prom, small)

    def _repr_fields(self) -> list[str]:
        return [f"alpha={self.alpha:.4g}", f"grid={self.tau1.size}x{self.tau2.size}",
                f"n_peaks={self.peaks()['volume'].size}"]

    def _summary(self) -> list[tuple[str, str]]:
        k1, k2 = self.kernels
        return [
            ("success", str(self.success)),
            ("message", self.message),
            ("kernels", f"{_KERNEL_TEXT[k1]} x {_KERNEL_TEXT[k2]}"),
            ("regularization", f"{self.regularization} (identity penalty)"),
            ("alpha", _format.number(self.alpha)),
            ("samples", f"{self.t1.size} x {self.t2.size}"),
            ("grid", f"{self.tau1.size} x {self.tau2.size}"),
            ("kept singular values", f"{self.rank1} x {self.rank2}"),
            ("noise sigma", _format.number(self.sigma)),
            ("chi-square", _format.number(self.chisqr)),
            ("effective parameters", _format.number(self.effective_params, 4)),
            ("total volume", _format.number(self.total_volume)),
        ]

    def _tables(self) -> list[_format.Table]:
        p = self.peaks()
        n1, n2 = (_dim_name(k, i + 1) for i, k in enumerate(self.kernels))
        cols = [
            ("#", [str(i + 1) for i in range(p["volume"].size)]),
            (n1, [_format.number(x) for x in p["position"][:, 0]]),
            (n2, [_format.number(x) for x in p["position"][:, 1]]),
            ("volume", [_format.number(x) for x in p["volume"]]),
            ("fraction", [_format.number(x, 3) for x in p["fraction"]]),
        ]
        return [component_table("Peaks", cols)]

    def _frame(self) -> dict[str, Any]:
        n1, n2 = (_dim_name(k, i + 1) for i, k in enumerate(self.kernels))
        g1, g2 = np.meshgrid(self.tau1, self.tau2, indexing="ij")
        return {n1: g1.reshape(-1), n2: g2.reshape(-1), "amplitude": self.amplitudes.reshape(-1)}

    def to_xarray(self) -> xr.DataArray:
        """The map as an xarray DataArray over (tau1, tau2) (D1/D2 for a diffusion axis)."""
        xarray = require("xarray", "xarray")
        n1, n2 = (_dim_name(k, i + 1) for i, k in enumerate(self.kernels))
        return xarray.DataArray(  # type: ignore[no-any-return]
            self.amplitudes, dims=(n1, n2), coords={n1: self.tau1, n2: self.tau2},
            name="amplitude",
            attrs={"alpha": self.alpha, "regularization": self.regularization,
                   "kernel1": self.kernels[0], "kernel2": self.kernels[1],
                   "chisqr": self.chisqr, "sigma": self.sigma})

    def plot(self, ax: Axes | None = None, *, levels: int = 12) -> Axes:
        """Log–log contours of the map, τ2 across and τ1 up, peaks marked; without ``ax``
        the two projections are drawn on the margins. Returns the Axes of the map."""
        from .plotting import pyplot

        plt = pyplot()
        top = side = None
        if ax is None:
            fig = plt.figure(figsize=(7, 6.5))
            grid = fig.add_gridspec(2, 2, width_ratios=(4, 1), height_ratios=(1, 4),
                                    wspace=0.05, hspace=0.05)
            ax = fig.add_subplot(grid[1, 0])
            top = fig.add_subplot(grid[0, 0], sharex=ax)
            side = fig.add_subplot(grid[1, 1], sharey=ax)
        amp = self.amplitudes
        peak = float(amp.max()) if amp.size else 0.0
        if peak > 0:
            lv = np.linspace(peak / levels, peak, levels)
            ax.contour(self.tau2, self.tau1, amp, levels=lv, cmap="viridis", linewidths=1.0)
        for p1, p2 in self.peaks()["position"]:
            ax.plot(p2, p1, "+", color="C3", ms=9, mew=1.5)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(_axis_label(self.kernels[1], 2))
        ax.set_ylabel(_axis_label(self.kernels[0], 1))
        if self.kernels[0] != "diffusion" and self.kernels[1] != "diffusion":
            lo = max(self.tau1[0], self.tau2[0])
            hi = min(self.tau1[-1], self.tau2[-1])
            if lo < hi:
                ax.plot([lo, hi], [lo, hi], "--", color="0.6", lw=0.8)
        if top is not None and side is not None:
            top.plot(self.tau2, self.projection2, color="C0")
            top.set_title(f"two-dimensional distribution (α = {self.alpha:.3g}, "
                          f"{self.regularization})")
            top.tick_params(labelbottom=False)
            top.set_yticks([])
            side.plot(self.projection1, self.tau1, color="C0")
            side.tick_params(labelleft=False)
            side.set_xticks([])
        else:
            ax.set_title(f"two-dimensional distribution (α = {self.alpha:.3g})")
        return ax


def _default_grid(t: Array, kernel: str, func: str, name: str, n: int = _DEFAULT_TAUS) -> Array:
    pos = t[t > 0]
    if pos.size == 0 or np.ptp(t) <= 0:
        raise ValueError(f"{func}: {name} must hold positive, distinct values to set a default "
                         f"grid; pass tau{name[-1]}=")
    lo, hi = float(pos.min()), float(t.max())
    if kernel == "diffusion":
        # D from a tenth of 1/b_max to ten times 1/b_min: e^(−bD) from nearly flat to gone.
        return np.geomspace(0.1 / hi, 10.0 / lo, n)
    return np.asarray(_native.default_decay_times(t, n), dtype=np.float64)


def _axis(t: Any, name: str, func: str) -> Array:
    tv = v.as_real_array(t, name, func, ndim=1, min_size=2)
    v.check_times(tv, name, func, nonnegative=True, increasing=False)
    return tv


def decay_spectrum_2d(t1: ArrayLike, t2: ArrayLike, Y: ArrayLike, *,
                      kernels: tuple[Kernel2D, Kernel2D] = ("inversion_recovery", "exponential"),
                      tau1: ArrayLike | None = None, tau2: ArrayLike | None = None,
                      regularization: Literal["gcv", "lcurve", "brd"] | float = "gcv",
                      penalty: Literal["identity"] = "identity",
                      alphas: ArrayLike | None = None, sigma: float | None = None,
                      rank_tolerance: float = 1e-4, threads: int | None = None,
                      progress: bool = False) -> DecaySpectrum2D:
    """A regularised, non-negative two-dimensional distribution behind data on two axes.

    ``Y[i, j]`` is the datum at ``t1[i]``, ``t2[j]``; it is modelled as
    Σ_ab F_ab·K1(t1_i, τ1_a)·K2(t2_j, τ2_b) with F >= 0 found by
    min ‖K1·F·K2ᵀ − Y‖² + α²‖F‖². ``kernels`` names the two: ``"exponential"`` e^(−t/τ),
    ``"inversion_recovery"`` 1 − 2e^(−t/τ), ``"saturation_recovery"`` 1 − e^(−t/τ), and
    ``"diffusion"`` e^(−b·D) (sample points b-values, the grid diffusion coefficients D:
    ``tau1``/``tau2`` then hold D, not times). ``tau1``/``tau2`` default to 100 points uniform
    in the logarithm: for times from a tenth of the smallest positive sample to ten times the
    largest, for D from 0.1/b_max to 10/b_min.

    A recovery kernel carries a free baseline, as in one dimension: a constant along its axis,
    which on a map is a free function of the other axis (one value per column of ``Y``). It is
    fitted exactly, of either sign and not penalised, by projecting the data and the kernel
    onto the complement of the constants along that axis; ``baseline`` holds it.

    Solver: each kernel is compressed by its truncated SVD (singular values above
    ``rank_tolerance`` times its largest; the Kronecker product of the full kernels is never
    formed), the data to U1ᵀ·Y·U2, and the problem solved in that small space by the
    Butler–Reeds–Dawson iteration (Newton steps on the dual). Only the identity penalty
    ‖F‖² fits that dual, so ``penalty`` takes ``"identity"`` alone.

    ``regularization="gcv"`` (default) scans α over ``alphas`` (default 5 per decade from
    1e-5 to 1 times the largest singular value of K1 ⊗ K2) and takes the largest α whose
    generalised cross-validation N·rss/(N − df)² is within one effective parameter of the
    minimum, as :func:`decay_spectrum` does: it needs no noise level and follows the data.
    ``"lcurve"`` takes the corner of the log-log L-curve (‖K1·F·K2ᵀ − Y‖ against ‖F‖) over the
    same grid, as :func:`decay_spectrum` does (the GCV choice where the curve has no corner).
    ``"brd"`` is the Butler–Reeds–Dawson fixed point α² = σ·√(r1·r2)/‖c‖, which holds the
    compressed residual at its noise level (a discrepancy rule: smoother maps). A number fixes
    α. ``sigma`` is one noise standard deviation for every datum (the compression needs white
    noise); without it σ is estimated from what the compression leaves out, which is noise
    alone. ``threads`` workers share the α grid; ``progress=True`` shows a tqdm bar. Ctrl-C
    stops the work.
    """
    func = "decay_spectrum_2d"
    t1v = _axis(t1, "t1", func)
    t2v = _axis(t2, "t2", func)
    yv = v.as_real_array(Y, "Y", func, ndim=2)
    if yv.shape != (t1v.size, t2v.size):
        raise ValueError(f"{func}: Y must have shape (len(t1), len(t2)) = "
                         f"({t1v.size}, {t2v.size}), got {yv.shape}")
    if not isinstance(kernels, (tuple, list)) or len(kernels) != 2:
        raise TypeError(f"{func}: kernels must be a pair of kernel names, got {kernels!r}")
    k1 = v.choice(kernels[0], "kernels[0]", func, _KERNELS)
    k2 = v.choice(kernels[1], "kernels[1]", func, _KERNELS)
    g1 = _default_grid(t1v, k1, func, "t1") if tau1 is None else v.as_real_array(
        tau1, "tau1", func, ndim=1, min_size=3)
    g2 = _default_grid(t2v, k2, func, "t2") if tau2 is None else v.as_real_array(
        tau2, "tau2", func, ndim=1, min_size=3)
    v.check_times(g1, "tau1", func, positive=True)
    v.check_times(g2, "tau2", func, positive=True)
    if penalty != "identity":
        raise ValueError(f"{func}: penalty must be 'identity' (the compressed dual solver "
                         f"penalises ‖F‖²), got {penalty!r}")
    if isinstance(regularization, str):
        rule = v.choice(regularization, "regularization", func, ("gcv", "lcurve", "brd"))
        alpha = 0.0
    else:
        rule = "fixed"
        alpha = v.real_scalar(regularization, "regularization", func, lo=0.0, lo_open=True)
    grid = _EMPTY
    if alphas is not None:
        if rule not in ("gcv", "lcurve"):
            raise ValueError(f"{func}: alphas is searched only with regularization='gcv' or "
                             "'lcurve'")
        grid = v.as_real_array(alphas, "alphas", func, ndim=1, min_size=3 if rule == "lcurve" else 1)
        v.check_times(grid, "alphas", func, positive=True)
    sig = 0.0 if sigma is None else v.real_scalar(sigma, "sigma", func, lo=0.0, lo_open=True)
    tol = v.real_scalar(rank_tolerance, "rank_tolerance", func, lo=0.0, hi=1.0, lo_open=True,
                        hi_open=True)
    nthreads = v.threads(threads, func)
    show = v.bool_scalar(progress, "progress", func)
    # The two kernels, the data with its centred copy, fit and baseline, and the factors of
    # the compressed problem (small), in doubles.
    _limits.check_bytes(func, f"Y of {yv.shape[0]} x {yv.shape[1]} and kernels of "
                              f"{t1v.size} x {g1.size}, {t2v.size} x {g2.size}",
                        8 * (3 * (t1v.size * g1.size + t2v.size * g2.size) + 6 * yv.size
                             + 4 * g1.size * g2.size))

    bar: Any = None
    report: Callable[[int], None] | None = None
    if show:
        tqdm = require("tqdm", "progress")
        total = grid.size if grid.size else 26
        bar = tqdm.tqdm(total=total if rule in ("gcv", "lcurve") else None, desc=func,
                        unit="alpha")

        def advance(done: int) -> None:
            bar.update(done - bar.n)

        report = advance
    try:
        raw = _native.decay_spectrum_2d(t1v, t2v, np.ascontiguousarray(yv), g1, g2, k1, k2,
                                        rule, alpha, grid, sig, tol, nthreads, report)
    finally:
        if bar is not None:
            bar.close()
    converged = bool(raw["converged"])
    at_edge = bool(raw["at_edge"])
    a = float(raw["alpha"])
    if not converged:
        message = ("the BRD alpha iteration did not settle" if rule == "brd"
                   else "the solver stopped at its iteration cap")
    elif rule == "fixed":
        message = f"alpha fixed at {a:.6g}"
    elif rule in ("gcv", "lcurve"):
        message = f"alpha = {a:.6g} by " + ("generalised cross-validation" if rule == "gcv"
                                             else "the corner of the L-curve")
        if at_edge:
            message += "; it is at the edge of the searched range, pass alphas= to widen it"
    else:
        message = f"alpha = {a:.6g} by the Butler-Reeds-Dawson rule"
    warned: list[_warnings.Warning] = []
    if not converged:
        warned.append(_warnings.spectrum_not_converged())
    if at_edge:
        warned.append(_warnings.alpha_at_edge())
    fit = np.asarray(raw["fit"], dtype=np.float64)
    result = DecaySpectrum2D(
        success=converged, message=message, warnings=tuple(warned), tau1=g1, tau2=g2,
        amplitudes=np.asarray(raw["amplitudes"], dtype=np.float64), alpha=a,
        regularization=rule, kernels=(k1, k2), alphas=np.asarray(raw["alphas"]),
        criterion=np.asarray(raw["criterion"]), fit=fit,
        baseline=np.asarray(raw["baseline"], dtype=np.float64), residuals=yv - fit,
        chisqr=float(raw["chisqr"]), sigma=float(raw["sigma"]),
        effective_params=float(raw["effective_params"]), gcv=float(raw["gcv"]),
        rank1=int(raw["rank1"]), rank2=int(raw["rank2"]), t1=t1v, t2=t2v, y=yv)
    _warnings.emit(result.warnings)
    return result
