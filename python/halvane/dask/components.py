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
from scipy import ndimage
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

# Class codes of a tile's class map.
NONE, WEAK, STRONG = 0, 1, 2
# Codes of a summary's edge pixels.
LIT, FIRST_OPEN = 1, 2
EIGHT = np.ones((3, 3), bool)
FAN = 4


# --- one tile -----------------------------------------------------------------------------

def _pack(mask):
    return np.packbits(mask, axis=None, bitorder="little")


def _unpack(bits, shape):
    n = shape[0] * shape[1]
    return np.unpackbits(bits, count=n, bitorder="little").reshape(shape).view(bool)


def track(classes):
    """(state, summary) of a tile's class map (NONE, WEAK, STRONG).

    state: (shape, edge bits, open bits). summary: (top, bottom, left,
    right, number of open components), the edges coded 0, LIT or an open
    component's number from FIRST_OPEN."""
    rows, cols = classes.shape
    if rows == 0 or cols == 0:
        empty = np.zeros(0, bool)
        return ((rows, cols), _pack(empty), _pack(empty)), \
            (np.zeros(cols, np.int32), np.zeros(cols, np.int32), np.zeros(rows, np.int32),
             np.zeros(rows, np.int32), 0)
    labels, count = ndimage.label(classes != NONE, structure=EIGHT)
    strong = np.zeros(count + 1, bool)
    strong[labels[classes == STRONG]] = True
    strong[0] = False
    sides = (labels[0], labels[-1], labels[:, 0], labels[:, -1])
    on_border = np.unique(np.concatenate(sides))
    open_ids = on_border[(on_border != 0) & ~strong[on_border]]
    code = np.zeros(count + 1, np.int32)
    code[strong] = LIT
    code[open_ids] = FIRST_OPEN + np.arange(len(open_ids), dtype=np.int32)
    edges = strong[labels]
    is_open = np.zeros(count + 1, bool)
    is_open[open_ids] = True
    state = ((rows, cols), _pack(edges), _pack(is_open[labels]))
    summary = tuple(code[s] for s in sides) + (len(open_ids),)
    return state, summary


def light(state, summary, lit, dtype):
    """The tile's edge map in `dtype` (0/255, False/True or 0.0/255.0):
    its edges, and its open components whose flag in `lit` is set."""
    shape, edge_bits, open_bits = state
    edges = _unpack(edge_bits, shape)
    if len(lit) and lit.any():
        top, bottom, left, right, _ = summary
        rows, cols = shape
        seeds = np.zeros(shape, bool)
        for line, where in ((top, (0, slice(None))), (bottom, (rows - 1, slice(None))),
                            (left, (slice(None), 0)), (right, (slice(None), cols - 1))):
            hit = line >= FIRST_OPEN
            hit[hit] = lit[line[hit] - FIRST_OPEN]
            seeds[where] |= hit
        is_open = _unpack(open_bits, shape)
        labels, _ = ndimage.label(is_open, structure=EIGHT)
        chosen = np.zeros(labels.max() + 1, bool)
        chosen[labels[seeds]] = True
        chosen[0] = False
        edges = edges | chosen[labels]
    return as_edges(edges, dtype)


def as_edges(edges, dtype):
    """A boolean edge map as 0/255 (uint8), False/True or 0.0/255.0 (float32)."""
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return edges
    return edges.astype(dtype) * dtype.type(255)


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


def merge(grid, of_nodes):
    """(summary, plan) of a node from its children's summaries (a grid, row
    by row; of_nodes: the children are nodes, whose results hold theirs):
    its outer edges coded as a tile's, and what `down` needs."""
    if of_nodes:
        grid = [[child[0] for child in line] for line in grid]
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


def _summary_of(result):
    return result[1]


def _light_tile(result, lit_lists, index, dtype):
    state, summary = result
    return light(state, summary, lit_lists[index], dtype)


def join_and_light(dsk, name, results, chunks, dtype):
    """Adds to dsk the tree that joins the tiles' summaries and the tasks
    that light each tile: results[i][j] is the key of tile (i, j)'s
    (state, summary). The tiles' edge maps are the blocks (name, i, j)."""
    rows, cols = len(results), len(results[0])
    level = [[(f"{name}-summary", i, j) for j in range(cols)] for i in range(rows)]
    for i in range(rows):
        for j in range(cols):
            dsk[level[i][j]] = (_summary_of, results[i][j])
    # Up: levels of nodes, each merging FAN x FAN of the level below.
    levels = [level]
    depth = 0
    while len(level) > 1 or len(level[0]) > 1:
        depth += 1
        up = []
        for I in range(0, len(level), FAN):
            line = []
            for J in range(0, len(level[0]), FAN):
                key = (f"{name}-up", depth, I // FAN, J // FAN)
                children = [row[J:J + FAN] for row in level[I:I + FAN]]
                dsk[key] = (merge, children, depth > 1)
                line.append(key)
            up.append(line)
        levels.append(up)
        level = up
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


def _track_classes(classes):
    # 255, 50 and 0 of a double threshold as the class codes.
    return track((classes == 255) * np.uint8(STRONG) | (classes == 50) * np.uint8(WEAK))


def hysteresis_of_classes(classes, dtype=np.float32):
    """Edges of a dask class map (uint8 255/50/0), joined across all blocks."""
    token = tokenize(classes.name, np.dtype(dtype).str)
    name = f"hv-hysteresis-{token}"
    dsk = {}
    results = []
    for i in range(len(classes.chunks[0])):
        results.append([])
        for j in range(len(classes.chunks[1])):
            key = (f"{name}-track", i, j)
            dsk[key] = (_track_classes, (classes.name, i, j))
            results[-1].append(key)
    join_and_light(dsk, name, results, classes.chunks, dtype)
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[classes])
    return da.Array(graph, name, classes.chunks, meta=np.empty((0, 0), dtype))
