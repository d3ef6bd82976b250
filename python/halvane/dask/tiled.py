"""hv.canny on a dask array, tile by tile.

Every output tile (one per input block) is computed from a window of the
input that reaches 2 times + 2 pixels into its neighbours, padded at the
image's outer edges as numpy.pad pads the whole image. The window gives
the tile's gradients (and one more pixel each side, for suppression).

- scale="absolute": the tile goes on at once to suppression, thresholds
  and its own hysteresis.
- scale="relative": the tile keeps its gradients and hands on its largest
  magnitude; once the largest of the whole image is known (a tree of
  maxima), it scales, suppresses and thresholds.
- scale="quantile": the tile keeps its gradients and hands on counts of
  its magnitudes; two rounds of counts summed in trees give the exact
  quantiles (see quantiles.py), then the tile goes on.

Hysteresis then joins the tiles in a tree (see components.py).
"""

import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import dask.array as da

import halvane as hv
from halvane._inputs import require_size

from . import quantiles
from .components import NONE, STRONG, WEAK, join_and_light, track
from .halo import Tiles, assemble, with_reach

# The largest magnitude is searched from here, so a NaN never wins.
NO_MAGNITUDE = np.float32(-(2.0**31))
FAN_IN = 32
# A quantile threshold of 0 would make every suppressed pixel weak; the
# chain uses the smallest positive float32 instead (magnitude > 0).
SMALLEST = float(np.finfo(np.float32).smallest_subnormal)


# --- per tile -----------------------------------------------------------------------------

def _window(grid, row_order, col_order):
    # No pieces: the tile is empty (the whole output is).
    return assemble(grid, row_order, col_order) if grid and grid[0] else None


def gradients(window, times, suppression):
    """(magnitude, gx, gy) of the window after `times` blur passes; gx and gy None for "lines"."""
    if window is None:
        return np.zeros((0, 0), np.float32), None, None
    gx, gy, magnitude = hv.sobel(hv.gaussian_blur(window, times))
    if suppression == "lines":
        return magnitude, None, None
    return magnitude, gx, gy


def classes(store, factor, low, high, geometry, suppression):
    """The tile's class map (NONE, WEAK, STRONG) from its gradients:
    magnitude times `factor` (if not None), suppressed, thresholded."""
    magnitude, gx, gy = store
    top, left, rows, cols = geometry
    if rows == 0 or cols == 0:
        return np.zeros((rows, cols), np.uint8)
    if factor is not None:
        with np.errstate(invalid="ignore"):   # inf * 0 is NaN, as in halvane
            magnitude = magnitude * factor
    if suppression == "lines":
        thin = hv.non_max_suppression(magnitude)
    else:
        thin = hv.non_max_suppression(magnitude, "gradient", gx=gx, gy=gy)
    thin = thin[top:top + rows, left:left + cols]
    strong = thin >= np.float32(high)
    weak = (thin >= np.float32(low)) & ~strong
    return strong * np.uint8(STRONG) | weak * np.uint8(WEAK)


def _own(magnitude, geometry):
    top, left, rows, cols = geometry
    return magnitude[top:top + rows, left:left + cols]


def _largest(values):
    return np.fmax.reduce(values, axis=None, initial=NO_MAGNITUDE)


def _factor(largest):
    return np.float32(0) if largest == 0 else np.float32(255) / np.float32(largest)


# --- tasks --------------------------------------------------------------------------------

def _absolute(window, times, suppression, low, high, geometry):
    return track(classes(gradients(_window(*window), times, suppression), None, low, high, geometry, suppression))


def _kept(window, times, suppression, geometry, scale):
    """(gradients, what the global step needs): the largest magnitude, or round one's counts."""
    store = gradients(_window(*window), times, suppression)
    if scale == "relative":
        return store, _largest(store[0])
    return store, quantiles.high_counts(_own(store[0], geometry))


