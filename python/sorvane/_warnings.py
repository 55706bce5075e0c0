"""The package's one warnings mechanism.

A warning is a short code with a text. Results keep theirs in ``result.warnings`` (a tuple of
:class:`Warning` pairs); a call emits each code once as a :class:`SorvaneWarning`; a batch
counts its curves' warnings per code and emits one summary; the command line prints them to
standard error.
"""

from __future__ import annotations

import math
import re
import warnings as _py_warnings
from collections import Counter
from collections.abc import Iterable, Sequence
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

__all__ = ["SorvaneWarning", "Warning", "emit", "summarise"]


class SorvaneWarning(UserWarning):
    """A warning from Sorvane; ``code`` names its kind (for filtering and tests)."""

    def __init__(self, code: str, text: str) -> None:
        super().__init__(f"{text} [{code}]")
        self.code = code
        self.text = text


class Warning(NamedTuple):  # noqa: A001 - the package's own name for its warnings
    code: str
    text: str


def emit(items: Iterable[Warning], *, stacklevel: int = 2) -> None:
    """Emits each code of ``items`` once, as a SorvaneWarning from the caller's caller."""
    seen: set[str] = set()
    for item in items:
        if item.code in seen:
            continue
        seen.add(item.code)
        _py_warnings.warn(SorvaneWarning(item.code, item.text), stacklevel=stacklevel + 1)


def summarise(per_curve: Iterable[Iterable[Warning]], total: int) -> tuple[Warning, ...]:
    """One warning per code for a batch of ``total`` curves: how many curves gave it, with
    the code's text for batches where the curves' texts carry their own figures."""
    counts: Counter[str] = Counter()
    texts: dict[str, str] = {}
    for items in per_curve:
        for code in {w.code for w in items}:
            counts[code] += 1
        for w in items:
            texts.setdefault(w.code, BATCH_TEXTS.get(w.code, w.text))
    return tuple(Warning(code, f"{n} of {total} curves: {texts[code]}")
                 for code, n in sorted(counts.items()))


# -- what the results warn about ------------------------------------------------------------------

# The remarks the compiled fits put in their messages come from fixed tables (the fit's
# messages and the selection's notes); this is the one place that reads them. Each remark maps
# to a code and the text the warning gives; the patterns are searched in the whole message, in
# this order.
_REMARKS: tuple[tuple[str, re.Pattern[str], str], ...] = (
    ("not-converged", re.compile(r"did not converge"),
     "the fit did not converge: its parameters are where the iterations stopped"),
    ("rate-at-bound", re.compile(r"a rate sits at its bound"),
     "a rate sits at its bound: widen bounds= or fit fewer components"),
    ("irf-shift-at-bound", re.compile(r"the IRF shift sits at its bound"),
     "the IRF shift sits at its bound: check the IRF's alignment with the data"),
    ("beta-at-bound", re.compile(r"beta sits at its lower bound"),
     "beta sits at its lower bound"),
    ("decay-time-at-bound", re.compile(r"(?:the|a) decay time sits at its bound"),
     "a decay time sits at its bound"),
    ("covariance-undefined", re.compile(r"the covariance is undefined"),
     "the data do not determine every parameter: the standard errors are undefined"),
    ("kept-by-evidence", re.compile(r"kept by strong evidence"),
     "a term's area is not determined, but the term is kept by strong evidence"),
    ("area-undetermined", re.compile(r"a term's area is not determined(?!; kept by strong evidence)"),
     "a term's area is not determined"),
    ("degenerate-fit", re.compile(r"the \d+-term fit is degenerate"),
     "the fit with the number of terms asked for is degenerate: fit fewer terms"),
    ("shared-rates-merged", re.compile(r"the shared decay times merged"),
     "the shared decay times merged: fit fewer components"),
    ("amplitude-not-finite", re.compile(r"an amplitude at t = 0 is not finite"),
     "an amplitude at t = 0 is not finite: shift t to start near 0"),
    ("beyond-data", re.compile(r"a term far larger than the data"),
     "a term far larger than the data is cancelled by others: fit fewer components"),
    ("relaxation-time-at-bound", re.compile(r"a relaxation time sits at its bound"),
     "a relaxation time sits at its bound, beyond the measured frequencies: fit fewer "
     "components"),
    ("one-sample-term", re.compile(r"a term that changes one sample only"),
     "a term changes one sample only (a decay far shorter than the sampling): fit fewer "
     "components"),
    ("r0-sum-exceeded", re.compile(r"the initial anisotropies sum to more than 0\.4"),
     "the initial anisotropies sum to more than 0.4 (beyond one-photon excitation): fit fewer "
     "rotations or fix an r0"),
)

