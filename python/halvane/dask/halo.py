"""Blocks computed from a window of their input that reaches into the
neighbouring blocks: the halo exchange behind every windowed stage.

A windowed stage maps an input of n rows to n - shrink rows. Output row o
depends on input rows o - margin .. o + margin + shrink (clipped to the
image), so a block of output rows [o0, o1) reads the input rows
[max(0, o0 - margin), min(n - shrink, o1 + margin) + shrink). The same holds
for columns. The function that computes a block gets that region and the
place of its own rows and columns in what the region yields.
"""

from bisect import bisect_right
from itertools import accumulate

import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import dask.array as da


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
        pieces = []
        if o1 > o0:
            first = bisect_right(edges, r0) - 1
            for b in range(first, len(chunks)):
                s, e = edges[b], edges[b + 1]
                if s >= r1:
                    break
                if e > r0:
                    pieces.append((b, max(r0, s) - s, min(r1, e) - s))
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


def block_keys(x):
    """The keys of x's blocks as a nested list, row by row."""
    return [[(x.name, i, j) for j in range(len(x.chunks[1]))] for i in range(len(x.chunks[0]))]

