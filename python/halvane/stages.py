"""The stages of the Canny edge detector, and the whole chain fused, on arrays."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _core
from ._inputs import as_image, as_thresholds, as_times, require_size

__all__ = ["gaussian_blur", "sobel_operator", "sobel", "non_max_suppression",
           "double_threshold", "hysteresis", "canny"]


def gaussian_blur(image: npt.ArrayLike, times: int = 1) -> npt.NDArray[np.float32]:
    """Smooth an image with the normalised 5x5 Gaussian, `times` times.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        Gray image of real numbers; converted to float32.
    times : int, optional
        Number of passes, at least 1.

    Returns
    -------
    numpy.ndarray of float32, shape (rows - 4*times, cols - 4*times)
        Each pass is a valid cross-correlation: it removes 2 pixels on every side.

    Raises
    ------
    TypeError
        `image` does not hold real numbers, or `times` is not an integer.
    ValueError
        `image` is not 2-D, `times` < 1, or the image has fewer than
        4*times rows or columns.

    Notes
    -----
    The weights are 2, 4, 5, 4, 2 / 4, 9, 12, 9, 4 / 5, 12, 15, 12, 5 / ...,
    each divided by 159 in float32; every output is the sum of its 25
    products in row-major order, so the result is the same bits on every
    machine and instruction set. Nothing is printed.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> hv.gaussian_blur(np.ones((10, 12)), times=2).shape
    (2, 4)
    """
    image = as_image(image)
    times = as_times(times)
    require_size(image, 4 * times, f"{times} blur pass(es)")
    return _core.gaussian_blur(image, times)


def sobel_operator(image: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Sobel gradient magnitude, scaled so that its largest value is 255.

    Parameters
    ----------
    image : array_like, shape (rows, cols)

    Returns
    -------
    numpy.ndarray of float32, shape (rows - 2, cols - 2)
        ``sqrt(gy*gy + gx*gx) * (255 / largest)``; an image whose largest
        magnitude is 0 gives zeros.

    Raises
    ------
    TypeError, ValueError
        As for `gaussian_blur`; the image needs at least 2 rows and columns.

    Notes
    -----
    Output size: 2 px smaller in each axis (valid 3x3 windows). The scale
    depends on the whole image: see `sobel` for the unscaled gradients.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> step = np.repeat([[0.0] * 3 + [100.0] * 3], 4, axis=0)
    >>> hv.sobel_operator(step)[0]
    array([  0., 255., 255.,   0.], dtype=float32)
    """
    image = as_image(image)
    require_size(image, 2, "the Sobel operator")
    return _core.sobel_operator(image)


def sobel(image: npt.ArrayLike) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """The unscaled Sobel gradients: gx, gy and the magnitude.

    Parameters
    ----------
    image : array_like, shape (rows, cols)

    Returns
    -------
    gx, gy, magnitude : numpy.ndarray of float32, each (rows - 2, cols - 2)
        gx from the taps -1 0 1 / -2 0 2 / -1 0 1, gy from -1 -2 -1 / 0 0 0 /
        1 2 1 (cross-correlation, every tap summed in row-major order), and
        ``sqrt(gy*gy + gx*gx)``.

    Raises
    ------
    TypeError, ValueError
        As for `sobel_operator`.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> gx, gy, magnitude = hv.sobel(np.arange(16.0).reshape(4, 4))
    >>> float(gx[0, 0]), float(gy[0, 0])
    (8.0, 32.0)
    """
    image = as_image(image)
    require_size(image, 2, "the Sobel operator")
    gx, gy, magnitude, _largest = _core.sobel(image)
    return gx, gy, magnitude


def non_max_suppression(image: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Keep the pixels that are a maximum along one of the four lines through them.

    Parameters
    ----------
    image : array_like, shape (rows, cols)

    Returns
    -------
    numpy.ndarray of float32, same shape
        An interior pixel keeps its value when it is >= both neighbours
        horizontally, vertically or along either diagonal; every other pixel,
        the border included, becomes 0.

    Raises
    ------
    TypeError, ValueError
        `image` is not a 2-D array of real numbers.
    """
    return _core.non_max_suppression(as_image(image))


def double_threshold(image: npt.ArrayLike, low: float, high: float) -> npt.NDArray[np.float32]:
    """Class every pixel: 255 at or above `high`, 50 at or above `low`, else 0.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
    low, high : float
        Thresholds, rounded to float32; ``low <= high``. NaN pixels are 0.

    Returns
    -------
    numpy.ndarray of float32, same shape, values 0, 50 and 255

    Raises
    ------
    TypeError
        A threshold is not a real number.
    ValueError
        A threshold is NaN, or ``low > high``.
    """
    low, high = as_thresholds(low, high, allow_negative=True)
    return _core.double_threshold(as_image(image), low, high)


def hysteresis(image: npt.ArrayLike, low: float, high: float) -> npt.NDArray[np.float32]:
    """Edges by hysteresis: strong pixels and the weak pixels joined to them.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        Usually the output of `non_max_suppression`.
    low, high : float
        Thresholds, ``0 <= low <= high``, rounded to float32.

    Returns
    -------
    numpy.ndarray of float32, same shape
        255 where the pixel is >= `high`, or >= `low` and joined to such a
        pixel through pixels >= `low` (8-connected); 0 elsewhere.

    Raises
    ------
    TypeError
        A threshold is not a real number.
    ValueError
        A threshold is NaN or negative, or ``low > high``.
    """
    low, high = as_thresholds(low, high)
    return _core.hysteresis(as_image(image), low, high)


def canny(image: npt.ArrayLike, low: float, high: float, times: int = 1) -> npt.NDArray[np.float32]:
    """The whole edge detector, fused: blur, Sobel, suppression, hysteresis.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        Gray image of real numbers, for example from `imread`.
    low, high : float
        Hysteresis thresholds on the scaled gradient (0 to 255),
        ``0 <= low <= high``.
    times : int, optional
        Number of blur passes, at least 1.

    Returns
    -------
    numpy.ndarray of float32, shape (rows - 4*times - 2, cols - 4*times - 2)
        255.0 on edges, 0.0 elsewhere.

    Raises
    ------
    TypeError
        `image` does not hold real numbers, or an argument has the wrong type.
    ValueError
        `image` is not 2-D or is smaller than 4*times + 2 in an axis; a
        threshold is NaN or negative; ``low > high``; `times` < 1.

    Notes
    -----
    The result is, bit for bit, ``hysteresis(non_max_suppression(
    sobel_operator(gaussian_blur(image, times))), low, high)``, computed in
    cache-sized bands with one output allocation. The interpreter lock is
    released while it runs, and Ctrl-C stops it.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> square = np.zeros((40, 40)); square[10:30, 10:30] = 200
    >>> edges = hv.canny(square, 20, 60)
    >>> edges.shape, sorted(set(edges.ravel().tolist()))
    ((34, 34), [0.0, 255.0])
    """
    image = as_image(image)
    low, high = as_thresholds(low, high)
    times = as_times(times)
    require_size(image, 4 * times + 2, f"{times} blur pass(es) and the Sobel operator")
    return _core.canny(image, low, high, times)
