"""hv.canny on a dask array, tile by tile.

Every output tile (one per input block) is computed from a window of the
input that reaches 2 times + 2 pixels into its neighbours, padded at the
image's outer edges as numpy.pad pads the whole image. The window gives
the tile's gradients (and one more pixel each side, for suppression).

- scale="absolute": the tile goes on at once to suppression, thresholds
  and its own hysteresis.
- scale="relative": the tile keeps the gradients that can still become
  edges and hands on its largest magnitude; once the largest of the whole
  image is known (a tree of maxima), it scales, suppresses and thresholds.
- scale="quantile": the tile keeps its gradients and hands on counts of
  its magnitudes; two rounds of counts summed in trees give the exact
  quantiles (see quantiles.py). Round one bounds the low threshold, so
  between the rounds a tile where few magnitudes can pass it cuts its
  gradients to those that can still become edges, as on the relative
  scale; then it goes on.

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
NO_MAGNITUDE = np.float32(_core.NO_MAGNITUDE)
FAN_IN = 32
# On the quantile scale, a tile packs its gradients between the rounds when
# at most this share of its magnitudes can pass the low threshold.
SPARSE = 0.1


# --- per tile -----------------------------------------------------------------------------

def _pieces(window):
    """(pieces, row order, column order) for halvane._core, None for an
    empty tile (the whole output is empty)."""
    grid, row_order, col_order = window
    if not grid or not grid[0]:
        return None
    return pieces_of(grid), row_order, col_order


def factor_of(largest):
    """The relative scale's factor for the image's largest magnitude."""
    return np.float32(_core.scale_factor(largest))


def _empty(geometry):
    _, _, rows, cols = geometry
    return tracked(_core.tile_edges(np.zeros((rows, cols), np.float32), None, 1, 0, 0, 0, 0, rows, cols, "none"))


# --- tasks --------------------------------------------------------------------------------

def _absolute(window, times, suppression, low, high, geometry):
    window = _pieces(window)
    if window is None:
        return _empty(geometry)
    return tracked(_core.tile_canny(*window, times, suppression, low, high, *geometry))


def _kept(window, times, suppression, low, geometry, scale):
    """(what the tile keeps, what the global step needs from it).

    "relative": the largest magnitude of the window, and the gradients of
    the pixels that can still become edges, cut as they are made, band by
    band: one whose magnitude scaled by the window's largest so far is
    below `low` cannot pass it under the image's largest (which is no
    smaller, and rounding is monotone), and is dropped.
    "quantile": the whole gradients, and round one's counts."""
    window = _pieces(window)
    if window is None:
        return None, (NO_MAGNITUDE if scale == "relative" else quantiles.compact(np.zeros(0, np.int64)))
    if scale == "relative":
        kept, shape, largest = _core.tile_candidates(*window, times, suppression == "gradient", low, *geometry)
        return (kept, shape), np.float32(largest)
    magnitude, codes, _ = _core.tile_gradients(*window, times, suppression == "gradient")
    return (magnitude, codes), quantiles.compact(_core.tile_counts(magnitude, *geometry, None)[0])


def _second(first, rounds, geometry):
    """(what the tile keeps, round two's counts of the tile, for the buckets
    chosen in round one).

    The low threshold lies in the first bucket chosen, so no magnitude
    below that bucket's least value can pass it. Where the tile's own
    counts say few pass (sparse candidates), only the gradients that can
    still become edges are kept, packed; where many do, packing would cost
    more than it saves, and the whole gradients are kept."""
    if first[0] is None:
        return None, []
    (magnitude, codes), (buckets, counts) = first
    if rounds is None:   # no magnitude is a number: nothing to count, no threshold to cut by
        return ("whole", magnitude, codes), []
    low_bucket = rounds[0][0]
    above = int(counts[buckets >= low_bucket].sum())
    seconds = _core.tile_counts(magnitude, *geometry, [bucket for bucket, _ in rounds])
    seconds = [quantiles.compact(line) for line in seconds]
    if above > SPARSE * max(int(counts.sum()), 1):
        return ("whole", magnitude, codes), seconds
    kept = _core.tile_prune(magnitude, codes, 1, quantiles.value_of(low_bucket << 16), *geometry)
    return ("packed", kept, magnitude.shape), seconds


def _finish(kept, global_step, low, high, geometry, suppression, scale):
    """The tile's edges tracked, from what it kept across the global step."""
    if kept[0] is None:
        return _empty(geometry)
    if scale == "relative":
        form, factor = ("packed", *kept[0]), factor_of(global_step)
    else:
        form, factor = kept[0], 1
        low, high = global_step
    if form[0] == "whole":
        _, magnitude, codes = form
        return tracked(_core.tile_edges(magnitude, codes, factor, low, high, *geometry, suppression))
    _, (bits, values, codes), shape = form
    return tracked(_core.tile_edges_packed(bits, values, codes, *shape, factor, low, high, *geometry, suppression))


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
                    part = (f"{name}-second-part", i, j)
                    dsk[part] = (_part, key, 1)
                    kept[i][j] = key
                    seconds.append(part)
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
