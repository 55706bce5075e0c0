"""The package's one warnings mechanism.

A warning is a short code with a text. Results keep theirs in ``result.warnings`` (a tuple of
:class:`Warning` pairs); a call emits each code once as a :class:`SorvaneWarning`; a batch
counts its curves' warnings per code and emits one summary; the command line prints them to
standard error.
"""

from __future__ import annotations

import warnings as _py_warnings
from collections import Counter
from collections.abc import Iterable
from typing import NamedTuple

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
    """One warning per code for a batch of ``total`` curves: how many curves gave it."""
    counts: Counter[str] = Counter()
    texts: dict[str, str] = {}
    for items in per_curve:
        for code in {w.code for w in items}:
            counts[code] += 1
        for w in items:
            texts.setdefault(w.code, w.text)
    return tuple(Warning(code, f"{n} of {total} curves: {texts[code]}")
                 for code, n in sorted(counts.items()))
