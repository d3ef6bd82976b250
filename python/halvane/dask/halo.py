"""Blocks computed from a window of their input that reaches into the
neighbouring blocks: the halo exchange behind every windowed stage.

A windowed stage maps an input of n rows to n - shrink rows. Output row o
depends on input rows o - margin .. o + margin + shrink (clipped to the
image), so a block of output rows [o0, o1) reads the input rows
[max(0, o0 - margin), min(n - shrink, o1 + margin) + shrink). The same holds
for columns. The function that computes a block gets that region and the
place of its own rows and columns in what the region yields.

The fused chain's tiles (Tiles, below) are centred on their input blocks,
pad the image at its outer edges only, and never assemble their window:
halvane._core reads it from the pieces band by band.
"""

from bisect import bisect_right
from itertools import accumulate

import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import dask.array as da

from halvane._inputs import PAD_MODES, to_float32


def merged_chunks(chunks, least):
    """Neighbouring chunks merged until each holds at least `least`
    (a single chunk shorter than that stays as it is)."""
    least = max(least, 1)
    out, run = [], 0
    for size in chunks:
        run += size
        if run >= least:
            out.append(run)
            run = 0
    if run:
        if out:
            out[-1] += run
        else:
            out.append(run)
    return tuple(out) or (0,)


def with_reach(x, reach):
    """x with chunks merged so that a window reaching `reach` past a block
    touches only the blocks next to it: at most 3 x 3 pieces per window."""
    chunks = tuple(merged_chunks(c, reach) for c in x.chunks)
    return x if chunks == x.chunks else x.rechunk(chunks)


def _bounds(chunks):
    return list(accumulate(chunks, initial=0))


def _pieces(edges, lo, hi):
    """(block, start, stop) of each block of an axis with block edges `edges`
    that overlaps [lo, hi), in the block's own coordinates."""
    pieces = []
    for b in range(bisect_right(edges, lo) - 1, len(edges) - 1):
        s, e = edges[b], edges[b + 1]
        if s >= hi:
            break
        if e > lo:
            pieces.append((b, max(lo, s) - s, min(hi, e) - s))
    return pieces


def _axis_plan(chunks, shrink, margin):
    """Per output block along one axis: (output start, output size,
    offset of the block in the region's result, [(input block, start, stop)])."""
    n = sum(chunks)
    n_out = n - shrink
    edges = _bounds(chunks)
    out_edges = sorted({min(e, n_out) for e in edges})
    if len(out_edges) == 1:
        out_edges.append(out_edges[0])  # one empty block
    plan = []
    for o0, o1 in zip(out_edges, out_edges[1:]):
        r0 = max(0, o0 - margin)
        r1 = min(n_out, o1 + margin) + shrink
        pieces = _pieces(edges, r0, r1) if o1 > o0 else []
        plan.append((o0, o1 - o0, o0 - r0, pieces))
    return plan


def _piece(block, r0, r1, c0, c1):
    # A copy, so a strip held for a neighbour does not keep the whole block alive.
    return block[r0:r1, c0:c1].copy()


# A block is computed in bands of rows of about this many pixels: every
# array of a band stays in cache, and the allocator can hand the same
# memory to the next band instead of asking the kernel for zeroed pages.
BAND_PIXELS = 1 << 20


