"""Hysteresis across blocks.

Each block of a class map (uint8: 255 strong, 50 weak, 0 none) is labelled
on its own (8-connected components of the non-zero pixels). Components that
touch a block's edge are the only ones a neighbour can reach, so a block
hands on just its edge labels and which of them hold a strong pixel. One
task joins those across every block border (side by side, and corner to
corner across a block corner), and each block then lights its components
that hold a strong pixel or were joined to one. Labelling is deterministic,
so the last step labels the block again instead of keeping the labels.
"""

import operator

import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
import dask.array as da
from scipy import ndimage
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from .halo import block_keys

STRONG = 255
EIGHT = np.ones((3, 3), bool)


def _label(classes):
    labels, count = ndimage.label(classes != 0, structure=EIGHT)
    strong = np.zeros(count + 1, bool)
    strong[labels[classes == STRONG]] = True
    strong[0] = False
    return labels, strong


def edge_summary(classes):
    """(edge labels, their strong flags, top, bottom, left, right): the four
    edges as 1-based indices into the edge labels, 0 for no component."""
    rows, cols = classes.shape
    if rows == 0 or cols == 0:
        empty = np.zeros(0, np.int32)
        return empty, np.zeros(0, bool), np.zeros(cols, np.int32), np.zeros(cols, np.int32), \
            np.zeros(rows, np.int32), np.zeros(rows, np.int32)
    labels, strong = _label(classes)
    edges = (labels[0], labels[-1], labels[:, 0], labels[:, -1])
    ids = np.unique(np.concatenate(edges))
    ids = ids[ids != 0]
    coded = tuple(np.where(e != 0, np.searchsorted(ids, e) + 1, 0).astype(np.int32) for e in edges)
    return (ids, strong[ids], *coded)


def _touching(a, b, base_a, base_b):
    """Node pairs for two facing edges of equal length: a[k] meets b[k-1], b[k], b[k+1]."""
    us, vs = [], []
    n = len(a)
    for d in (-1, 0, 1):
        ea = a[max(0, -d):n - max(0, d)]
        eb = b[max(0, d):n - max(0, -d)]
        both = (ea != 0) & (eb != 0)
        us.append(ea[both].astype(np.int64) + base_a - 1)
        vs.append(eb[both].astype(np.int64) + base_b - 1)
    return us, vs


def join(summaries):
    """Per block (row by row), the labels of its edge components joined to a
    strong pixel anywhere, given every block's edge_summary as a nested list."""
    rows, cols = len(summaries), len(summaries[0])
    flat = [s for line in summaries for s in line]
    sizes = [len(s[0]) for s in flat]
    base = np.cumsum([0] + sizes)
    at = lambda i, j: (summaries[i][j], base[i * cols + j])  # noqa: E731
    us, vs = [], []
    for i in range(rows):
        for j in range(cols):
            (_, _, _, bottom, _, right), b = at(i, j)
            if j + 1 < cols:
                (_, _, _, _, left, _), b2 = at(i, j + 1)
                u, v = _touching(right, left, b, b2)
                us += u
                vs += v
            if i + 1 < rows:
                (_, _, top, _, _, _), b2 = at(i + 1, j)
                u, v = _touching(bottom, top, b, b2)
                us += u
                vs += v
                # Corners: this block's bottom-right pixel meets the first pixel of
                # the block below-right, its bottom-left the last of the block below-left.
                if len(bottom):
                    for dj, mine, theirs in ((1, -1, 0), (-1, 0, -1)):
                        if 0 <= j + dj < cols:
                            (_, _, top2, _, _, _), b3 = at(i + 1, j + dj)
                            if len(top2) and bottom[mine] and top2[theirs]:
                                us.append(np.array([bottom[mine] + b - 1]))
                                vs.append(np.array([top2[theirs] + b3 - 1]))
    nodes = int(base[-1])
    if nodes == 0:
        return [s[0] for s in flat]
    u = np.concatenate(us) if us else np.zeros(0, np.int64)
    v = np.concatenate(vs) if vs else np.zeros(0, np.int64)
    graph = coo_matrix((np.ones(len(u), np.float32), (u, v)), shape=(nodes, nodes))
    _, component = connected_components(graph, directed=False)
    strong = np.concatenate([s[1] for s in flat])
    lit = np.zeros(component.max() + 1, bool)
    lit[component[strong]] = True
    node_lit = lit[component]
    return [s[0][node_lit[base[k]:base[k + 1]]] for k, s in enumerate(flat)]


def light(classes, joined):
    """The block's edges: 255 where its component holds a strong pixel or was joined to one."""
    if classes.size == 0:
        return np.zeros(classes.shape, np.float32)
    labels, on = _label(classes)
    on[joined] = True
    value = np.where(on, np.float32(255), np.float32(0))
    return np.take(value, labels)


def hysteresis_of_classes(classes):
    """Edges (float32 255/0) of a dask class map, joined across all blocks."""
    token = tokenize(classes.name)
    summary, joined, picked, name = (f"hv-{s}-{token}" for s in ("edge-summary", "join", "joined", "hysteresis"))
    keys = block_keys(classes)
    dsk = {}
    for line in keys:
        for key in line:
            dsk[(summary, *key[1:])] = (edge_summary, key)
    cols = len(classes.chunks[1])
    dsk[joined] = (join, [[(summary, *key[1:]) for key in line] for line in keys])
    for line in keys:
        for key in line:
            i, j = key[1:]
            dsk[(picked, i, j)] = (operator.getitem, joined, i * cols + j)
            dsk[(name, i, j)] = (light, key, (picked, i, j))
    graph = HighLevelGraph.from_collections(name, dsk, dependencies=[classes])
    return da.Array(graph, name, classes.chunks, meta=np.empty((0, 0), np.float32))
