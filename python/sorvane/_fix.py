"""The ``fix=`` option every fit takes: parameters held at given values.

Keys are the names the result's ``parameter_names`` uses; terms are numbered in ascending
decay time. Each fit checks its keys here and passes the values on to the compiled layer in
its own form (fixed amplitudes by rank, a fixed constant, a box of one value).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from . import _validate as v
from ._types import FloatArray as Array

__all__ = ["check", "term_names", "by_rank", "flags", "held", "with_flags"]


def term_names(prefixes: Sequence[str], k: int) -> list[str]:
    """``amplitude1 … amplitudeK`` and the like, for k terms (none when k < 0)."""
    return [f"{p}{i + 1}" for p in prefixes for i in range(max(k, 0))]


def check(fix: Any, valid: Sequence[str], func: str, *, per_term: Sequence[str] = (),
          k: int = 0) -> dict[str, float]:
    """``fix`` as {name: finite value}: TypeError for another type, ValueError for a name not
    in ``valid`` (naming the valid ones) or a value that is not a finite real. A per-term name
    (``per_term`` prefixes) while the number of terms is chosen by the fit (k < 0) says that
    it needs an integer ``n_components``."""
    if fix is None:
        return {}
    if not isinstance(fix, Mapping):
        raise TypeError(f"{func}: fix must be a dict of parameter name to value, "
                        f"got {type(fix).__name__}")
    out: dict[str, float] = {}
    for name, value in fix.items():
        if not isinstance(name, str) or name not in valid:
            if k < 0 and isinstance(name, str) and any(
                    name.startswith(p) and name[len(p):].isdigit() for p in per_term):
                raise ValueError(f"{func}: fixing {name!r} needs an integer n_components "
                                 "(terms are numbered in ascending decay time)")
            choices = ", ".join(repr(n) for n in valid) or "none"
            raise ValueError(f"{func}: fix has no parameter {name!r}; the parameters that can "
                             f"be fixed here are {choices}")
        out[name] = v.real_scalar(value, f"fix[{name!r}]", func)
    return out


def by_rank(fixed: Mapping[str, float], prefix: str, k: int) -> Array:
    """The values of ``prefix1 … prefixK`` in ``fixed``, NaN where free (empty when none)."""
    values = np.full(max(k, 0), np.nan)
    for i in range(max(k, 0)):
        values[i] = fixed.get(f"{prefix}{i + 1}", np.nan)
    return values if np.any(~np.isnan(values)) else np.zeros(0)


def flags(names: Sequence[str], held: set[str]) -> np.ndarray[Any, np.dtype[np.bool_]]:
    """One flag per parameter name: whether the fit held it."""
    return np.array([n in held for n in names], dtype=bool)


def held(names: Sequence[str], fixed: Any, prefix: str) -> list[bool]:
    """The ``fixed`` flags of the parameters named ``prefix`` or ``prefix1 …``, in order."""
    return [bool(f) for n, f in zip(names, fixed)
            if n == prefix or (n.startswith(prefix) and n[len(prefix):].isdigit())]


def with_flags(state: dict[str, Any], version: int) -> dict[str, Any]:
    """A result state saved before results had ``fixed`` flags, with none held."""
    fields = dict(state["fields"])
    fields["fixed"] = np.zeros(len(fields["parameter_names"]), dtype=bool)
    return {"version": version, "fields": fields}