def _run(fn, combine, dtype, rows, cols, top, left, shrink, margin, pieces, *args):
    if rows == 0 or cols == 0:
        return np.zeros((rows, cols), dtype)
    region = pieces[0][0] if len(pieces) == 1 and len(pieces[0]) == 1 else np.block(pieces)
    band = max(BAND_PIXELS // cols, 1)
    if rows <= band:
        return combine([fn(region, top, left, rows, cols, *args)])
    # The window of a band of output rows, within the region, as for a block within the image.
    n_out = region.shape[0] - shrink
    parts = []
    for start in range(top, top + rows, band):
        stop = min(start + band, top + rows)
        r0, r1 = max(0, start - margin), min(n_out, stop + margin) + shrink
        parts.append(fn(region[r0:r1], start - r0, left, stop - start, cols, *args))
    return combine(parts)


def stacked(parts):
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def windowed_layer(x, shrink, margin, fn, args, name, dtype, dependencies=(), combine=stacked):
    """A graph layer of one task per output block. fn(region, top, left,
    rows, cols, *args) gives rows x cols of output at (top, left) of what
    the region yields; a block is computed in bands of rows, and
    combine(list of the bands' results) is the block. `args` may hold keys
    of other collections in `dependencies`. Returns (graph, name, chunks,
    keys), keys a nested list of the block keys."""
    token = tokenize(x.name, shrink, margin, fn, args)
    name = f"{name}-{token}"
    piece_name = f"{name}-piece"
    x_chunks = x.chunks
    row_plan = _axis_plan(x_chunks[0], shrink, margin)
    col_plan = _axis_plan(x_chunks[1], shrink, margin)
    dsk = {}
    keys = []
    for i, (_, rows, top, row_pieces) in enumerate(row_plan):
        keys.append([])
        for j, (_, cols, left, col_pieces) in enumerate(col_plan):
            grid = []
            for bi, r0, r1 in row_pieces:
                line = []
                for bj, c0, c1 in col_pieces:
                    source = (x.name, bi, bj)
                    if (r0, r1, c0, c1) == (0, x_chunks[0][bi], 0, x_chunks[1][bj]):
                        line.append(source)
                    else:
                        key = (piece_name, i, j, bi, bj)
                        dsk[key] = (_piece, source, r0, r1, c0, c1)
                        line.append(key)
                grid.append(line)
            key = (name, i, j)
            dsk[key] = (_run, fn, combine, dtype, rows, cols, top, left, shrink, margin, grid, *args)
            keys[-1].append(key)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[x, *dependencies])
    chunks = (tuple(p[1] for p in row_plan), tuple(p[1] for p in col_plan))
    return graph, name, chunks, keys


def windowed(x, shrink, margin, fn, args, name, dtype=np.float32, dependencies=()):
    """The dask array of a windowed stage (see windowed_layer)."""
    graph, name, chunks, _ = windowed_layer(x, shrink, margin, fn, args, name, dtype, dependencies)
    return da.Array(graph, name, chunks, meta=np.empty((0, 0), dtype))


# --- tiles of a chain that pads the image at its outer edges ------------------------------

# numpy.pad's mode for each padding border.


class AxisTile:
    """One tile along one axis of the chain's output.

    Output [start, stop) is computed from the magnitude window [a, b) (the
    tile and one more pixel each side for suppression, within the output)
    and the input window of padded coordinates [a, b + 2 shrink). That
    window is the input rows [lo, hi) taken in the order `order` (indices
    into [lo, hi), -1 for a zero of the constant border), or, when `order`
    is None, simply [lo, hi). `pieces` are (block, first, last) of the input
    blocks that hold [lo, hi), in order.
    """

    __slots__ = ("start", "stop", "a", "b", "lo", "hi", "order", "pieces")

    def __init__(self, start, stop, a, b, lo, hi, order, pieces):
        self.start, self.stop, self.a, self.b = start, stop, a, b
        self.lo, self.hi, self.order, self.pieces = lo, hi, order, pieces

    @property
    def size(self):
        return self.stop - self.start

    @property
    def offset(self):
        """Where the tile starts in its magnitude window."""
        return self.start - self.a


def source_index(n, pad, border):
    """The input index of each padded coordinate: numpy.pad of arange(n),
    -1 where the constant border puts a zero."""
    index = np.arange(n, dtype=np.int64)
    if pad == 0:
        return index
    if border == "constant":
        return np.pad(index, pad, mode="constant", constant_values=-1)
    return np.pad(index, pad, mode=PAD_MODES[border])


