"""Hysteresis across tiles.

Each tile tracks its own edges first: strong pixels and the weak pixels
joined to them within the tile are edges, and weak components that touch
neither a strong pixel nor the tile's border can never become edges. What
is left open are the weak components that touch the border: only those
can be lit from a neighbour. A tile hands on a summary of its four edges
(0 no component, 1 an edge, 2.. its open components) and keeps a state of
two bits a pixel (edge, open).

The summaries are joined in a tree. Going up, a node joins the edges of
its children (up to FAN x FAN of them) across every border and corner
between them and hands on its own outer edges in the same form; a
component that reaches an edge pixel is lit for good, one that reaches no
outer edge of the node is settled unlit. Going down, each node learns
which of its open components its parent lit and tells each child which of
its own. A tile then lights its open components that were lit, by a flood
from their pixels on its border.
"""

import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import dask.array as da
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from halvane import _core
from halvane._inputs import as_image

# Codes of a summary's edge pixels.
LIT, FIRST_OPEN = 1, 2
FAN = 4


# --- one tile -----------------------------------------------------------------------------

def tracked(result):
    """(state, summary) from what halvane._core.tile_edges returns.

    state: (edge bits, open bits), row by row in numpy.packbits(...,
    bitorder="little") order. summary: (top, bottom, left, right, number of
    open components), the edges coded 0, LIT or an open component's
    number from FIRST_OPEN."""
    edges, open_, top, bottom, left, right, count = result
    return (edges, open_), (top, bottom, left, right, count)


def light(state, summary, lit, dtype):
    """The tile's edge map in `dtype` (0/255, False/True or 0.0/255.0):
    its edges, and its open components whose flag in `lit` is set."""
    top, bottom, left, right, _ = summary
    dtype = np.dtype(dtype)
    out = _core.tile_light(*state, len(left), len(top), top, bottom, left, right, lit,
                           1 if dtype == np.bool_ else 255)
    if dtype == np.bool_:
        return out.view(bool)
    return out if dtype == np.uint8 else out.astype(dtype)


# --- the tree -----------------------------------------------------------------------------

def _nodes(line, offset):
    """Node numbers of a coded edge: 0 for LIT, offset + k for open component k, -1 for none."""
    return np.where(line >= FIRST_OPEN, line - FIRST_OPEN + 1 + offset, np.where(line == LIT, 0, -1))


def _touching(a, b):
    """Node pairs across two facing lines of equal length: a[k] meets b[k-1], b[k], b[k+1]."""
    n = len(a)
    us, vs = [], []
    for d in (-1, 0, 1):
        ea = a[max(0, -d):n - max(0, d)]
        eb = b[max(0, d):n - max(0, -d)]
        both = (ea >= 0) & (eb >= 0)
        us.append(ea[both])
        vs.append(eb[both])
    return us, vs


def merge(grid):
    """(summary, plan) of a node from its children's summaries (a grid, row
    by row): its outer edges coded as a tile's, and what `down` needs."""
    counts = [s[4] for line in grid for s in line]
    offsets = np.cumsum([0] + counts)
    cols = len(grid[0])
    off = lambda i, j: offsets[i * cols + j]  # noqa: E731
    us, vs = [], []
    # Lines between rows of children, then between columns, each the
    # concatenation over the children along it, so corners are joined too.
    for i in range(len(grid) - 1):
        above = np.concatenate([_nodes(s[1], off(i, j)) for j, s in enumerate(grid[i])])
        below = np.concatenate([_nodes(s[0], off(i + 1, j)) for j, s in enumerate(grid[i + 1])])
        u, v = _touching(above, below)
        us += u
        vs += v
    for j in range(cols - 1):
        west = np.concatenate([_nodes(grid[i][j][3], off(i, j)) for i in range(len(grid))])
        east = np.concatenate([_nodes(grid[i][j + 1][2], off(i, j + 1)) for i in range(len(grid))])
        u, v = _touching(west, east)
        us += u
        vs += v
    n = int(offsets[-1]) + 1
    u = np.concatenate(us) if us else np.zeros(0, np.int64)
    v = np.concatenate(vs) if vs else np.zeros(0, np.int64)
    _, component = connected_components(coo_matrix((np.ones(len(u), np.int8), (u, v)), shape=(n, n)),
                                         directed=False)
    outer = (np.concatenate([_nodes(s[0], off(0, j)) for j, s in enumerate(grid[0])]),
             np.concatenate([_nodes(s[1], off(len(grid) - 1, j)) for j, s in enumerate(grid[-1])]),
             np.concatenate([_nodes(grid[i][0][2], off(i, 0)) for i in range(len(grid))]),
             np.concatenate([_nodes(grid[i][-1][3], off(i, cols - 1)) for i in range(len(grid))]))
    # Each component's code on the node's edges: LIT if it holds an edge
    # pixel, else an open number if it reaches an outer edge, else 0.
    code = np.zeros(component.max() + 1, np.int32)
    reached = np.unique(component[np.concatenate(outer)[np.concatenate(outer) >= 0]])
    reached = reached[reached != component[0]]
    code[reached] = FIRST_OPEN + np.arange(len(reached), dtype=np.int32)
    code[component[0]] = LIT
    summary = tuple(np.where(line >= 0, code[component[np.maximum(line, 0)]], 0).astype(np.int32)
                    for line in outer) + (len(reached),)
    return summary, (component, code, offsets)