def _second(first, rounds, geometry):
    return quantiles.low_counts(_own(first[0][0], geometry), rounds)


def _finish(first, global_step, low, high, geometry, suppression, scale):
    if scale == "relative":
        factor = _factor(global_step)
    else:
        factor = None
        low, high = global_step
    return track(classes(first[0], factor, low, high, geometry, suppression))


def _part(result, index):
    return result[index]


def _largest_of(parts):
    return _largest(np.array(parts, np.float32))


def _choose(total, qs):
    return quantiles.choose(total, qs)


def _thresholds(totals, rounds, qs):
    """The quantiles as thresholds; one that is 0 becomes the smallest positive float32."""
    values = quantiles.resolve(totals, rounds, len(qs))
    return tuple(SMALLEST if v == 0 else v for v in values)


def _tree(dsk, name, keys, combine, fan=FAN_IN):
    """The key of combine() over keys, reduced in a tree of `fan`."""
    level = list(keys)
    depth = 0
    while len(level) > fan:
        nxt = []
        for n in range(0, len(level), fan):
            key = (f"{name}-partial", depth, n // fan)
            dsk[key] = (combine, level[n:n + fan])
            nxt.append(key)
        level = nxt
        depth += 1
    dsk[name] = (combine, level)
    return name


# --- the graph ----------------------------------------------------------------------------

def canny(x, options):
    """The dask array of hv.canny(x, **options) (a CannyOptions)."""
    shrink = options.shrink
    if options.border == "valid":
        require_size(x, 2 * shrink, f"{options.times} blur pass(es) and the Sobel operator")
    token = tokenize(x.name, options.low, options.high, options.times, options.suppression, options.scale,
                     options.border, options.dtype.str)
    name = f"hv-canny-{token}"
    x = with_reach(x, shrink + 1)
    tiles = Tiles(x, shrink, options.border, name)
    dsk = dict(tiles.dsk)
    rows, cols = len(tiles.rows), len(tiles.cols)
    results = [[(f"{name}-tile", i, j) for j in range(cols)] for i in range(rows)]
    times, suppression, scale = options.times, options.suppression, options.scale

    if scale == "absolute":
        for i in range(rows):
            for j in range(cols):
                dsk[results[i][j]] = (_absolute, list(tiles.window_args(i, j)), times, suppression,
                                      options.low, options.high, tiles.geometry(i, j))
    else:
        kept = [[(f"{name}-kept", i, j) for j in range(cols)] for i in range(rows)]
        parts = []
        for i in range(rows):
            for j in range(cols):
                dsk[kept[i][j]] = (_kept, list(tiles.window_args(i, j)), times, suppression,
                                   tiles.geometry(i, j), scale)
                part = (f"{name}-part", i, j)
                dsk[part] = (_part, kept[i][j], 1)
                parts.append(part)
        if scale == "relative":
            global_step = _tree(dsk, f"{name}-largest", parts, _largest_of)
        else:
            qs = [options.low, options.high]
            total = _tree(dsk, f"{name}-counts", parts, quantiles.add)
            rounds = f"{name}-rounds"
            dsk[rounds] = (_choose, total, qs)
            seconds = []
            for i in range(rows):
                for j in range(cols):
                    key = (f"{name}-second", i, j)
                    dsk[key] = (_second, kept[i][j], rounds, tiles.geometry(i, j))
                    seconds.append(key)
            totals = _tree(dsk, f"{name}-low-counts", seconds, quantiles.add_low)
            global_step = f"{name}-thresholds"
            dsk[global_step] = (_thresholds, totals, rounds, qs)
        for i in range(rows):
            for j in range(cols):
                dsk[results[i][j]] = (_finish, kept[i][j], global_step, options.low, options.high,
                                      tiles.geometry(i, j), suppression, scale)

    join_and_light(dsk, name, results, tiles.chunks, options.dtype)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[x])
    return da.Array(graph, name, tiles.chunks, meta=np.empty((0, 0), options.dtype))
