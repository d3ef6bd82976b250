"""Checks and conversions of the public functions' arguments."""

import math
import numbers
import operator
import os

import numpy as np


def as_array(image, name="image"):
    """`image` as a 2-D NumPy array of real numbers, in its own dtype (no copy when it is one)."""
    if isinstance(image, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, and halvane would ignore its mask: "
                        f"pass {name}.filled(value), with the value its masked pixels should have")
    array = np.asarray(image)
    kind = array.dtype.kind
    if kind not in "iuf":
        what = {"b": "booleans", "c": "complex numbers", "O": "Python objects"}.get(kind, f"dtype {array.dtype}")
        raise TypeError(f"{name} must hold real numbers (integers or floats), got {what}")
    if array.ndim != 2:
        hint = ""
        if array.ndim == 3:
            hint = (" (a colour image? convert it to gray first, for example rgb @ [0.299, 0.587, 0.114], "
                    "or read the file as gray with hv.imread(path))")
        raise ValueError(f"{name} must be a 2-D array (rows, columns), got {array.ndim}-D shape {array.shape}{hint}")
    return array


def as_image(image, name="image"):
    """`image` as a C-contiguous 2-D float32 array, without a copy when it is one.

    Values are rounded to float32 as ``float()`` and then a C ``float`` would:
    64-bit integers and wider floats go through float64 first.
    """
    array = as_array(image, name)
    if array.dtype != np.float32:
        return to_float32(array)
    return np.ascontiguousarray(array)


# numpy.pad's mode for each border that pads.
PAD_MODES = {"reflect": "reflect", "replicate": "edge", "constant": "constant"}


def padded_image(array, shrink, border):
    """`array` (from as_array) padded by `shrink` pixels per side as `border` says, as float32.

    Padding only copies values, so padding first and converting after is the
    same as the other way round, and cheaper for narrow integer images. An
    empty image has nothing to reflect or repeat: its padding is never read
    by an output pixel, so zeros do.
    """
    if border == "valid" or shrink == 0:
        return as_image(array)
    mode = PAD_MODES[border] if array.size else "constant"
    return as_image(_pad(array, shrink, mode))


def _pad(array, pad, mode):
    """numpy.pad(array, pad, mode) of a 2-D array, by slices where one
    reflection is enough: numpy.pad's own work takes some 20 µs a call,
    longer than the filters themselves on a small image."""
    rows, cols = array.shape
    if mode == "reflect" and (pad >= rows or pad >= cols):  # reflected again and again
        return np.pad(array, pad, mode)
    out = np.empty((rows + 2 * pad, cols + 2 * pad), array.dtype)
    middle = out[pad:pad + rows]
    middle[:, pad:pad + cols] = array
    if mode == "constant":
        out[:pad] = 0
        out[pad + rows:] = 0
        middle[:, :pad] = 0
        middle[:, pad + cols:] = 0
        return out
    if mode == "edge":
        middle[:, :pad] = array[:, :1]
        middle[:, pad + cols:] = array[:, -1:]
        out[:pad] = out[pad]
        out[pad + rows:] = out[pad + rows - 1]
        return out
    # mirrored about the edge pixels, which are not repeated
    middle[:, :pad] = array[:, pad:0:-1]
    middle[:, pad + cols:] = array[:, cols - 1 - pad:cols - 1][:, ::-1]
    out[:pad] = out[pad + 1:2 * pad + 1][::-1]
    out[pad + rows:] = out[rows - 1:rows - 1 + pad][::-1]
    return out


def to_float32(array):
    """A C-contiguous float32 copy; values beyond its range become infinities, as in C."""
    with np.errstate(over="ignore"):
        if array.dtype.itemsize > 4 and array.dtype != np.float64:
            array = array.astype(np.float64)
        return np.asarray(array, dtype=np.float32, order="C")


def as_count(value, name):
    """`value` as an int >= 1; a bool is no count."""
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if isinstance(value, bool) or count < 1:
        raise ValueError(f"{name} must be an integer >= 1, got {value!r}")
    return count


def as_times(times):
    return as_count(times, "times")


def _as_float(value):
    """A real number as a Python float; integers beyond its range become infinities."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def as_threshold(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    value = _as_float(value)
    if math.isnan(value):
        raise ValueError(f"{name} must be a number, got NaN")
    with np.errstate(over="ignore"):
        return float(np.float32(value))


def as_thresholds(low, high, allow_negative=False):
    """(low, high) as float32 values, low <= high; negative only where allowed."""
    low, high = as_threshold(low, "low"), as_threshold(high, "high")
    if not allow_negative:
        for name, value in (("low", low), ("high", high)):
            if value < 0:
                raise ValueError(f"{name} must be >= 0, got {value!r}")
    return in_order(low, high)


def in_order(low, high):
    """(low, high) when low <= high."""
    if low > high:
        raise ValueError(f"low must be <= high, got low={low!r} and high={high!r}")
    return low, high


def require_size(array, shrink, what):
    """Refuses an image that a valid filter shrinking by `shrink` cannot take."""
    rows, cols = array.shape
    if rows < shrink or cols < shrink:
        raise ValueError(
            f"image of shape {array.shape} is too small for {what}: "
            f"it needs at least {shrink} rows and {shrink} columns")


def as_choice(value, name, allowed):
    """`value` when it is one of the `allowed` strings; the error names them all."""
    listing = ", ".join(repr(a) for a in allowed)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be one of {listing}, got {type(value).__name__}")
    if value not in allowed:
        raise ValueError(f"{name} must be one of {listing}, got {value!r}")
    return value


def as_quantile(value, name):
    """`value` as a float in [0, 1], kept in double precision."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    q = _as_float(value)
    if not 0.0 <= q <= 1.0:
        raise ValueError(f"{name} must be a quantile in [0, 1], got {value if math.isfinite(q) else q!r}")
    return q


def usable_cores():
    """The cores this process may run on (its affinity), at least 1."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1
