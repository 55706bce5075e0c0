"""The package's one size limit: memory a single call may ask for, checked before allocating.

Calls whose working memory grows with the product of their sizes (a kernel of len(t) by
len(tau), len(t) · terms transform nodes) estimate it from the sizes alone and refuse,
before allocating anything, when the estimate exceeds the limit. The limit is a
module-level setting because it belongs to the machine, not to a call:

>>> import sorvane
>>> previous = sorvane.set_limits(max_bytes=8 * 2**30)   # allow 8 GiB
>>> _ = sorvane.set_limits(**previous)                   # and back
"""

from __future__ import annotations

__all__ = ["DEFAULT_MAX_BYTES", "SizeLimitError", "check_bytes", "get_limits", "set_limits"]

# 2 GiB: what a laptop can spare for one call without swapping.
DEFAULT_MAX_BYTES = 2 * 2**30

_limits: dict[str, int] = {"max_bytes": DEFAULT_MAX_BYTES}


class SizeLimitError(ValueError, MemoryError):
    """A call refused before allocating: catchable as ValueError (a bad size) or MemoryError."""


def get_limits() -> dict[str, int]:
    """The current limits: ``{"max_bytes": ...}``."""
    return dict(_limits)


def set_limits(*, max_bytes: int | None = None) -> dict[str, int]:
    """Sets the largest working memory, in bytes, one call may ask for; returns the previous limits.

    ``max_bytes`` must be a positive integer; ``None`` leaves it unchanged. The default is
    2 GiB (``sorvane.DEFAULT_MAX_BYTES``).
    """
    previous = get_limits()
    if max_bytes is not None:
        if isinstance(max_bytes, bool) or not isinstance(max_bytes, int):
            raise TypeError(f"set_limits: max_bytes must be an integer, got {type(max_bytes).__name__}")
        if max_bytes <= 0:
            raise ValueError(f"set_limits: max_bytes must be > 0, got {max_bytes}")
        _limits["max_bytes"] = max_bytes
    return previous


def _size(n: int) -> str:
    return f"{n / 2**30:.3g} GiB" if n >= 2**30 else f"{n / 2**20:.3g} MiB"


def check_bytes(func: str, what: str, nbytes: int) -> None:
    """Refuses a call whose estimated working memory ``nbytes`` (for ``what``) exceeds the limit."""
    limit = _limits["max_bytes"]
    if nbytes > limit:
        raise SizeLimitError(
            f"{func}: {what} would need about {_size(nbytes)} ({nbytes} bytes), more than the "
            f"limit of {_size(limit)} ({limit} bytes); reduce the sizes, or raise the limit "
            f"with sorvane.set_limits(max_bytes=...)")
