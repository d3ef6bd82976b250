"""halvane.dask: every block equal, bit for bit, to the halvane function on the whole image."""

import os
import subprocess
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import halvane as hv  # noqa: E402
import halvane.dask as hvd  # noqa: E402
from halvane import batch  # noqa: E402
from halvane.dask import halo, tiled  # noqa: E402
from halvane import _core  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    """A real two-process cluster for the whole module, closed after it."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as local, \
            distributed.Client(local, set_as_default=False) as client:
        yield client


@pytest.fixture(params=["threads", "distributed"])
def compute(request):
    if request.param == "threads":
        return lambda y: y.compute(scheduler="threads")
    client = request.getfixturevalue("cluster")
    return lambda y: client.compute(y).result()


def scene(rows, cols, seed=0):
    """Flat tiles of random grey with noise on top: edges everywhere, of every strength."""
    rng = np.random.default_rng(seed)
    tiles = np.kron(rng.random((rows // 10 + 1, cols // 10 + 1)) * 255, np.ones((10, 10)))[:rows, :cols]
    return (tiles + rng.random((rows, cols)) * 30).astype(np.float32)


def assert_same_bits(got, want):
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


class VALID:
    """halvane's stages as halvane.dask's stages compute them: valid borders."""
    gaussian_blur = staticmethod(lambda a, times=1: hv.gaussian_blur(a, times, border="valid"))
    sobel_operator = staticmethod(lambda a: hv.sobel_operator(a, border="valid"))
    non_max_suppression, double_threshold, hysteresis = hv.non_max_suppression, hv.double_threshold, hv.hysteresis


STAGES = {
    "gaussian_blur": (lambda m, a: m.gaussian_blur(a, 2)),
    "sobel_operator": (lambda m, a: m.sobel_operator(a)),
    "non_max_suppression": (lambda m, a: m.non_max_suppression(a)),
    "double_threshold": (lambda m, a: m.double_threshold(a, 80, 160)),
    "hysteresis": (lambda m, a: m.hysteresis(a, 80, 160)),
}

CHUNKINGS = [
    ((300, 500), "one chunk"),
    ((64, 97), "ragged at the far edges"),
    (((100, 1, 2, 197), (3, 250, 1, 246)), "chunks of 1 to 3, below every halo"),
]


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("chunks", [c for c, _ in CHUNKINGS], ids=[i for _, i in CHUNKINGS])
@pytest.mark.exact
def test_stage_matches_halvane(stage, chunks, compute):
    image = scene(300, 500)
    got = compute(STAGES[stage](hvd, da.from_array(image, chunks=chunks)))
    assert_same_bits(got, STAGES[stage](VALID, image))


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.exact
def test_blocks_computed_in_bands_match_halvane(stage, monkeypatch):
    monkeypatch.setattr(halo, "BAND_PIXELS", 1500)   # bands of 3 rows
    image = scene(300, 500)
    got = STAGES[stage](hvd, da.from_array(image, chunks=(97, 500))).compute(scheduler="threads")
    assert_same_bits(got, STAGES[stage](VALID, image))


# --- the whole chain, every option ---------------------------------------------------------

def reference(image, low, high, times=1, **options):
    """hv.canny of the whole image with hvd.canny's options."""
    return hv.canny(image, low, high, times, **options)


