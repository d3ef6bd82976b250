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

from halvane import _core
from halvane._inputs import require_size
from halvane.options import quantile_threshold

from . import quantiles
from .components import join_and_light, tracked
from .halo import Tiles, pieces_of, with_reach

# The largest magnitude is searched from here, so a NaN never wins.
NO_MAGNITUDE = np.float32(-(2.0**31))
FAN_IN = 32


# --- per tile -----------------------------------------------------------------------------

def _pieces(window):
    """(pieces, row order, column order) for halvane._core, None for an
    empty tile (the whole output is empty)."""
    grid, row_order, col_order = window
    if not grid or not grid[0]:
        return None
    return pieces_of(grid), row_order, col_order


def _factor(largest):
    return np.float32(0) if largest == 0 else np.float32(255) / np.float32(largest)


def _empty(geometry):
    _, _, rows, cols = geometry
    return tracked(_core.tile_edges(np.zeros((rows, cols), np.float32), None, 1, 0, 0, 0, 0, rows, cols, "none"))


def _gradients(window, times, suppression):
    """(magnitude, codes, largest) of the window: its Sobel magnitude after
    `times` blur passes, the direction codes for gradient suppression."""
    return _core.tile_gradients(*window, times, suppression == "gradient")


def _edges(magnitude, codes, factor, low, high, geometry, suppression):
    return tracked(_core.tile_edges(magnitude, codes, factor, low, high, *geometry, suppression))


# --- tasks --------------------------------------------------------------------------------

def _absolute(window, times, suppression, low, high, geometry):
    window = _pieces(window)
    if window is None:
        return _empty(geometry)
    return tracked(_core.tile_canny(*window, times, suppression, low, high, *geometry))


def _kept(window, times, suppression, low, geometry, scale):
    """(what the tile keeps, what the global step needs from it).

    "relative": the largest magnitude of the window, and the gradients of
    the pixels that can still become edges: one whose magnitude scaled by
    that largest is below `low` cannot under the image's largest (which
    is no smaller, and rounding is monotone), and is dropped.
    "quantile": the whole gradients, and round one's counts."""
    window = _pieces(window)
    if window is None:
        return None, (NO_MAGNITUDE if scale == "relative" else quantiles.compact(np.zeros(0, np.int64)))
    magnitude, codes, largest = _gradients(window, times, suppression)
    if scale == "relative":
        kept = _core.tile_prune(magnitude, codes, _factor(largest), low, *geometry)
        return (kept, magnitude.shape), np.float32(largest)
    return (magnitude, codes), quantiles.compact(_core.tile_counts(magnitude, *geometry, None)[0])


def _second(first, rounds, geometry):
    """Round two's counts of the tile, for the buckets chosen in round one."""
    if first[0] is None or rounds is None:
        return []
    magnitude = first[0][0]
    counts = _core.tile_counts(magnitude, *geometry, [bucket for bucket, _ in rounds])
    return [quantiles.compact(line) for line in counts]


def _finish(first, global_step, low, high, geometry, suppression, scale):
    if first[0] is None:
        return _empty(geometry)
    if scale == "relative":
        (bits, values, codes), shape = first[0]
        return tracked(_core.tile_edges_packed(bits, values, codes, *shape, _factor(global_step), low, high,
                                               *geometry, suppression))
    low, high = global_step
    magnitude, codes = first[0]
    return _edges(magnitude, codes, 1, low, high, geometry, suppression)


def _part(result, index):
    return result[index]


def _largest_of(parts):
    return np.fmax.reduce(np.array(parts, np.float32), initial=NO_MAGNITUDE)


def _choose(total, qs):
    return quantiles.choose(total, qs)


def _thresholds(totals, rounds, qs):
    """The quantiles as the chain's thresholds."""
    return tuple(quantile_threshold(v) for v in quantiles.resolve(totals, rounds, len(qs)))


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
                dsk[kept[i][j]] = (_kept, list(tiles.window_args(i, j)), times, suppression, options.low,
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

    join_and_light(dsk, name, results, options.dtype)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[x])
    return da.Array(graph, name, tiles.chunks, meta=np.empty((0, 0), options.dtype))
