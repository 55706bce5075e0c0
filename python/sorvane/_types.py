"""Types of the public signatures: the option strings each function accepts, array input.

Options are ``Literal`` types so that a type checker rejects a misspelt one
(``noise="poison"``) before the run-time check would.
"""

from __future__ import annotations

from typing import Literal, TypeAlias

import numpy as np
import numpy.typing as npt

ArrayLike: TypeAlias = npt.ArrayLike
FloatArray: TypeAlias = npt.NDArray[np.float64]
BoolArray: TypeAlias = npt.NDArray[np.bool_]
ComplexArray: TypeAlias = npt.NDArray[np.complex128]

Noise: TypeAlias = Literal["gaussian", "poisson", "rician"]
Criterion: TypeAlias = Literal["bic", "aicc", "aic"]
Auto: TypeAlias = Literal["auto"]
IrfShift: TypeAlias = float | Literal["fit"]
IrfBackground: TypeAlias = float | Literal["auto", "none"] | None
RegularizationRule: TypeAlias = Literal["gcv", "lcurve"]
Penalty: TypeAlias = Literal["curvature", "identity"]
SpectrumKernel: TypeAlias = Literal["exponential", "inversion_recovery", "saturation_recovery"]
Kernel2D: TypeAlias = Literal["exponential", "inversion_recovery", "saturation_recovery",
                              "diffusion"]
DecomposeMethod: TypeAlias = Literal["ridges", "deflate"]