def assert_same_edges(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


OPTIONS = [
    dict(),   # the defaults: gradient, absolute, reflect, uint8
    dict(suppression="lines", scale="relative", border="valid", dtype=np.float32),
    dict(low=20, high=60, scale="relative", border="replicate", dtype=bool),
    dict(low=0.8, high=0.95, suppression="lines", scale="quantile", border="constant"),
    dict(low=0.0, high=0.9, scale="quantile", border="edge", times=2),   # a quantile of 0
    dict(times=2, border="valid", dtype=np.float32),
]


def _options_id(o):
    return "-".join(str(v.__name__ if isinstance(v, type) else v) for v in o.values()) or "defaults"


CANNY_CHUNKINGS = [
    ((300, 500), "one chunk"),
    ((64, 97), "ragged"),
    (((100, 1, 2, 197), (3, 250, 1, 246)), "thinner than the halo"),
    ((1, 500), "1-pixel row strips"),
    ((300, 1), "1-pixel column strips"),
]


def call(options):
    o = dict(options)
    low, high = o.pop("low", 40), o.pop("high", 100)
    return low, high, o


@pytest.mark.parametrize("options", OPTIONS, ids=[_options_id(o) for o in OPTIONS])
@pytest.mark.parametrize("chunks", [c for c, _ in CANNY_CHUNKINGS], ids=[i for _, i in CANNY_CHUNKINGS])
@pytest.mark.exact
def test_canny_matches_halvane(options, chunks):
    image = scene(300, 500)
    low, high, o = call(options)
    got = hvd.canny(da.from_array(image, chunks=chunks), low, high, **o).compute(scheduler="threads")
    assert_same_edges(got, reference(image, low, high, **o))


@pytest.mark.parametrize("options", [OPTIONS[0], OPTIONS[2], OPTIONS[3]], ids=["absolute", "relative", "quantile"])
@pytest.mark.exact
def test_canny_on_a_cluster(options, cluster):
    image = scene(200, 230, seed=3)
    low, high, o = call(options)
    got = cluster.compute(hvd.canny(da.from_array(image, chunks=(45, 70)), low, high, **o)).result()
    assert_same_edges(got, reference(image, low, high, **o))


@pytest.mark.parametrize("shape, chunks, options", [
    ((61, 83), (5, 7), dict(times=3, border="valid")),   # every chunk smaller than the halo
    ((13, 11), (2, 3), dict(border="valid")),            # the whole image smaller than one halo
    ((6, 9), (2, 2), dict(border="valid")),              # no rows left
    ((1, 1), (1, 1), dict(times=2)),                     # one pixel, padded
    ((2, 7), (1, 2), dict(border="constant", scale="relative", low=20, high=60)),
    ((0, 5), (1, 2), dict(border="constant")),
])
@pytest.mark.exact
def test_canny_of_tiny_images_matches_halvane(shape, chunks, options):
    image = scene(*shape, seed=1)
    low, high, o = call(options)
    got = hvd.canny(da.from_array(image, chunks=chunks), low, high, **o).compute(scheduler="threads")
    assert_same_edges(got, reference(image, low, high, **o))


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, ">u2", np.int64, np.float64])
@pytest.mark.exact
def test_canny_of_integer_and_double_inputs_matches_halvane(dtype):
    image = (scene(60, 70) * 200).astype(dtype)
    got = hvd.canny(da.from_array(image, chunks=(25, 30)), 400, 1000).compute(scheduler="threads")
    assert_same_edges(got, reference(image, 400, 1000))


def test_canny_keeps_the_input_chunks():
    x = da.from_array(scene(100, 120), chunks=(30, (50, 40, 30)))
    assert hvd.canny(x, 40, 100).chunks == x.chunks


@pytest.mark.exact
def test_canny_on_the_process_scheduler():
    image = scene(120, 90)
    x = da.from_array(image, chunks=(25, 40))
    got = hvd.canny(x, 20, 60, scale="relative").compute(scheduler="processes")
    assert_same_edges(got, reference(image, 20, 60, scale="relative"))


reads = []


def _counted(block, block_info=None):
    reads.append(tuple(block_info[0]["chunk-location"]))
    return block


@pytest.mark.parametrize("scale, low, high", [("absolute", 40, 100), ("relative", 20, 60), ("quantile", 0.5, 0.9)])
def test_canny_reads_each_block_once(scale, low, high):
    reads.clear()
    x = da.from_array(scene(90, 100), chunks=30).map_blocks(_counted, dtype=np.float32, meta=np.empty((0, 0), np.float32))
    hvd.canny(x, low, high, scale=scale).compute(scheduler="sync")
    assert sorted(reads) == [(i, j) for i in range(3) for j in range(4)]


def chains():
    """Weak paths (100) that cross several 10 x 10 blocks, each lit from a strong
    pixel (250) at one end, beside paths that never meet a strong pixel."""
    image = np.zeros((50, 100), np.float32)
    i = np.arange(40)
    image[i, i] = 100                  # diagonal: from block to block through corners only
    image[0, 0] = 250
    image[i[:20], 79 - i[:20]] = 100   # anti-diagonal: through the corner of blocks (0, 7) and (1, 6)
    image[0, 79] = 250
    image[42, 45:96] = 100             # a row through six blocks, lit by a diagonal step at its end
    image[41, 96] = 250
    image[45, 45:96] = 100             # the same row, joined to nothing strong
    image[48, 45:96:2] = 100           # dotted: pixels two apart are not joined
    image[49, 44] = 250
    return image


