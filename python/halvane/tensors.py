"""Between NumPy arrays and the low-level `_ombrix.Tensor`."""

from __future__ import annotations

import _ombrix
import numpy as np
import numpy.typing as npt

from . import _core
from ._inputs import to_float32

__all__ = ["to_tensor", "to_numpy"]


def to_tensor(array: npt.ArrayLike) -> _ombrix.Tensor:
    """Copy an array of any rank into a new ``_ombrix.Tensor``.

    Parameters
    ----------
    array : array_like
        Real numbers, rounded to float32 as `canny` rounds its input.

    Returns
    -------
    _ombrix.Tensor
        Same shape and values.

    Raises
    ------
    TypeError
        The array does not hold real numbers.
    MemoryError
        More than 2147483647 elements, or an axis longer than that.
    """
    array = np.asarray(array)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"array must hold real numbers, got dtype {array.dtype}")
    return _core.to_tensor(to_float32(array))


def to_numpy(tensor: _ombrix.Tensor) -> npt.NDArray[np.float32]:
    """Copy an ``_ombrix.Tensor`` into a new float32 array of the same shape.

    Raises
    ------
    TypeError
        `tensor` is not an ``_ombrix.Tensor``.
    ValueError
        The tensor is null (moved from).
    """
    if not isinstance(tensor, _ombrix.Tensor):
        raise TypeError(f"tensor must be an _ombrix.Tensor, got {type(tensor).__name__}")
    return _core.to_numpy(tensor)
