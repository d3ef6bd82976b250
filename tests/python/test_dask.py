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
from halvane.dask import halo  # noqa: E402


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
    """halvane with the options halvane.dask computes: valid borders, the _ombrix chain's canny."""
    gaussian_blur = staticmethod(lambda a, times=1: hv.gaussian_blur(a, times, border="valid"))
    sobel_operator = staticmethod(lambda a: hv.sobel_operator(a, border="valid"))
    non_max_suppression, double_threshold, hysteresis = hv.non_max_suppression, hv.double_threshold, hv.hysteresis
    canny = staticmethod(lambda a, low, high, times=1: hv.canny(a, low, high, times, suppression="lines",
                                                                scale="relative", border="valid", dtype=np.float32))


STAGES = {
    "gaussian_blur": (lambda m, a: m.gaussian_blur(a, 2)),
    "sobel_operator": (lambda m, a: m.sobel_operator(a)),
    "non_max_suppression": (lambda m, a: m.non_max_suppression(a)),
    "double_threshold": (lambda m, a: m.double_threshold(a, 80, 160)),
    "hysteresis": (lambda m, a: m.hysteresis(a, 80, 160)),
    "canny": (lambda m, a: m.canny(a, 20, 60, 1)),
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


@pytest.mark.parametrize("shape, chunks, times", [
    ((300, 500), (300, 500), 1),
    ((300, 500), (77, 130), 2),
    ((300, 500), ((150, 150), (1, 499)), 3),
    ((61, 83), (5, 7), 1),      # every chunk smaller than the halo
    ((61, 83), (9, 4), 3),
    ((13, 11), (2, 3), 1),      # the whole image smaller than one halo
    ((6, 9), (2, 2), 1),        # no rows left
])
@pytest.mark.exact
def test_canny_matches_halvane(shape, chunks, times, compute):
    image = scene(*shape, seed=times)
    got = compute(hvd.canny(da.from_array(image, chunks=chunks), 20, 60, times))
    assert_same_bits(got, VALID.canny(image, 20, 60, times))


@pytest.mark.exact
def test_canny_on_the_process_scheduler():
    image = scene(120, 90)
    got = hvd.canny(da.from_array(image, chunks=(25, 40)), 20, 60).compute(scheduler="processes")
    assert_same_bits(got, VALID.canny(image, 20, 60))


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
    # Weak pixels at a density where components are large and wind through many blocks.
    rng = np.random.default_rng(7)
    image = rng.random((120, 160)).astype(np.float32)
    got = compute(hvd.hysteresis(da.from_array(image, chunks=chunks), 0.55, 0.999))
    assert_same_bits(got, hv.hysteresis(image, 0.55, 0.999))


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


@pytest.mark.parametrize("kind", ["nan and inf pixels", "nan pixels", "all nan", "flat"])
@pytest.mark.parametrize("stage", ["sobel_operator", "canny"])
@pytest.mark.exact
def test_special_values_match_halvane(kind, stage):
    image = with_specials(kind)
    got = STAGES[stage](hvd, da.from_array(image, chunks=(23, 31))).compute(scheduler="threads")
    assert_same_bits(got, STAGES[stage](VALID, image))


@pytest.mark.parametrize("call", [
    lambda m, a: m.canny(a, 60, 20),
    lambda m, a: m.canny(a, float("nan"), 20),
    lambda m, a: m.canny(a, 20, 60, times=0),
    lambda m, a: m.canny(a, 20, 60, times=1.5),
    lambda m, a: m.canny(a[:5], 20, 60),
    lambda m, a: m.canny(a[0], 20, 60),
    lambda m, a: m.canny(a > 0, 20, 60),
    lambda m, a: m.gaussian_blur(a[:, :7], 2),
    lambda m, a: m.sobel_operator(a[:1]),
    lambda m, a: m.hysteresis(a, -1, 0),
    lambda m, a: m.double_threshold(a, 1, "high"),
])
def test_errors_are_halvane_errors_raised_before_any_work(call):
    image = scene(40, 40)
    with pytest.raises(Exception) as want:
        call(VALID, image)
    x = da.from_array(image, chunks=10).map_blocks(_unreachable, dtype=np.float32)
    with pytest.raises(want.type) as got:
        call(hvd, x)
    assert str(got.value) == str(want.value)


def _unreachable(block):
    raise AssertionError("a block was computed while the graph was built")


def test_building_the_graph_computes_nothing():
    x = da.from_array(scene(40, 40), chunks=10).map_blocks(_unreachable, dtype=np.float32)
    edges = hvd.canny(x, 20, 60, 2)
    assert edges.shape == (30, 30) and edges.dtype == np.float32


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
    counts = hvd.edges_files([shots], tmp_path / "out", scheduler=cluster, report=results.append)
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