def down(node, parent, index):
    """Per child of a node, the flags of its open components lit, given
    the node's own flags in parent[index] (None at the root: nothing
    outside it)."""
    component, code, offsets = node[1]
    lit = code == LIT
    if parent is not None:
        flags = parent[index]
        opened = code >= FIRST_OPEN
        lit[opened] = flags[code[opened] - FIRST_OPEN]
    node_lit = lit[component]
    return [node_lit[offsets[k] + 1:offsets[k + 1] + 1] for k in range(len(offsets) - 1)]


def _no_parent(summary):
    return [np.zeros(summary[4], bool)]


def _part(result, index):
    return result[index]


def _light_tile(result, lit_lists, index, dtype):
    state, summary = result
    return light(state, summary, lit_lists[index], dtype)


def join_and_light(dsk, name, results, dtype):
    """Adds to dsk the tree that joins the tiles' summaries and the tasks
    that light each tile: results[i][j] is the key of tile (i, j)'s
    (state, summary). The tiles' edge maps are the blocks (name, i, j)."""
    rows, cols = len(results), len(results[0])
    # The summaries apart from what stays with them (a tile's state, a
    # node's plan), so that only summaries travel up the tree.
    level = [[(f"{name}-summary", i, j) for j in range(cols)] for i in range(rows)]
    for i in range(rows):
        for j in range(cols):
            dsk[level[i][j]] = (_part, results[i][j], 1)
    # Up: levels of nodes, each merging FAN x FAN of the level below.
    levels = [level]
    depth = 0
    while len(level) > 1 or len(level[0]) > 1:
        depth += 1
        up, summaries = [], []
        for I in range(0, len(level), FAN):
            line, line_summaries = [], []
            for J in range(0, len(level[0]), FAN):
                key = (f"{name}-up", depth, I // FAN, J // FAN)
                dsk[key] = (merge, [row[J:J + FAN] for row in level[I:I + FAN]])
                line.append(key)
                summary = (f"{name}-up-summary", depth, I // FAN, J // FAN)
                dsk[summary] = (_part, key, 0)
                line_summaries.append(summary)
            up.append(line)
            summaries.append(line_summaries)
        levels.append(up)
        level = summaries
    if depth:
        del dsk[level[0][0]]   # the root's summary: nothing is outside it
    # Down: from the root, each node's flags per child.
    above = None   # (keys of the level above, as a grid)
    for d in range(len(levels) - 1, 0, -1):
        nodes = levels[d]
        keys = []
        for I, line in enumerate(nodes):
            out = []
            for J, key in enumerate(line):
                down_key = (f"{name}-down", d, I, J)
                if above is None:
                    dsk[down_key] = (down, key, None, 0)
                else:
                    pI, pJ = I // FAN, J // FAN
                    index = (I % FAN) * min(FAN, len(nodes[0]) - pJ * FAN) + J % FAN
                    dsk[down_key] = (down, key, above[pI][pJ], index)
                out.append(down_key)
            keys.append(out)
        above = keys
    if above is None:   # one tile: its own root
        dsk[f"{name}-root"] = (_no_parent, level[0][0])
    for i in range(rows):
        for j in range(cols):
            if above is None:
                parent, index = f"{name}-root", 0
            else:
                parent = above[i // FAN][j // FAN]
                index = (i % FAN) * min(FAN, cols - (j // FAN) * FAN) + j % FAN
            dsk[(name, i, j)] = (_light_tile, results[i][j], parent, index, dtype)


def _track(block, low, high):
    block = as_image(block)
    rows, cols = block.shape
    return tracked(_core.tile_edges(block, None, 1, low, high, 0, 0, rows, cols, "none"))


def hysteresis_blocks(x, low, high, dtype=np.float32):
    """hv.hysteresis of a dask array, joined across all blocks."""
    token = tokenize(x.name, low, high, np.dtype(dtype).str)
    name = f"hv-hysteresis-{token}"
    dsk = {}
    results = []
    for i in range(len(x.chunks[0])):
        results.append([])
        for j in range(len(x.chunks[1])):
            key = (f"{name}-track", i, j)
            dsk[key] = (_track, (x.name, i, j), low, high)
            results[-1].append(key)
    join_and_light(dsk, name, results, dtype)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[x])
    return da.Array(graph, name, x.chunks, meta=np.empty((0, 0), dtype))
