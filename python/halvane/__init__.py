"""Halvane: exact, fast Canny edge detection on NumPy arrays.

Every stage gives the same bits on every machine and instruction set, and
releases the interpreter lock while it runs::

    import halvane as hv
    edges = hv.canny(hv.imread("photo.jpg"), low=40, high=100)  # uint8 0/255, same size
    hv.imwrite("edges.png", edges)
"""

from importlib.metadata import PackageNotFoundError, version as _version

from . import _core
from .files import imread, imwrite
from .options import CannyOptions
from .stages import (canny, double_threshold, gaussian_blur, hysteresis, non_max_suppression, quantile, sobel,
                     sobel_operator)
from .tensors import to_numpy, to_tensor

try:
    __version__ = _version("halvane")
except PackageNotFoundError:  # run from a build tree
    __version__ = "0+unknown"

__all__ = ["__version__", "simd", "opencv_version", "imread", "imwrite", "gaussian_blur", "sobel_operator",
           "sobel", "non_max_suppression", "quantile", "double_threshold", "hysteresis", "canny", "CannyOptions",
           "to_tensor", "to_numpy"]


def simd() -> str:
    """The instruction-set path of the kernels: "sse2", "avx2" or "avx512".

    Every path gives the same bits; this names the one a result was made
    with, for the record.
    """
    return _core.simd()


def opencv_version() -> str:
    """The version of the OpenCV library that reads and writes image files."""
    return _core.opencv_version()
