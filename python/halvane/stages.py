"""The stages of the Canny edge detector, and the whole chain fused, on arrays."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _core
from ._inputs import as_choice, as_image, as_quantile, as_thresholds, as_times, require_size

__all__ = ["gaussian_blur", "sobel_operator", "sobel", "non_max_suppression", "quantile",
           "double_threshold", "hysteresis", "canny"]

SUPPRESSIONS = ("lines", "gradient")
SCALES = ("relative", "absolute", "quantile")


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


def non_max_suppression(image: npt.ArrayLike, suppression: str = "lines", *,
                        gx: npt.ArrayLike | None = None,
                        gy: npt.ArrayLike | None = None) -> npt.NDArray[np.float32]:
    """Thin a gradient magnitude to the pixels where it peaks.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        A gradient magnitude, from `sobel_operator` or `sobel`.
    suppression : {"lines", "gradient"}, optional
        "lines": keep a pixel that is a maximum along any of the four lines
        through it. "gradient": keep it only where it peaks across the edge,
        along its own gradient direction; needs `gx` and `gy`.
    gx, gy : array_like, shape (rows, cols), keyword only
        The gradients of the same pixels (from `sobel`), for "gradient".

    Returns
    -------
    numpy.ndarray of float32, same shape
        Kept pixels hold their value; every other pixel, the border
        included, is 0. Images under 3x3 give zeros.

    Raises
    ------
    TypeError
        An array does not hold real numbers, or `suppression` is not a string.
    ValueError
        An array is not 2-D; `suppression` is not "lines" or "gradient";
        "gradient" without `gx` and `gy`, "lines" with them, or gradients of
        another shape than `image`.

    Notes
    -----
    "lines": an interior pixel stays when it is >= both neighbours
    horizontally, vertically or along either diagonal. Next to a step, two
    pixels or more stay, and short whiskers leave the contours.

    "gradient" is the quantised non-maximum suppression of the Canny
    detector (J. Canny, "A Computational Approach to Edge Detection", IEEE
    PAMI 8(6), 1986) with the four sectors of R. C. Gonzalez and R. E.
    Woods, "Digital Image Processing", 3rd ed., 2008, sec. 10.2.6: the
    gradient direction is rounded to the row, the column or a diagonal,
    whichever is within 22.5 degrees. In float32, with
    ``t22 = float32(tan 22.5deg)`` and ``t67 = float32(tan 67.5deg)`` and each
    product rounded once, the first test that holds picks the neighbours:

    - ``|gy| <= |gx| * t22``: left and right;
    - ``|gy| >= |gx| * t67``: up and down;
    - gx and gy both > 0 or both < 0: up-left and down-right;
    - otherwise: up-right and down-left.

    The pixel stays when it is > the first neighbour (left, up, up-left or
    up-right) and >= the second: of two equal maxima side by side, the first
    stays, so a two-pixel-wide ridge thins to one. No angle is computed, so
    the result is the same bits on every machine. A zero gradient compares
    left and right; a NaN anywhere in the comparison suppresses the pixel.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> step = np.repeat([[0.0] * 4 + [100.0] * 4], 5, axis=0)
    >>> gx, gy, magnitude = hv.sobel(step)
    >>> hv.non_max_suppression(magnitude)[1]
    array([  0.,   0., 400., 400.,   0.,   0.], dtype=float32)
    >>> hv.non_max_suppression(magnitude, "gradient", gx=gx, gy=gy)[1]
    array([  0.,   0., 400.,   0.,   0.,   0.], dtype=float32)
    """
    suppression = as_choice(suppression, "suppression", SUPPRESSIONS)
    image = as_image(image)
    if suppression == "lines":
        if gx is not None or gy is not None:
            raise ValueError("gx and gy are for suppression='gradient' only")
        return _core.non_max_suppression(image)
    if gx is None or gy is None:
        raise ValueError("suppression='gradient' needs gx and gy (see hv.sobel)")
    gx, gy = as_image(gx, "gx"), as_image(gy, "gy")
    for name, array in (("gx", gx), ("gy", gy)):
        if array.shape != image.shape:
            raise ValueError(f"{name} must have the image's shape {image.shape}, got {array.shape}")
    return _core.gradient_suppression(image, gx, gy)


def quantile(image: npt.ArrayLike, q: float) -> float:
    """An exact quantile of an image's values, for example of a gradient magnitude.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
    q : float
        In [0, 1].

    Returns
    -------
    float
        With the n values that are not NaN sorted ascending, the one at index
        ``floor(q * (n - 1))`` (in double precision): an element of the
        image, never an interpolation. NaN when every value is NaN or the
        image is empty.

    Raises
    ------
    TypeError
        `image` does not hold real numbers, or `q` is not a real number.
    ValueError
        `image` is not 2-D, or `q` is NaN or outside [0, 1].

    Notes
    -----
    Exact for any size, without a sort: one pass counts the values by their
    high 16 bits, a second copies the few in the quantile's bucket, and a
    selection among those finds it. It equals
    ``numpy.quantile(values, q, method="lower")`` of the values that are not
    NaN. These are the thresholds of ``canny(..., scale="quantile")``.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> hv.quantile(np.array([[3.0, np.nan, 1.0], [2.0, 5.0, 4.0]]), 0.5)
    3.0
    """
    q = as_quantile(q, "q")
    return float(_core.quantiles(as_image(image), [q])[0])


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


def canny(image: npt.ArrayLike, low: float, high: float, times: int = 1, *,
          suppression: str = "lines", scale: str = "relative") -> npt.NDArray[np.float32]:
    """The whole edge detector, fused: blur, Sobel, suppression, hysteresis.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        Gray image of real numbers, for example from `imread`.
    low, high : float
        Hysteresis thresholds, ``0 <= low <= high``; what they mean depends
        on `scale`.
    times : int, optional
        Number of blur passes, at least 1.
    suppression : {"lines", "gradient"}, keyword only
        "lines" (default): a pixel stays when it is a maximum along any of
        four lines. "gradient": only across the edge, along its gradient
        direction, so edges are one pixel wide (see `non_max_suppression`).
    scale : {"relative", "absolute", "quantile"}, keyword only
        "relative" (default): thresholds on the gradient magnitude scaled so
        that the image's largest is 255, so one bright spot moves every edge.
        "absolute": thresholds on the raw Sobel magnitude (a step of height h
        gives 4*h). "quantile": `low` and `high` in [0, 1] are quantiles of
        the raw magnitude over the image (see `quantile`), for example 0.8
        and 0.9.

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
        threshold is NaN or negative, or above 1 with ``scale="quantile"``;
        ``low > high``; `times` < 1; `suppression` or `scale` is not one of
        the names above.

    Notes
    -----
    The result is, bit for bit, the stages composed::

        blurred = gaussian_blur(image, times)
        gx, gy, m = sobel(blurred)
        s = sobel_operator(blurred) if scale == "relative" else m
        thin = non_max_suppression(s, suppression, gx=gx, gy=gy)  # "lines": without gx, gy
        if scale == "quantile":
            low, high = quantile(m, low), quantile(m, high)
        edges = hysteresis(thin, low, high)

    computed in cache-sized bands with one output allocation. The defaults
    are the chain of the `_ombrix` stages. The interpreter lock is released
    while it runs, and Ctrl-C stops it.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> square = np.zeros((40, 40)); square[10:30, 10:30] = 200
    >>> edges = hv.canny(square, 20, 60)
    >>> edges.shape, sorted(set(edges.ravel().tolist()))
    ((34, 34), [0.0, 255.0])
    >>> thin = hv.canny(square, 100, 300, suppression="gradient", scale="absolute")
    >>> int(edges.sum() // 255), int(thin.sum() // 255)
    (372, 76)
    """
    image = as_image(image)
    suppression = as_choice(suppression, "suppression", SUPPRESSIONS)
    scale = as_choice(scale, "scale", SCALES)
    if scale == "quantile":
        low, high = as_quantile(low, "low"), as_quantile(high, "high")
        if low > high:
            raise ValueError(f"low must be <= high, got low={low!r} and high={high!r}")
    else:
        low, high = as_thresholds(low, high)
    times = as_times(times)
    require_size(image, 4 * times + 2, f"{times} blur pass(es) and the Sobel operator")
    return _core.canny(image, low, high, times, suppression, scale)