# What the preparation of a measured IRF finds (sorvane.lifetime): remarks the fits through it
# carry in their warnings and messages.
IRF_CODES: tuple[str, ...] = ("irf-background-unknown", "irf-floor-kept", "irf-peak-outside",
                              "irf-truncated", "irf-few-counts", "irf-floor-large", "irf-wide")

# What confidence intervals report about their refits (sorvane.intervals).
INTERVAL_CODES: tuple[str, ...] = ("interval-lower-optimum", "interval-refit-failed",
                                   "interval-unbounded", "bootstrap-failures")

CODES: tuple[str, ...] = (*dict.fromkeys(code for code, _, _ in _REMARKS),
                          "alpha-at-edge", "not-fitted", "offset-suggested",
                          "decay-time-beyond-record", "decay-time-below-sampling",
                          "poisson-dispersion", "weak-evidence", "fixed-rate-moved",
                          "small-chunks", *IRF_CODES, *INTERVAL_CODES)


def from_message(message: str) -> tuple[Warning, ...]:
    """The warnings a compiled fit's message carries, in table order."""
    return tuple(Warning(code, text) for code, pattern, text in _REMARKS
                 if pattern.search(message))


def alpha_at_edge(curves: int = 1, total: int = 1) -> Warning:
    """A spectrum's α chosen at the end of its searched grid (on ``curves`` of ``total``)."""
    where = "" if total == 1 else f" on {curves} of {total} curves"
    return Warning("alpha-at-edge", f"alpha is at the edge of the searched range{where}: "
                                    "pass alphas= to widen it")


def spectrum_not_converged() -> Warning:
    return Warning("not-converged", "the solver stopped at its iteration cap")


# Batch status codes (BatchFit.REASONS): 0 ok, 1 not converged, the rest no fit at all.
def from_status(status: int) -> tuple[Warning, ...]:
    """The warning of one batch curve's status code."""
    if status == 0:
        return ()
    if status == 1:
        return (Warning("not-converged", "the fit did not converge"),)
    return (Warning("not-fitted", "no fit (BatchFit.failures() gives the reasons)"),)


# -- what the data say about the result -------------------------------------------------------
#
# These read a finished fit against its data: numbers any user could work out, put where they
# are read. Each has a text with the figures of one fit and, for batches, one without them
# (a batch summary counts curves per code and shows one text for them all).

# A decay time this many times the record is not measured: the data hold only the start of
# its decay, which a slope or a constant imitates as well.
LONG_FACTOR = 5.0
# Pearson χ²/dof of counts outside this range, on at least DISPERSION_DOF degrees of freedom,
# means the noise is not Poisson's (the 99.9 % range of χ²/dof at 50 dof is about 0.5–1.7).
DISPERSION_RANGE = (0.5, 2.0)
DISPERSION_DOF = 50
# A criterion difference below 6 is less than "strong" evidence (Kass and Raftery, 1995).
STRONG_EVIDENCE = 6.0

BATCH_TEXTS: dict[str, str] = {
    "offset-suggested": "the slowest decay time is more than five times the record, without "
                        "an offset it may stand in for a constant background: fit with offset=True",
    "decay-time-beyond-record": "a decay time is more than five times the record: the data do "
                                "not measure it",
    "decay-time-below-sampling": "a decay time (or spectrum peak) lies below the first sample "
                                 "spacing: the data do not measure it",
    "poisson-dispersion": "under noise='poisson' the reduced chi-square is outside [0.5, 2]: "
                          "the data may not be raw counts",
}


def sampling(t: npt.ArrayLike) -> tuple[float, float]:
    """The first sample spacing (between the two earliest distinct times) and the record's
    span, of times in any order."""
    tv = np.unique(np.asarray(t, dtype=np.float64))
    tv = tv[np.isfinite(tv)]
    if tv.size < 2:
        return math.nan, math.nan
    return float(tv[1] - tv[0]), float(tv[-1] - tv[0])


