"""The options of the edge chain: one record that every layer takes.

`hv.canny`, the command's jobs (`batch.Options`) and `halvane.dask` all
build a `CannyOptions`, so an option is added, checked and documented here
once.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

from . import _core
from ._inputs import as_choice, as_quantile, as_thresholds, as_times, in_order

__all__ = ["CannyOptions", "Suppression", "Scale", "Border", "SUPPRESSIONS", "SCALES", "BORDERS", "EDGE_DTYPES",
           "shrink_of", "as_border"]

# For type checkers; the names themselves come from the C++ chain (a test
# checks that these agree).
Suppression = Literal["lines", "gradient"]
Scale = Literal["relative", "absolute", "quantile"]
Border = Literal["reflect", "replicate", "edge", "constant", "valid"]

SUPPRESSIONS: tuple[str, ...] = tuple(_core.SUPPRESSIONS)
SCALES: tuple[str, ...] = tuple(_core.SCALES)
# "edge" is the NumPy name of "replicate", taken as well.
BORDERS: tuple[str, ...] = tuple(name for border in _core.BORDERS
                                 for name in ((border, "edge") if border == "replicate" else (border,)))

# The types an edge map can be returned in: 0/255, False/True, 0.0/255.0.
EDGE_DTYPES = (np.dtype(np.uint8), np.dtype(np.bool_), np.dtype(np.float32))

# On the relative scale the largest magnitude is 255: a higher threshold
# can never be passed.
RELATIVE_MAX = 255.0


# A quantile threshold of 0 would make every suppressed pixel weak; the
# chain uses the smallest positive float32 instead, which magnitudes (>= 0)
# pass exactly when they are above 0.
_ABOVE_ZERO = float(np.finfo(np.float32).smallest_subnormal)


def quantile_threshold(value: float) -> float:
    """A quantile of the magnitudes as the chain uses it for a threshold."""
    return _ABOVE_ZERO if value == 0 else value


def shrink_of(times: int) -> int:
    """Pixels the fused chain takes off each side: 2 per blur pass, 1 for Sobel."""
    return _core.BLUR_SHRINK * times + _core.SOBEL_SHRINK


def as_border(border) -> str:
    """`border` checked, with "edge" named "replicate"."""
    border = as_choice(border, "border", BORDERS)
    return "replicate" if border == "edge" else border


def as_edge_dtype(dtype) -> np.dtype:
    try:
        resolved = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be one of uint8, bool, float32, got {dtype!r}") from None
    if resolved not in EDGE_DTYPES:
        raise ValueError(f"dtype must be one of uint8, bool, float32, got {resolved}")
    return resolved


@dataclass(frozen=True)
class CannyOptions:
    """Every option of the edge chain, checked and normalised when made.

    Thresholds are kept as the chain uses them: rounded to float32 on the
    "relative" and "absolute" scales, in double precision as quantiles.
    "edge" is another name for the "replicate" border. A wrong value raises
    `ValueError`, a wrong type `TypeError`, with the messages of `hv.canny`.
    """

    low: float = 40.0
    high: float = 100.0
    times: int = 1
    suppression: Suppression = "gradient"
    scale: Scale = "absolute"
    border: Border = "reflect"
    dtype: npt.DTypeLike = np.uint8

    def __post_init__(self) -> None:
        suppression = as_choice(self.suppression, "suppression", SUPPRESSIONS)
        scale = as_choice(self.scale, "scale", SCALES)
        border = as_border(self.border)
        if scale == "quantile":
            low, high = in_order(as_quantile(self.low, "low"), as_quantile(self.high, "high"))
        else:
            low, high = as_thresholds(self.low, self.high)
            if scale == "relative" and high > RELATIVE_MAX:
                raise ValueError(f"high must be <= 255 on the relative scale, where the largest magnitude "
                                 f"is 255 and no pixel can pass {high!r}; use scale='absolute' for raw magnitudes")
        fields = {
            "low": low,
            "high": high,
            "times": as_times(self.times),
            "suppression": suppression,
            "scale": scale,
            "border": border,
            "dtype": as_edge_dtype(self.dtype),
        }
        for name, value in fields.items():
            object.__setattr__(self, name, value)

    @property
    def shrink(self) -> int:
        """Pixels taken off each side by the chain on a valid border."""
        return shrink_of(self.times)


@functools.lru_cache(maxsize=32, typed=True)
def _remembered(*arguments) -> CannyOptions:
    return CannyOptions(*arguments)


def checked_options(low, high, times, suppression, scale, border, dtype) -> CannyOptions:
    """`CannyOptions` of these arguments, the same record again for arguments
    seen lately (of the same types): checking them takes longer than the
    chain on a small image. Arguments that do not hash are checked anew."""
    try:
        return _remembered(low, high, times, suppression, scale, border, dtype)
    except TypeError:
        return CannyOptions(low, high, times, suppression, scale, border, dtype)