@pytest.mark.parametrize("chunks", [(10, 10), (7, 13), (1, 100), (50, 1)])
@pytest.mark.exact
def test_hysteresis_joins_chains_across_blocks(chunks, compute):
    image = chains()
    got = compute(hvd.hysteresis(da.from_array(image, chunks=chunks), 50, 200))
    want = hv.hysteresis(image, 50, 200)
    assert_same_bits(got, want)
    # The test shows something only if the chains are lit through several blocks.
    assert want[39, 39] == want[19, 60] == want[42, 45] == want[48, 45] == 255
    assert want[45, 70] == want[48, 47] == 0


@pytest.mark.parametrize("chunks", [(16, 16), (5, 31), (40, 3)])
@pytest.mark.exact
def test_hysteresis_matches_near_percolation(chunks, compute):
    # Weak pixels at a density where components are large and wind through many
    # blocks (and through several levels of the join's tree).
    rng = np.random.default_rng(7)
    image = rng.random((120, 160)).astype(np.float32)
    got = compute(hvd.hysteresis(da.from_array(image, chunks=chunks), 0.55, 0.999))
    assert_same_bits(got, hv.hysteresis(image, 0.55, 0.999))


def serpentine(rows, cols, lit):
    """A weak path (100) that runs along every fourth row and turns at the
    image's sides, so it winds through every tile of a fine grid; lit from a
    strong pixel (250) at its end when `lit`. Beside it, weak dots that
    reach nothing."""
    image = np.zeros((rows, cols), np.float32)
    path = range(1, rows - 5, 4)
    for n, r in enumerate(path):
        image[r, 1:cols - 1] = 100
        if r != path[-1]:
            image[r:r + 5, cols - 2 if n % 2 == 0 else 1] = 100
    image[3::4, 3:cols - 3:7] = 100
    if lit:
        image[path[-1] + 1, cols // 2] = 250
    return image


@pytest.mark.parametrize("lit", [True, False], ids=["lit at its end", "never lit"])
@pytest.mark.exact
def test_hysteresis_joins_a_path_that_winds_through_a_grid_of_32_by_32_tiles(lit, compute):
    image = serpentine(321, 322, lit)
    got = compute(hvd.hysteresis(da.from_array(image, chunks=10), 50, 200))
    want = hv.hysteresis(image, 50, 200)
    assert_same_bits(got, want)
    assert (want[1, 5] == 255) == lit and want[3, 3] == 0


@pytest.mark.parametrize("chunks", [8, (9, 7)])
@pytest.mark.exact
def test_hysteresis_near_percolation_on_a_grid_of_32_by_32_tiles(chunks):
    rng = np.random.default_rng(11)
    image = rng.random((288, 256)).astype(np.float32)
    got = hvd.hysteresis(da.from_array(image, chunks=chunks), 0.56, 0.9995).compute(scheduler="threads")
    assert_same_bits(got, hv.hysteresis(image, 0.56, 0.9995))


# --- the candidate cut ---------------------------------------------------------------------

def cut_scene(kind):
    """"dense": noise, where every gradient can become an edge; "sparse": a
    few soft discs on flat grey, where few can; "late peak": faint texture
    with the one strong step at the bottom, so the bands above it are cut
    with a smaller largest magnitude than the window's."""
    rng = np.random.default_rng(5)
    if kind == "dense":
        return (rng.random((160, 200)) * 255).astype(np.float32)
    y, x = np.mgrid[:160, :200]
    image = np.full((160, 200), 80, np.float32)
    if kind == "sparse":
        for cy, cx, r in ((40, 50, 20), (110, 140, 30), (120, 40, 12)):
            image[(y - cy) ** 2 + (x - cx) ** 2 < r * r] = 140
        return image
    image += (rng.random((160, 200)) * 6).astype(np.float32)
    image[150:, 100:] = 250
    return image


def kept_shares(image, low, suppression):
    """The shares of a window's gradients that the cut keeps on the
    relative scale, as it is made (scaled by the largest so far) and with
    the window's largest."""
    geometry = (1, 1, image.shape[0] - 8, image.shape[1] - 8)
    directed = suppression == "gradient"
    (_, values, _), shape, largest = _core.tile_candidates([[image]], None, None, 1, directed, low, *geometry)
    magnitude, codes, _ = _core.tile_gradients([[image]], None, None, 1, directed)
    whole = _core.tile_prune(magnitude, codes, np.float32(255) / np.float32(largest), low, *geometry)[1]
    return len(values) / magnitude.size, len(whole) / magnitude.size


CUTS = [("dense", 20, 60), ("sparse", 20, 60), ("late peak", 30, 80)]
CUT_CHUNKS = [(160, 200), (37, 45), (6, 200)]


@pytest.mark.parametrize("suppression", ["gradient", "lines"])
@pytest.mark.parametrize("kind, low, high", CUTS, ids=[c[0] for c in CUTS])
@pytest.mark.exact
def test_the_candidate_cut_keeps_what_the_edges_need(kind, low, high, suppression):
    image = cut_scene(kind)
    share, whole = kept_shares(image, low, suppression)
    # The test shows something only if the cut keeps nearly all where candidates
    # are dense, little where they are sparse, and more than the window's largest
    # would keep where the largest comes last.
    assert {"dense": share > 0.9, "sparse": share < 0.2, "late peak": share > 2 * whole}[kind], (share, whole)
    for chunks in CUT_CHUNKS:
        got = hvd.canny(da.from_array(image, chunks=chunks), low, high, suppression=suppression,
                        scale="relative").compute(scheduler="threads")
        assert_same_edges(got, reference(image, low, high, suppression=suppression, scale="relative"))


@pytest.mark.parametrize("sparse", [0.0, 1.0], ids=["whole gradients kept", "every tile packed"])
@pytest.mark.parametrize("suppression", ["gradient", "lines"])
@pytest.mark.parametrize("kind", [c[0] for c in CUTS])
@pytest.mark.exact
def test_the_quantile_cut_between_the_rounds_keeps_what_the_edges_need(kind, suppression, sparse, monkeypatch):
    monkeypatch.setattr(tiled, "SPARSE", sparse)
    image = cut_scene(kind)
    for low, high in ((0.7, 0.9), (0.97, 0.99)):
        for chunks in CUT_CHUNKS:
            got = hvd.canny(da.from_array(image, chunks=chunks), low, high, suppression=suppression,
                            scale="quantile").compute(scheduler="threads")
            assert_same_edges(got, reference(image, low, high, suppression=suppression, scale="quantile"))


def with_specials(kind):
    image = scene(80, 120)
    if kind == "nan and inf pixels":
        image[10, 10:14] = np.nan
        image[50, 90] = np.inf
        image[60, 20] = -np.inf
    elif kind == "nan pixels":
        image[5::17, 3::13] = np.nan
    elif kind == "all nan":
        image[:] = np.nan
    elif kind == "flat":
        image[:] = 7
    return image


SPECIAL_OPTIONS = [dict(), dict(low=20, high=60, scale="relative", suppression="lines"),
                   dict(low=0.5, high=1.0, scale="quantile", border="valid")]   # 1.0: the largest, inf


@pytest.mark.parametrize("kind", ["nan and inf pixels", "nan pixels", "all nan", "flat"])
@pytest.mark.parametrize("options", SPECIAL_OPTIONS, ids=["absolute", "relative", "quantile"])
@pytest.mark.exact
def test_special_values_match_halvane(kind, options):
    image = with_specials(kind)
    low, high, o = call(options)
    got = hvd.canny(da.from_array(image, chunks=(23, 31)), low, high, **o).compute(scheduler="threads")
    assert_same_edges(got, reference(image, low, high, **o))


@pytest.mark.parametrize("kind", ["nan and inf pixels", "all nan", "flat"])
@pytest.mark.exact
def test_special_values_of_the_sobel_stage_match_halvane(kind):
    image = with_specials(kind)
    got = hvd.sobel_operator(da.from_array(image, chunks=(23, 31))).compute(scheduler="threads")
    assert_same_bits(got, VALID.sobel_operator(image))


CANNY_ERRORS = [
    ((60, 20), {}),
    ((float("nan"), 20), {}),
    ((20, 60, 0), {}),
    ((20, 60, 1.5), {}),
    ((20, 300), dict(scale="relative")),
    ((0.5, 1.5), dict(scale="quantile")),
    ((20, 60), dict(suppression="none")),
    ((20, 60), dict(scale=1)),
    ((20, 60), dict(border="wrap")),
    ((20, 60), dict(dtype=np.int16)),
]


@pytest.mark.parametrize("args, options", CANNY_ERRORS)
def test_canny_errors_are_halvane_errors_raised_before_any_work(args, options):
    image = scene(40, 40)
    with pytest.raises(Exception) as want:
        reference(image, *args, **options)
    with pytest.raises(want.type) as got:
        hvd.canny(unreachable(image), *args, **options)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize("call", [
    lambda f, a: f(a[:5], 20, 60, border="valid"),
    lambda f, a: f(a[0], 20, 60),
    lambda f, a: f(a > 0, 20, 60),
])
def test_canny_refuses_the_images_halvane_refuses(call):
    image = scene(40, 40)
    with pytest.raises(Exception) as want:
        call(reference, image)
    with pytest.raises(want.type) as got:
        call(hvd.canny, da.from_array(image, chunks=10))
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize("call", [
    lambda m, a: m.gaussian_blur(a[:, :7], 2),
    lambda m, a: m.sobel_operator(a[:1]),
    lambda m, a: m.hysteresis(a, -1, 0),
    lambda m, a: m.double_threshold(a, 1, "high"),
])
def test_stage_errors_are_halvane_errors_raised_before_any_work(call):
    image = scene(40, 40)
    with pytest.raises(Exception) as want:
        call(VALID, image)
    x = unreachable(image)
    with pytest.raises(want.type) as got:
        call(hvd, x)
    assert str(got.value) == str(want.value)


def unreachable(image):
    return da.from_array(image, chunks=10).map_blocks(_unreachable, dtype=np.float32)


def _unreachable(block):
    raise AssertionError("a block was computed while the graph was built")


def _tracked_tile():
    """A tile's bits and summary, with open components on its border."""
    image = np.zeros((6, 8), np.float32)
    image[:, [3, 6]] = 1   # two weak columns through the tile: two open components
    return _core.tile_edges(image, None, 1, 1, 2, 0, 0, 6, 8, "none")


F32 = np.zeros((12, 12), np.float32)


@pytest.mark.parametrize("call, error", [
    (lambda: _core.tile_canny([[F32], [F32[:, :5]]], None, None, 1, "gradient", 1, 2, 0, 0, 4, 4), ValueError),
    (lambda: _core.tile_canny([[F32, F32[:5]]], None, None, 1, "gradient", 1, 2, 0, 0, 4, 4), ValueError),
    (lambda: _core.tile_canny([[F32]], np.array([0, 12]), None, 1, "lines", 1, 2, 0, 0, 4, 4), ValueError),
    (lambda: _core.tile_canny([[F32]], None, None, 1, "lines", 1, 2, 3, 0, 4, 4), ValueError),
    (lambda: _core.tile_canny([[F32]], None, None, 3, "lines", 1, 2, 0, 0, 0, 0), ValueError),
    (lambda: _core.tile_canny([[F32.astype(np.float64)]], None, None, 1, "lines", 1, 2, 0, 0, 4, 4), TypeError),
    (lambda: _core.tile_canny([[F32[:, ::2]]], None, None, 1, "lines", 1, 2, 0, 0, 0, 0), ValueError),
    (lambda: _core.tile_edges(F32, None, 1, 1, 2, 0, 0, 4, 4, "gradient"), ValueError),
    (lambda: _core.tile_edges(F32, np.zeros((3, 3), np.uint8), 1, 1, 2, 0, 0, 4, 4, "gradient"), ValueError),
    (lambda: _core.tile_edges_packed(np.zeros(17, np.uint8), np.zeros(0, np.float32), None, 12, 12, 1, 1, 2,
                                     0, 0, 4, 4, "lines"), ValueError),
    (lambda: _core.tile_edges_packed(np.full(18, 255, np.uint8), np.zeros(3, np.float32), None, 12, 12, 1, 1, 2,
                                     0, 0, 4, 4, "lines"), ValueError),
    (lambda: _core.tile_light(*_tracked_tile()[:2], 6, 8, *_tracked_tile()[2:6], np.ones(1, bool), 255),
     IndexError),
    (lambda: _core.tile_light(*_tracked_tile()[:2], 6, 8, *_tracked_tile()[3:6], _tracked_tile()[2],
                              np.ones(1, bool), 255), ValueError),
    (lambda: _core.tile_light(np.zeros(0, np.uint8), np.zeros(0, np.uint8), 1 << 40, 1 << 40, *[np.zeros(0)] * 4,
                              np.ones(1, bool), 255), ValueError),
    (lambda: _core.tile_counts(F32, 0, 0, 12, 12, [1 << 16]), ValueError),
    (lambda: _core.tile_counts(F32, 5, 0, 12, 12, None), ValueError),
    (lambda: _core.tile_counts(F32, 1 << 63, 0, 1 << 63, 12, None), ValueError),
])
def test_tile_functions_refuse_what_does_not_fit(call, error):
    # Internal, but reachable from Python: a wrong call raises instead of reading out of bounds.
    with pytest.raises(error):
        call()


def test_building_the_graph_computes_nothing():
    for scale in ("absolute", "relative", "quantile"):
        edges = hvd.canny(unreachable(scene(40, 40)), 0.2, 0.6, 2, scale=scale, border="valid")
        assert edges.shape == (30, 30) and edges.dtype == np.uint8


def test_unknown_chunk_sizes_are_refused():
    x = da.from_array(scene(40, 40), chunks=10)
    x = x[x[:, 0] > -1]
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        hvd.canny(x, 20, 60)


def test_importing_halvane_does_not_import_dask():
    code = "import sys, halvane; print(any(m.split('.')[0] in ('dask', 'distributed') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# --- files as tasks -----------------------------------------------------------------------

@pytest.fixture
def shots(tmp_path):
    """Three images at two depths and a file that only looks like one."""
    folder = tmp_path / "shots"
    (folder / "deep").mkdir(parents=True)
    for i, name in enumerate(["a.png", "b.tif", "deep/c.png"]):
        hv.imwrite(folder / name, scene(30 + 10 * i, 50, seed=i).clip(0, 255))
    (folder / "deep" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    return folder


def assert_edge_maps(shots, out):
    for stem, source in (("a", "a.png"), ("b", "b.tif"), ("deep/c", "deep/c.png")):
        written = hv.imread(out / f"{stem}.png")
        np.testing.assert_array_equal(written, hv.canny(hv.imread(shots / source), 20, 60))
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file()) == \
        ["a.png", "b.png", "deep/c.png"]


def test_edges_files_runs_the_batch_on_the_cluster(tmp_path, shots, cluster):
    results = []
    counts = hvd.edges_files([shots], tmp_path / "out", 20, 60, scheduler=cluster, report=results.append)
    assert counts["done"] == 3 and counts["failed"] == 1
    failed = [r for r in results if r.status == "failed"]
    assert [os.path.basename(r.source) for r in failed] == ["broken.png"] and failed[0].error
    assert_edge_maps(shots, tmp_path / "out")


def test_edges_files_refuses_a_bad_batch_before_any_work(tmp_path, shots, cluster):
    hv.imwrite(shots / "a.jpg", scene(20, 20))   # a.png and a.jpg would both write a.png
    with pytest.raises(batch.PlanError, match="both be written"):
        hvd.edges_files([shots], tmp_path / "out", scheduler=cluster)
    with pytest.raises(ValueError, match="low must be <= high"):
        hvd.edges_files([shots / "b.tif"], tmp_path / "out", 60, 20, scheduler=cluster)
    assert not (tmp_path / "out").exists()


def test_command_runs_the_batch_on_a_scheduler(tmp_path, shots, cluster):
    done = subprocess.run([sys.executable, "-m", "halvane", "edges", str(shots), "-o", str(tmp_path / "out"),
                           "--low", "20", "--high", "60", "--dask", cluster.scheduler.address], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr   # the broken file
    assert "broken.png" in done.stderr and "3 done, 1 failed" in done.stderr
    assert_edge_maps(shots, tmp_path / "out")