def decay_times(taus: npt.ArrayLike, t: npt.ArrayLike, *, has_offset: bool,
                period: float | None) -> tuple[Warning, ...]:
    """Decay times the sampling does not resolve: shorter than the first sample spacing, or
    (without a pulse period, through whose train long decays are seen) longer than
    LONG_FACTOR times the record; without an offset a long one suggests ``offset=True``."""
    values = np.asarray(taus, dtype=np.float64).reshape(-1)
    values = values[np.isfinite(values) & (values > 0)]
    spacing, record = sampling(t)
    if values.size == 0 or not (spacing > 0 and record > 0):
        return ()
    out: list[Warning] = []
    slowest = float(values.max())
    if not period and slowest > LONG_FACTOR * record:
        ratio = slowest / record
        if has_offset:
            out.append(Warning("decay-time-beyond-record", (
                f"the decay time {slowest:.4g} is {ratio:.0f} times the record ({record:.4g}): "
                "the data do not measure it; record for longer")))
        else:
            out.append(Warning("offset-suggested", (
                f"the slowest decay time {slowest:.4g} is {ratio:.0f} times the record "
                f"({record:.4g}): without an offset it may stand in for a constant "
                "background; fit with offset=True")))
    fastest = float(values.min())
    if fastest < spacing:
        out.append(Warning("decay-time-below-sampling", (
            f"the decay time {fastest:.4g} is shorter than the first sample spacing "
            f"({spacing:.4g}): the data do not measure it")))
    return tuple(out)


def peaks_below_sampling(positions: npt.ArrayLike, areas: npt.ArrayLike,
                         t: npt.ArrayLike) -> tuple[Warning, ...]:
    """Peaks of a decay-time spectrum placed below the first sample spacing."""
    pos = np.asarray(positions, dtype=np.float64).reshape(-1)
    area = np.asarray(areas, dtype=np.float64).reshape(-1)
    spacing, _ = sampling(t)
    total = float(np.nansum(np.abs(area)))
    short = np.flatnonzero(np.isfinite(pos) & (pos < spacing))
    if short.size == 0 or not spacing > 0:
        return ()
    i = int(short[0])
    share = f" holding {100 * abs(area[i]) / total:.2g} % of the area" if total > 0 else ""
    return (Warning("decay-time-below-sampling", (
        f"a peak at {pos[i]:.3g}{share} lies below the first sample spacing ({spacing:.3g}): "
        "the data do not measure it (noise or a fast start can put it there)")),)


def dispersion(redchi: float, dof: float) -> tuple[Warning, ...]:
    """Counts (``noise="poisson"``) whose Pearson χ²/dof says they are not raw counts."""
    lo, hi = DISPERSION_RANGE
    if not (dof >= DISPERSION_DOF and math.isfinite(redchi)) or lo <= redchi <= hi:
        return ()
    return (Warning("poisson-dispersion", (
        f"under noise='poisson' the reduced chi-square is {redchi:.3g} (expected near 1): the "
        "data may not be raw counts (scaled, background-subtracted or dead-time corrected); "
        "fit raw counts, or use noise='gaussian' (or the model misses part of the data)")),)


def criterion_weights(values: npt.ArrayLike,
                      usable: npt.ArrayLike) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Each candidate's criterion less the lowest usable one, and its weight
    exp(−Δ/2)/Σ exp(−Δ/2) over the usable candidates (Akaike's or Schwarz's weights);
    NaN for the unusable."""
    crit = np.asarray(values, dtype=np.float64)
    ok = np.asarray(usable, dtype=bool) & np.isfinite(crit)
    delta = np.full(crit.shape, np.nan)
    weight = np.full(crit.shape, np.nan)
    if np.any(ok):
        delta[ok] = crit[ok] - crit[ok].min()
        w = np.exp(-0.5 * delta[ok])
        weight[ok] = w / w.sum()
    return delta, weight


def weak_evidence(n_components: Sequence[int] | npt.NDArray[np.int64], values: npt.ArrayLike,
                  usable: npt.ArrayLike, chosen: npt.ArrayLike,
                  criterion: str) -> tuple[Warning, ...]:
    """The choice of the number of terms when the runner-up's criterion lies within
    STRONG_EVIDENCE of the chosen one's."""
    crit = np.asarray(values, dtype=np.float64)
    ok = np.asarray(usable, dtype=bool) & np.isfinite(crit)
    picked = np.flatnonzero(np.asarray(chosen, dtype=bool))
    if picked.size != 1:
        return ()
    i = int(picked[0])
    others = np.flatnonzero(ok & (np.arange(crit.size) != i))
    if others.size == 0 or not math.isfinite(crit[i]):
        return ()
    j = int(others[np.argmin(crit[others])])
    gap = float(abs(crit[j] - crit[i]))
    if gap >= STRONG_EVIDENCE:
        return ()
    k, k2 = int(n_components[i]), int(n_components[j])
    return (Warning("weak-evidence", (
        f"weak evidence between {k} and {k2} terms: their {criterion.upper()} differ by "
        f"{gap:.2g} (less than 6, not strong); see the candidates' weights, or fix "
        "n_components")),)