def axis_tiles(chunks, shrink, border):
    """The tiles of one axis: one per input block, each centred on its
    block (the valid border trims `shrink` from the image's two ends)."""
    n = sum(chunks)
    pad = 0 if border == "valid" else shrink
    index = source_index(n, pad, border)
    centre = shrink - pad          # output o is centred on input o + centre
    n_out = n - 2 * centre
    edges = _bounds(chunks)
    tiles = []
    for k in range(len(chunks)):
        start = min(max(edges[k] - centre, 0), n_out)
        stop = min(max(edges[k + 1] - centre, 0), n_out)
        if stop <= start:
            tiles.append(AxisTile(start, start, start, start, 0, 0, None, []))
            continue
        a, b = max(0, start - 1), min(n_out, stop + 1)
        source = index[a:b + 2 * shrink]
        inside = source[source >= 0]
        lo, hi = int(inside.min()), int(inside.max()) + 1
        order = source - lo
        order[source < 0] = -1
        if np.array_equal(order, np.arange(hi - lo)):
            order = None
        pieces = _pieces(edges, lo, hi)
        tiles.append(AxisTile(start, stop, a, b, lo, hi, order, pieces))
    # Tiles that are empty at the ends go, unless every tile is empty.
    return [t for t in tiles if t.size] or tiles[:1]


def _cut(block, bounds):
    # Copies, so a strip held for a neighbour does not keep the whole block alive.
    return tuple(block[r0:r1, c0:c1].copy() for r0, r1, c0, c1 in bounds)


# Inputs that the tile functions read as they are: float32 holds every
# uint8 and uint16 value exactly.
READ_AS_IS = (np.dtype(np.float32), np.dtype(np.uint8), np.dtype(np.uint16))


def pieces_of(grid):
    """A tile's grid of pieces (arrays, or [strips, index] of a neighbour's
    strips) as arrays with contiguous rows that halvane._core's tile
    functions read: float32, uint8 or uint16 as they are, anything else
    rounded to float32 as halvane's inputs are."""
    out = []
    for line in grid:
        out.append([])
        for p in line:
            piece = p if isinstance(p, np.ndarray) else p[0][p[1]]
            size = piece.dtype.itemsize
            if piece.dtype not in READ_AS_IS or (piece.shape[1] > 1 and piece.strides[1] != size) \
                    or piece.strides[0] % size:
                piece = to_float32(piece)
            out[-1].append(piece)
    return out


class Tiles:
    """The output tiles of a chain on x, and the graph that gives each tile
    its input window: a task per tile receives its own block whole and
    from each neighbour a strip (one task per block cuts all the strips
    its neighbours need)."""

    def __init__(self, x, shrink, border, name):
        self.rows = axis_tiles(x.chunks[0], shrink, border)
        self.cols = axis_tiles(x.chunks[1], shrink, border)
        self.chunks = (tuple(t.size for t in self.rows), tuple(t.size for t in self.cols))
        self.strips_name = f"{name}-strips"
        self.dsk = {}
        self.sources = {}
        wanted = {}   # block -> list of bounds its neighbours want
        for i, rt in enumerate(self.rows):
            for j, ct in enumerate(self.cols):
                grid = []
                for bi, r0, r1 in rt.pieces:
                    line = []
                    for bj, c0, c1 in ct.pieces:
                        whole = (r0, r1, c0, c1) == (0, x.chunks[0][bi], 0, x.chunks[1][bj])
                        if whole:
                            line.append((x.name, bi, bj))
                        else:
                            bounds = wanted.setdefault((bi, bj), [])
                            bounds.append((r0, r1, c0, c1))
                            line.append(((self.strips_name, bi, bj), len(bounds) - 1))
                    grid.append(line)
                self.sources[i, j] = grid
        for (bi, bj), bounds in wanted.items():
            self.dsk[(self.strips_name, bi, bj)] = (_cut, (x.name, bi, bj), bounds)

    def window_args(self, i, j):
        """(grid, row order, column order) of tile (i, j): see pieces_of and
        AxisTile."""
        grid = [[p if isinstance(p[0], str) else [p[0], p[1]] for p in line] for line in self.sources[i, j]]
        return grid, self.rows[i].order, self.cols[j].order

    def geometry(self, i, j):
        """(top, left, rows, cols) of tile (i, j) in its magnitude window."""
        rt, ct = self.rows[i], self.cols[j]
        return rt.offset, ct.offset, rt.size, ct.size
