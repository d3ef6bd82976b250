"""The stages of the Canny edge detector, and the whole chain fused, on arrays."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _core
from ._inputs import (as_array, as_choice, as_count, as_image, as_quantile, as_thresholds, as_times, padded_image,
                      require_size, usable_cores)
from .options import EDGE_DTYPES, SUPPRESSIONS, Border, Scale, Suppression, as_border, checked_options

__all__ = ["gaussian_blur", "sobel_operator", "sobel", "non_max_suppression", "quantile",
           "double_threshold", "hysteresis", "canny"]


# Images canny reads without converting them first (float32 too, once C-contiguous).
_READ_AS_THEY_ARE = (np.dtype(np.uint8), np.dtype(np.uint16))
# The chain's name for each edge map type: numpy makes dtype.name anew at
# every use, which took a quarter of canny's time on a small image.
_EDGE_TYPE_NAMES = {dtype: dtype.name for dtype in EDGE_DTYPES}


def _bordered(image, shrink, border, what):
    """The float32 image a valid filter taking `shrink` pixels per side reads.

    A padding border pads by exactly that, so the valid filter gives the
    input's size; "valid" pads nothing and needs an image big enough.
    """
    array = as_array(image)
    if border == "valid":
        array = as_image(array)
        require_size(array, 2 * shrink, what)
        return array
    return padded_image(array, shrink, border)


def gaussian_blur(image: npt.ArrayLike, times: int = 1, *, border: Border = "reflect") -> npt.NDArray[np.float32]:
    """Smooth an image with the normalised 5x5 Gaussian, `times` times.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        Gray image of real numbers (uint8, uint16, float, ...); converted to float32.
    times : int, optional
        Number of passes, at least 1.
    border : {"reflect", "replicate", "edge", "constant", "valid"}, keyword only
        What lies beyond the image. "reflect" (default): the image mirrored
        about its edge pixels (numpy.pad mode "reflect"); "replicate" or
        "edge": its edge pixels repeated; "constant": zeros; "valid":
        nothing, so each pass removes 2 pixels on every side.

    Returns
    -------
    numpy.ndarray of float32
        Shape (rows, cols); (rows - 4*times, cols - 4*times) with "valid".

    Raises
    ------
    TypeError
        `image` does not hold real numbers or is a masked array, or `times`
        is not an integer.
    ValueError
        `image` is not 2-D, `times` < 1, `border` is not one of the names
        above, or with "valid" the image has fewer than 4*times rows or columns.

    Notes
    -----
    A padding border is, bit for bit, the valid blur of the image padded
    by 2*times pixels per side::

        gaussian_blur(image, times, border=b)
        == gaussian_blur(numpy.pad(image, 2 * times, mode), times, border="valid")

    with mode "reflect" for "reflect", "edge" for "replicate" and "edge",
    "constant" (zeros) for "constant". The passes are not padded one by one.

    The weights are 2, 4, 5, 4, 2 / 4, 9, 12, 9, 4 / 5, 12, 15, 12, 5 / ...,
    each divided by 159 in float32; every output is the sum of its 25
    products in row-major order, so the result is the same bits on every
    machine and instruction set. Nothing is printed.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> hv.gaussian_blur(np.ones((10, 12)), times=2).shape
    (10, 12)
    >>> hv.gaussian_blur(np.ones((10, 12)), times=2, border="valid").shape
    (2, 4)
    """
    times = as_times(times)
    image = _bordered(image, _core.BLUR_SHRINK * times, as_border(border), f"{times} blur pass(es)")
    return _core.gaussian_blur(image, times)


def sobel_operator(image: npt.ArrayLike, *, border: Border = "reflect") -> npt.NDArray[np.float32]:
    """Sobel gradient magnitude, scaled so that its largest value is 255.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
    border : {"reflect", "replicate", "edge", "constant", "valid"}, keyword only
        As for `gaussian_blur`; "valid" makes the result 2 px smaller in each axis.

    Returns
    -------
    numpy.ndarray of float32
        ``sqrt(gy*gy + gx*gx) * (255 / largest)``, shape (rows, cols), or
        (rows - 2, cols - 2) with "valid"; an image whose largest magnitude
        is 0 gives zeros.

    Raises
    ------
    TypeError, ValueError
        As for `gaussian_blur`; with "valid" the image needs at least 2 rows
        and columns.

    Notes
    -----
    A padding border is, bit for bit, the valid operator on
    ``numpy.pad(image, 1, mode)`` (modes as for `gaussian_blur`); the
    largest magnitude is taken over that result. The scale depends on the
    whole image: see `sobel` for the unscaled gradients.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> step = np.repeat([[0.0] * 3 + [100.0] * 3], 4, axis=0)
    >>> hv.sobel_operator(step, border="valid")[0]
    array([  0., 255., 255.,   0.], dtype=float32)
    >>> hv.sobel_operator(step)[0]
    array([  0.,   0., 255., 255.,   0.,   0.], dtype=float32)
    """
    image = _bordered(image, _core.SOBEL_SHRINK, as_border(border), "the Sobel operator")
    return _core.sobel_operator(image)


def sobel(image: npt.ArrayLike, *,
          border: Border = "reflect") -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    """The unscaled Sobel gradients: gx, gy and the magnitude.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
    border : {"reflect", "replicate", "edge", "constant", "valid"}, keyword only
        As for `sobel_operator`.

    Returns
    -------
    gx, gy, magnitude : numpy.ndarray of float32, each (rows, cols), or (rows - 2, cols - 2) with "valid"
        gx from the taps -1 0 1 / -2 0 2 / -1 0 1, gy from -1 -2 -1 / 0 0 0 /
        1 2 1 (cross-correlation, every tap summed in row-major order), and
        ``sqrt(gy*gy + gx*gx)``. A padding border is the valid result on
        ``numpy.pad(image, 1, mode)``, as for `sobel_operator`.

    Raises
    ------
    TypeError, ValueError
        As for `sobel_operator`.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> gx, gy, magnitude = hv.sobel(np.arange(16.0).reshape(4, 4), border="valid")
    >>> float(gx[0, 0]), float(gy[0, 0])
    (8.0, 32.0)
    """
    image = _bordered(image, _core.SOBEL_SHRINK, as_border(border), "the Sobel operator")
    return _core.sobel(image)


def non_max_suppression(image: npt.ArrayLike, suppression: Suppression = "lines", *,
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
        An array does not hold real numbers or is a masked array, or
        `suppression` is not a string.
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
    array([  0.,   0.,   0., 400., 400.,   0.,   0.,   0.], dtype=float32)
    >>> hv.non_max_suppression(magnitude, "gradient", gx=gx, gy=gy)[1]
    array([  0.,   0.,   0., 400.,   0.,   0.,   0.,   0.], dtype=float32)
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
          suppression: Suppression = "gradient", scale: Scale = "absolute", border: Border = "reflect",
          dtype: npt.DTypeLike = np.uint8, out: np.ndarray | None = None,
          threads: int | None = None) -> np.ndarray:
    """The whole edge detector, fused: blur, Sobel, suppression, hysteresis.

    Parameters
    ----------
    image : array_like, shape (rows, cols)
        Gray image of real numbers (uint8, uint16, float, ...), for example
        from `imread`.
    low, high : float
        Hysteresis thresholds, ``0 <= low <= high``; what they mean depends
        on `scale`.
    times : int, optional
        Number of blur passes, at least 1.
    suppression : {"gradient", "lines"}, keyword only
        "gradient" (default): a pixel stays only where it peaks across the
        edge, along its gradient direction, so edges are one pixel wide.
        "lines": where it is a maximum along any of four lines (see
        `non_max_suppression`).
    scale : {"absolute", "relative", "quantile"}, keyword only
        "absolute" (default): thresholds on the raw Sobel magnitude, where a
        step of height h gives 4*h, the meaning of OpenCV's Canny
        thresholds with the L2 gradient. "relative": on the magnitude scaled
        so that the image's largest is 255 (so `high` <= 255, and one bright
        spot moves every edge). "quantile": `low` and `high` in [0, 1] are
        quantiles of the raw magnitude over the image (see `quantile`), for
        example 0.8 and 0.9; a quantile that comes out as 0 means "any
        magnitude above 0", so flat regions never become edges.
    border : {"reflect", "replicate", "edge", "constant", "valid"}, keyword only
        What lies beyond the image (see `gaussian_blur`). "reflect"
        (default) and the other padding borders give an edge map of the
        image's own size; "valid" one 2*times + 1 pixels smaller on every side.
    dtype : {numpy.uint8, bool, numpy.float32}, keyword only
        The edge map's type: 0/255 (default), False/True or 0.0/255.0.
    out : numpy.ndarray, keyword only
        An array to fill and return instead of a new one: the result's shape
        and `dtype`, C-contiguous, writable, sharing no memory with `image`.
        It is written only once the result is complete.
    threads : int, keyword only
        Threads that share the work, shares of the rows in turn; the result is
        the same bits for any number. Default: the cores this process may
        run on (``os.sched_getaffinity``) for images of a million pixels or
        more, one for smaller ones.

    Returns
    -------
    numpy.ndarray of `dtype`
        Edges set, everything else 0; shape (rows, cols), or
        (rows - 4*times - 2, cols - 4*times - 2) with ``border="valid"``.

    Raises
    ------
    TypeError
        `image` does not hold real numbers or is a masked array, or an
        argument has the wrong type.
    ValueError
        `image` is not 2-D, or with "valid" smaller than 4*times + 2 in an
        axis; a threshold is NaN or negative, above 255 with
        ``scale="relative"`` or above 1 with ``scale="quantile"``;
        ``low > high``; `times` < 1; `threads` < 1; an option is not one of
        the names above; `out` does not fit.

    Notes
    -----
    The result is, bit for bit, the stages composed on the image padded
    once by ``s = 2*times + 1`` pixels per side (mode as in `gaussian_blur`;
    no padding for "valid")::

        padded = numpy.pad(image, s, mode)
        blurred = gaussian_blur(padded, times, border="valid")
        gx, gy, m = sobel(blurred, border="valid")
        g = sobel_operator(blurred, border="valid") if scale == "relative" else m
        thin = non_max_suppression(g, suppression, gx=gx, gy=gy)  # "lines": without gx, gy
        if scale == "quantile":
            low, high = quantile(m, low), quantile(m, high)  # 0 becomes the smallest positive float32
        edges = hysteresis(thin, low, high)  # then as `dtype`

    computed in cache-sized bands: the relative and quantile scales keep one
    full-size float image of magnitudes (the result itself when it is
    float32), the absolute scale only a band of them. With the options of
    the `_ombrix` chain, ::

        canny(x, low, high, times, suppression="lines", scale="relative", border="valid", dtype=numpy.float32)

    equals ``hysterisis(non_max_suppression(sobel_operator(gaussian_blur(t, times))), low, high)``
    of `_ombrix` on the same image, bit for bit. The interpreter lock is
    released while it runs, and Ctrl-C stops it.

    Examples
    --------
    >>> import numpy as np, halvane as hv
    >>> square = np.zeros((40, 40)); square[10:30, 10:30] = 200
    >>> edges = hv.canny(square, 40, 100)
    >>> edges.shape, edges.dtype, sorted(np.unique(edges).tolist())
    ((40, 40), dtype('uint8'), [0, 255])
    >>> lines = hv.canny(square, 20, 60, suppression="lines", scale="relative")
    >>> int(np.count_nonzero(edges)), int(np.count_nonzero(lines))
    (76, 372)
    """
    array = as_array(image)
    options = checked_options(low, high, times, suppression, scale, border, dtype)
    rows, cols = array.shape
    shrink = options.shrink
    if options.border == "valid":
        size = f"{options.times} blur pass(es) and the Sobel operator"
        require_size(array, 2 * shrink, size)
        rows, cols = rows - 2 * shrink, cols - 2 * shrink
    threads = _threads_for(threads, rows * cols)
    if out is not None:
        _check_out(out, (rows, cols), options.dtype, array)
    # the chain pads and widens narrow integers itself, a band at a time
    source = np.ascontiguousarray(array) if array.dtype in _READ_AS_THEY_ARE else as_image(array)
    return _core.canny(source, options.low, options.high, options.times, options.suppression, options.scale,
                       options.border, _EDGE_TYPE_NAMES[options.dtype], out,
                       min(threads, max(rows, 1), _MOST_THREADS))


# Pixels from which more threads than one pay for starting them.
_THREADED_PIXELS = 1 << 20
# More threads than this would only wait for cores (the core also uses at most one a row).
_MOST_THREADS = 1024


def _threads_for(threads, pixels):
    if threads is None:
        if pixels < _THREADED_PIXELS:
            return 1
        return usable_cores()
    return as_count(threads, "threads")


def _check_out(out, shape, dtype, image):
    if not isinstance(out, np.ndarray) or isinstance(out, np.ma.MaskedArray):
        raise TypeError(f"out must be a numpy.ndarray, got {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out must have the result's shape {shape}, got {out.shape}")
    if out.dtype != dtype:
        raise ValueError(f"out must have the dtype {dtype} asked for (dtype=), got {out.dtype}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("out must be writable")
    if np.may_share_memory(out, image):
        raise ValueError("out must not share memory with image")