def counts_note(y: npt.ArrayLike) -> str:
    """A remark for the message when Gaussian noise is assumed for what look like counts:
    non-negative whole numbers, not all zero."""
    yv = np.asarray(y, dtype=np.float64)
    if yv.size and np.all(yv >= 0) and np.any(yv > 0) and np.all(yv == np.round(yv)):
        return ("the data are non-negative whole numbers: if they are counts, "
                "noise=\"poisson\" fits them by maximum likelihood")
    return ""


def fit_checks(*, taus: npt.ArrayLike, t: npt.ArrayLike, y: npt.ArrayLike, noise: str,
               sigma_given: bool, has_offset: bool, period: float | None, redchi: float,
               dof: float, message: str) -> tuple[tuple[Warning, ...], str]:
    """The warnings a fit's message carries plus those its data give, and the message with
    the remark on counts fitted as Gaussian data."""
    out = list(from_message(message))
    out += decay_times(taus, t, has_offset=has_offset, period=period)
    if noise == "poisson":
        out += dispersion(redchi, dof)
    elif not sigma_given and (note := counts_note(y)):
        message = f"{message}; {note}"
    return tuple(out), message


def batch_checks(decay_times: npt.ArrayLike, redchi: npt.ArrayLike, chisqr: npt.ArrayLike,
                 success: npt.ArrayLike, t: npt.ArrayLike, *, noise: str, has_offset: bool,
                 period: float | None) -> dict[str, int]:
    """How many fitted curves of a batch each data check flags, from the batch's arrays alone
    (decay times padded with NaN, shape (..., K); reduced and plain χ² per curve): the decay
    times against the sampling and, for counts, the dispersion. The checks that need more than
    these arrays (the weak evidence between numbers of terms) come from the core's per-curve
    flags."""
    taus = np.asarray(decay_times, dtype=np.float64)
    ok = np.asarray(success, dtype=bool).reshape(-1)
    taus = taus.reshape(ok.size, -1)[ok]
    counts: dict[str, int] = {}
    spacing, record = sampling(t)
    if taus.size and spacing > 0 and record > 0:
        with np.errstate(invalid="ignore"):
            finite = np.where(np.isfinite(taus) & (taus > 0), taus, np.nan)
            slow = np.fmax.reduce(finite, axis=1, initial=-np.inf) > LONG_FACTOR * record
            fast = np.fmin.reduce(finite, axis=1, initial=np.inf) < spacing
        if not period:
            counts["decay-time-beyond-record" if has_offset else "offset-suggested"] = int(
                np.count_nonzero(slow))
        counts["decay-time-below-sampling"] = int(np.count_nonzero(fast))
    if noise == "poisson":
        red = np.asarray(redchi, dtype=np.float64).reshape(-1)[ok]
        chi = np.asarray(chisqr, dtype=np.float64).reshape(-1)[ok]
        with np.errstate(invalid="ignore", divide="ignore"):
            dof = chi / red
        lo, hi = DISPERSION_RANGE
        off = (dof >= DISPERSION_DOF) & np.isfinite(red) & ((red < lo) | (red > hi))
        counts["poisson-dispersion"] = int(np.count_nonzero(off))
    return {code: n for code, n in counts.items() if n}


def counted(counts: dict[str, int], total: int) -> tuple[Warning, ...]:
    """Batch warnings from curve counts per code, as summarise() words them."""
    return tuple(Warning(code, f"{n} of {total} curves: {BATCH_TEXTS[code]}")
                 for code, n in sorted(counts.items()))
