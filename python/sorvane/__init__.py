"""Sorvane: Laplace transforms, exponential decompositions and fits of relaxation and decay data.

The public package: numpy arrays in and out, keyword options, result objects that report,
plot and serialise. ``_sorvane`` is the low-level layer with its documented contract.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING

try:
    from . import _native  # noqa: F401
except ImportError as _import_error:  # pragma: no cover - only on a broken install
    raise ImportError(
        "sorvane's compiled module sorvane._native could not be imported; the package was not "
        f"compiled or installed correctly (pip install . from the source tree): {_import_error}"
    ) from _import_error

from . import batch, signals
from ._limits import SizeLimitError, get_limits, set_limits
from ._results import Result
from ._warnings import SorvaneWarning
from .anisotropy import AnisotropyBatchFit, AnisotropyFit, fit_anisotropy, fit_anisotropy_batch
from .batch import BatchFit, fit_exponentials_batch
from .decompose import Decomposition, decompose, reconstruct, reconstruct_laplace
from .fit import ExponentialFit, fit_exponentials
from .frequency import KramersKronig, RelaxationSpectrum, kramers_kronig, relaxation_spectrum
from .intervals import Intervals
from .inverse import invert
from .io_results import from_dict, load
from .lifetime import StretchedFit, fit_stretched, phasor, phasor_lifetimes, plot_phasor, reconvolve
from .recovery import RecoveryBatchFit, RecoveryFit, fit_recovery, fit_recovery_batch
from .relaxation import RelaxationFit, RelaxationFits, fit_relaxation
from .spectrum import DecaySpectra, DecaySpectrum, decay_spectrum
from .spectrum2d import DecaySpectrum2D, decay_spectrum_2d
from .transform import laplace, laplace_sampled

if TYPE_CHECKING:
    from collections.abc import Callable

try:
    __version__ = version("sorvane")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0+unknown"


def available_threads() -> int:
    """Threads the threaded paths use by default: CPU affinity, cgroup quota, SORVANE_NUM_THREADS."""
    return int(_native.available_threads())


def _dask_path(Y: object) -> Callable[..., BatchFit] | None:
    # A dask array means dask.array is loaded already: other arrays import nothing.
    import sys

    da = sys.modules.get("dask.array")
    if da is None or not isinstance(Y, da.Array):
        return None
    from .dask import fit_batch_lazy

    return fit_batch_lazy


batch.register_lazy_path(_dask_path)


def __getattr__(name: str) -> object:
    # The dask and xarray integrations, the file readers and the image preparation load on
    # first use, not with the package.
    if name in ("dask", "xarray", "io", "flim"):
        import importlib

        return importlib.import_module(f".{name}", __name__)
    raise AttributeError(f"module 'sorvane' has no attribute {name!r}")


__all__ = [
    "AnisotropyBatchFit",
    "AnisotropyFit",
    "BatchFit",
    "DecaySpectra",
    "DecaySpectrum",
    "DecaySpectrum2D",
    "Decomposition",
    "ExponentialFit",
    "Intervals",
    "KramersKronig",
    "RecoveryBatchFit",
    "RecoveryFit",
    "RelaxationFit",
    "RelaxationFits",
    "RelaxationSpectrum",
    "Result",
    "SorvaneWarning",
    "SizeLimitError",
    "StretchedFit",
    "__version__",
    "available_threads",
    "decay_spectrum",
    "decay_spectrum_2d",
    "decompose",
    "fit_anisotropy",
    "fit_anisotropy_batch",
    "fit_exponentials",
    "fit_exponentials_batch",
    "fit_recovery",
    "fit_recovery_batch",
    "fit_relaxation",
    "fit_stretched",
    "from_dict",
    "get_limits",
    "invert",
    "kramers_kronig",
    "laplace",
    "laplace_sampled",
    "load",
    "phasor",
    "phasor_lifetimes",
    "plot_phasor",
    "reconvolve",
    "reconstruct",
    "reconstruct_laplace",
    "relaxation_spectrum",
    "set_limits",
    "signals",
]
