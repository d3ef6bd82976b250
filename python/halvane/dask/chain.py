"""The edge chain on dask arrays.

Every block is computed by halvane's own functions on a window of the
input, so a block equals the same part of the function applied to the
whole image. For the stages, the Sobel scale needs the largest magnitude
of the whole image (a reduction that runs first; the input is then read a
second time, cloned and bound to that reduction, so no block is held
while the reduction waits), and hysteresis joins components across blocks
(see components.py). The fused chain is tiled.py.
"""

import math

import numpy as np
import dask.array as da
from dask.base import tokenize
from dask.delayed import Delayed
from dask.graph_manipulation import bind
from dask.highlevelgraph import HighLevelGraph

import halvane as hv
from halvane import _core
from halvane._inputs import as_image, as_thresholds, as_times, require_size
from halvane.options import CannyOptions

from . import tiled
from .components import hysteresis_blocks
from .halo import windowed, windowed_layer, with_reach
from .tiled import FAN_IN, NO_MAGNITUDE, factor_of


def _image(x):
    """x as a dask array, checked as halvane checks an image, without its data."""
    if not isinstance(x, da.Array):
        x = da.asarray(x)
    if any(math.isnan(n) for n in x.shape):
        raise ValueError("the chunk sizes of x are unknown; call x.compute_chunk_sizes() first")
    # A stand-in with x's dtype and shape whose storage is one element.
    stand_in = np.broadcast_to(np.zeros((), x.dtype), x.shape)
    as_image(stand_in[:1, :1] if x.ndim == 2 else stand_in)
    return x


def _magnitude(region, times):
    if times:
        region = hv.gaussian_blur(region, times, border="valid")
    return hv.sobel(region, border="valid")[2]


def _largest(values):
    return np.fmax.reduce(values, axis=None, initial=NO_MAGNITUDE)


def _scale(magnitude, largest):
    # inf * 0 (an infinite magnitude scaled by 255 / inf) is NaN, as in halvane.
    with np.errstate(invalid="ignore"):
        return magnitude * factor_of(largest)


def _band_largest(region, top, left, rows, cols, times):
    return _largest(_magnitude(region, times))


def _block_largest(bands):
    return np.full((1, 1), _largest(np.array(bands, np.float32)), np.float32)


def _largest_of_parts(parts):
    return _largest(np.concatenate([p.ravel() for p in parts]))


def _blur(region, top, left, rows, cols, times):
    return hv.gaussian_blur(region, times, border="valid")


def _scaled(region, top, left, rows, cols, times, largest):
    return _scale(_magnitude(region, times), largest)


def _suppressed(region, top, left, rows, cols):
    return hv.non_max_suppression(region)[top:top + rows, left:left + cols].copy()


def _threshold(block, low, high):
    return hv.double_threshold(block, low, high)


def _largest_magnitude(x, shrink, times):
    """A Delayed of the largest Sobel magnitude over the whole image
    (after `times` blur passes), reduced in a tree of FAN_IN."""
    graph, name, _, keys = windowed_layer(x, shrink, 0, _band_largest, (times,), "hv-block-largest", np.float32,
                                          combine=_block_largest)
    parts = da.Array(graph, name, tuple((1,) * len(line) for line in (keys, keys[0])),
                     meta=np.empty((0, 0), np.float32))
    final = f"hv-largest-{tokenize(name)}"
    level = [k for line in keys for k in line]
    dsk = {}
    depth = 0
    while len(level) > FAN_IN:
        groups = [level[i:i + FAN_IN] for i in range(0, len(level), FAN_IN)]
        level = []
        for n, group in enumerate(groups):
            key = (f"{final}-partial", depth, n)
            dsk[key] = (_largest_of_parts, group)
            level.append(key)
        depth += 1
    dsk[final] = (_largest_of_parts, level)
    return Delayed(final, HighLevelGraph.from_collections(final, dsk, dependencies=[parts]))


def _after_scale(x, shrink, times, margin, fn, extra, name, dtype):
    """fn on windows of x once the largest magnitude is known; x is cloned
    and bound to the reduction, so it is read again instead of held."""
    largest = _largest_magnitude(x, shrink, times)
    return windowed(bind(x, largest), shrink, margin, fn, (times, largest.key, *extra), name, dtype,
                    dependencies=[largest])


def gaussian_blur(x, times=1):
    """hv.gaussian_blur of a dask array: (H - 4 times, W - 4 times), lazily."""
    x = _image(x)
    times = as_times(times)
    shrink = 2 * _core.BLUR_SHRINK * times
    require_size(x, shrink, f"{times} blur pass(es)")
    return windowed(with_reach(x, shrink), shrink, 0, _blur, (times,), "hv-gaussian-blur")


def sobel_operator(x):
    """hv.sobel_operator of a dask array: (H - 2, W - 2), scaled by the
    largest magnitude of the whole image."""
    x = _image(x)
    shrink = 2 * _core.SOBEL_SHRINK
    require_size(x, shrink, "the Sobel operator")
    return _after_scale(with_reach(x, shrink), shrink, 0, 0, _scaled, (), "hv-sobel-operator", np.float32)


def non_max_suppression(x):
    """hv.non_max_suppression of a dask array: same size, border 0."""
    x = _image(x)
    return windowed(with_reach(x, 2), 0, 1, _suppressed, (), "hv-non-max-suppression")


def double_threshold(x, low, high):
    """hv.double_threshold of a dask array: 255, 50 or 0 per pixel."""
    x = _image(x)
    low, high = as_thresholds(low, high, allow_negative=True)
    return x.map_blocks(_threshold, low, high, dtype=np.float32, meta=np.empty((0, 0), np.float32))


def hysteresis(x, low, high):
    """hv.hysteresis of a dask array: weak pixels joined to strong ones
    across every block border."""
    x = _image(x)
    low, high = as_thresholds(low, high)
    return hysteresis_blocks(x, low, high)


def canny(x, low, high, times=1, *, suppression="gradient", scale="absolute", border="reflect", dtype=np.uint8):
    """hv.canny of a dask array, lazily, equal bit for bit whatever the
    chunks and the scheduler.

    Takes the options of hv.canny with its defaults (see
    halvane.options.CannyOptions). The result has the input's shape and
    chunks (chunks thinner than 2 times + 2 are merged first) unless
    border="valid": then it is 2 (2 times + 1) smaller, each block centred
    on its input block. It holds 0/255 (uint8), False/True or 0.0/255.0
    (float32).

    Each input block is read once. scale="absolute" needs no global step
    before hysteresis; "relative" waits for the largest gradient magnitude
    and "quantile" for two rounds of counts over the whole image, the
    tiles holding their gradients meanwhile."""
    x = _image(x)
    options = CannyOptions(low, high, times, suppression, scale, border, dtype)
    return tiled.canny(x, options)
