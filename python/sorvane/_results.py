"""The base shared by every result the package returns.

A result holds its fields as attributes (numpy arrays, numbers, strings), lists them in
``_fields``, and carries ``warnings`` (a tuple of :class:`sorvane._warnings.Warning`, empty
unless given); it gets from here: a short ``repr``, ``report()``/``str``/``_repr_html_`` through
one formatting module, ``to_dict()`` of plain Python types, ``to_dataframe()``, value equality,
and versioned pickling (so copies and process pools see equal values).
"""

from __future__ import annotations

import copy
import math
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Self, cast

import numpy as np

from . import _format
from ._optional import require
from ._warnings import Warning

if TYPE_CHECKING:
    import pandas as pd


def plain(value: Any) -> Any:
    """``value`` in types that ``json.dumps`` accepts (NaN stays a float NaN)."""
    if isinstance(value, np.ndarray):
        return plain(value.tolist())
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, Result):
        return value.to_dict()
    if hasattr(value, "__reduce__") and type(value).__module__ == "_sorvane":
        return {name: getattr(value, name) for name in dir(value)
                if not name.startswith("_") and not callable(getattr(value, name))}
    return value


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a_arr, b_arr = np.asarray(a), np.asarray(b)
        if a_arr.shape != b_arr.shape:
            return False
        if a_arr.dtype.kind in "fc" or b_arr.dtype.kind in "fc":
            return bool(np.array_equal(a_arr, b_arr, equal_nan=True))
        return bool(np.array_equal(a_arr, b_arr))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    if type(a).__module__ == "_sorvane" and type(b) is type(a):
        return bool(a.__reduce__()[2] == b.__reduce__()[2])
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return bool(a == b)


class CurveStatus:
    """``shape`` and ``failures()`` of a computed batch result, from its per-curve ``status``
    codes (indices into the class's ``REASONS``) and ``success`` flags."""

    REASONS: ClassVar[tuple[str, ...]]
    status: Any
    success: Any

    @property
    def shape(self) -> tuple[int, ...]:
        """The curve axes of the data."""
        return tuple(int(x) for x in self.status.shape)

    def failures(self) -> dict[str, int]:
        """The number of curves without a fit, by reason."""
        codes, counts = np.unique(self.status[~self.success], return_counts=True)
        return {self.REASONS[int(c)]: int(n) for c, n in zip(codes, counts)}


class Result:
    """Common behaviour of every result: report, HTML, dict, DataFrame, equality, pickling."""

    _fields: ClassVar[tuple[str, ...]] = ()
    _state_version: ClassVar[int] = 1
    _title: ClassVar[str] = "Result"

    success: bool
    message: str
    warnings: tuple[Warning, ...]

    def __init__(self, *, warnings: tuple[Warning, ...] = (), **values: Any) -> None:
        expected = set(self._fields) | {"success", "message"}
        missing = expected - values.keys()
        extra = values.keys() - expected
        if missing or extra:
            raise TypeError(f"{type(self).__name__}: missing {sorted(missing)}, unexpected {sorted(extra)}")
        for name, value in values.items():
            object.__setattr__(self, name, value)
        object.__setattr__(self, "warnings", tuple(Warning(*w) for w in warnings))

    # -- what each result type supplies -------------------------------------------------
    def _summary(self) -> list[tuple[str, str]]:
        """Header lines of the report: (name, value) pairs."""
        return [("success", str(self.success)), ("message", self.message)]

    def _tables(self) -> list[_format.Table]:
        """Tables of the report."""
        return []

    def _frame(self) -> dict[str, Any]:
        """Columns of ``to_dataframe()``: name to one-dimensional array."""
        return {}

    # -- shared behaviour -------------------------------------------------------------------
    def _repr_fields(self) -> list[str]:
        return []

    def __repr__(self) -> str:
        inner = ", ".join([f"success={self.success!r}"] + self._repr_fields())
        return f"<{type(self).__name__} {inner}>"

    def report(self) -> str:
        """A plain-text table of the result."""
        return _format.text(self._title, self._summary(), self._tables())

    def __str__(self) -> str:
        return self.report()

    def _repr_html_(self) -> str:
        return _format.html_table(self._title, self._summary(), self._tables())

    def to_dict(self, *, exact: bool = False) -> dict[str, Any]:
        """Every field, in plain Python types that ``json.dumps`` accepts.

        ``exact=True`` gives the tagged form that :meth:`from_dict` and :func:`sorvane.load`
        read back to an equal result (dtypes, shapes, non-finite numbers as strings; strict
        JSON); the default is for display and keeps no dtypes."""
        if exact:
            from .io_results import to_document

            return to_document(self)
        out: dict[str, Any] = {"type": type(self).__name__}
        for name in ("success", "message", *self._fields):
            out[name] = plain(getattr(self, name))
        out["warnings"] = [{"code": w.code, "text": w.text} for w in self.warnings]
        return out

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> Self:
        """The result that ``to_dict(exact=True)`` gave ``d`` for (ValueError for a dict of
        another type, a newer format version, or a damaged one)."""
        from .io_results import from_dict

        return cast(Self, from_dict(d, None if cls is Result else cls))

    def to_json(self, path: str | os.PathLike[str]) -> None:
        """Writes the result to ``path`` as strict JSON; :func:`sorvane.load` reads it back."""
        from .io_results import save_json

        save_json(self, path)

    def to_dataframe(self) -> pd.DataFrame:
        """A pandas DataFrame of the result's table (one row per component or curve)."""
        pandas = require("pandas", "pandas")
        return cast("pd.DataFrame", pandas.DataFrame(self._frame()))

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self.warnings == other.warnings and all(
            _equal(getattr(self, n), getattr(other, n))
            for n in ("success", "message", *self._fields))

    __hash__ = None  # type: ignore[assignment]

    def __getstate__(self) -> dict[str, Any]:
        state = {n: getattr(self, n) for n in ("success", "message", *self._fields)}
        state["warnings"] = [tuple(w) for w in self.warnings]
        return {"version": self._state_version, "fields": state}

    def __setstate__(self, state: dict[str, Any]) -> None:
        version = state.get("version")
        if version != self._state_version:
            state = self._upgrade_state(state)
        fields = dict(state["fields"])
        # States written before results kept their warnings have none.
        warned = fields.pop("warnings", ())
        for name, value in fields.items():
            object.__setattr__(self, name, value)
        object.__setattr__(self, "warnings", tuple(Warning(*w) for w in warned))

    def _upgrade_state(self, state: dict[str, Any]) -> dict[str, Any]:
        raise ValueError(f"{type(self).__name__}: cannot read pickle state version {state.get('version')!r}")

    def copy(self) -> Self:
        return copy.deepcopy(self)


def component_table(title: str, columns: Sequence[tuple[str, Sequence[str]]]) -> _format.Table:
    """A table from named columns of already formatted cells."""
    header = [name for name, _ in columns]
    n = len(columns[0][1]) if columns else 0
    rows: list[Sequence[str]] = [[cells[i] for _, cells in columns] for i in range(n)]
    return _format.Table(title, header, rows)


def candidates_table(c: Any, criterion: str,
                     scores: Sequence[tuple[str, str]]) -> _format.Table:
    """The candidates of a fit that chose its number of terms: `scores` are the (header, key)
    criteria columns shown, then the differences and weights under the criterion chosen by."""
    return component_table("Candidates", [
        ("components", [str(int(x)) for x in c["n_components"]]),
        ("rss", [_format.number(x) for x in c["rss"]]),
        ("chi-square", [_format.number(x) for x in c["chisqr"]]),
        *[(header, [_format.number(x) for x in c[key]]) for header, key in scores],
        (f"Δ{criterion.upper()}", [_format.number(x, 3) for x in c["delta"]]),
        ("weight", [_format.number(x, 3) for x in c["weight"]]),
        ("chosen", ["*" if x else "" for x in c["chosen"]]),
        ("note", [str(x) for x in c["note"]]),
    ])


def correlation_table(names: Sequence[str], correlation: Any) -> _format.Table:
    """The pairs of parameters correlated by |r| >= 0.5, the strongest first."""
    pairs: list[tuple[float, str, str]] = []
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            r = float(correlation[i, j])
            if math.isfinite(r) and abs(r) >= 0.5:
                pairs.append((r, names[i], names[j]))
    pairs.sort(key=lambda p: -abs(p[0]))
    return _format.Table("Correlations (|r| >= 0.5)", ["parameters", "r"],
                         [[f"{a}, {b}", _format.number(r, 3)] for r, a, b in pairs])
