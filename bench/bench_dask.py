"""halvane.dask at scale, on a local cluster of worker processes.

    .venv/bin/python bench/bench_dask.py        # the full run (a quarter of an hour on 2 busy cores)
    .venv/bin/python bench/bench_dask.py --size 8192 --check 4096 --single 2048   # a quick one
    .venv/bin/python bench/bench_dask.py --scale relative --suppression lines --border valid   # the old chain

The image is made block by block from a seeded function of the pixel
coordinates (tiles of discs and noise), so no worker ever holds it whole.
First hv.canny times one SINGLE x SINGLE image in this process, and
hvd.canny of an IN_PROCESS x IN_PROCESS image in memory is timed against
it on the synchronous scheduler (CPU per megapixel: the tiles' own work).
Then, each on a fresh LocalCluster (WORKERS processes of one thread, MEMORY
each):

1. exactness: a CHECK x CHECK image through hvd.canny into a zarr store,
   compared bit for bit with hv.canny of the whole image in this process;
2. scale: a SIZE x SIZE image through hvd.canny into a zarr store (with
   --from-zarr, written to a zarr store first and read from there): wall
   time, pixels per second per worker against the single process (the
   parallel efficiency), the workers' CPU time with and without what
   making the scene and writing a map cost them alone, peak memory of each
   worker, bytes spilled to disk, and whether any worker was restarted; and
   the tasks per tile of the graph.

With --compare, instead, per chunk size of --chunks (a table like the
issue's): one process reading a zarr store whole, hv.canny of the whole
image and the edges written to a zarr store, against the same store through
hvd.canny on a cluster of two workers and of one; and the cluster on an
input made block by block (no store to read, the edges written to a store),
and on an input held in the workers' memory (the edges held there too),
against hv.canny of the image in memory. Runs interleave; the table gives medians. CPU-seconds count
every process: this one (client and scheduler), the nannies and the
workers.

    .venv/bin/python bench/bench_dask.py --compare --size 16384 --chunks 2048 4096 --repeats 3

With --growth, the graph as the image grows: tasks per tile and the
largest single task's input, on images of up to 100 x 100 small tiles.

    .venv/bin/python bench/bench_dask.py --growth --chunk 64 --tiles 4 10 32 100 --scale quantile

Figures only: nothing here asserts a time.
"""

import argparse
import functools
import logging
import os
import resource
import shutil
import statistics
import tempfile
import time

import numpy as np
import dask
import dask.array as da
import distributed

import psutil
import zarr

import halvane as hv
import halvane.dask as hvd

TIMES = 1
SEED = 2026
# Thresholds per scale: the record's defaults, the old chain's, quantiles.
THRESHOLDS = {"absolute": (40, 100), "relative": (20, 60), "quantile": (0.8, 0.9)}


TILE = 256
PATTERNS = 64


@functools.lru_cache(maxsize=PATTERNS)
def _pattern(n):
    """One of PATTERNS TILE x TILE squares: a disc of one grey on another, and noise."""
    rng = np.random.default_rng([SEED, n])
    ground, disc = rng.integers(0, 160, 2)
    cy, cx = rng.integers(0, TILE, 2)
    radius = rng.integers(TILE // 8, TILE // 2)
    y = (np.arange(TILE) - cy) ** 2
    x = (np.arange(TILE) - cx) ** 2
    tile = np.where(y[:, None] + x[None, :] < radius * radius, disc, ground).astype(np.float32)
    tile += (np.frombuffer(rng.bytes(TILE * TILE), np.uint8) & np.uint8(15)).reshape(TILE, TILE)
    return tile


def _tile(ti, tj):
    """The scene's tile at (ti, tj): (pattern, grey offset), both picked by a
    hash of the tile's place, so making the image costs little."""
    h = (ti * 0x9E3779B1 ^ tj * 0x85EBCA77 ^ SEED) & 0xFFFFFFFF
    h = (h ^ (h >> 15)) * 0x2C1B3C6D & 0xFFFFFFFF
    h ^= h >> 12
    return _pattern(h % PATTERNS), np.float32((h >> 8) % 64)


def scene_block(r0, c0, rows, cols):
    """Rows r0.. and columns c0.. of the seeded scene, the same bits however
    the image is cut, since every pixel comes from the tile it lies in."""
    out = np.empty((rows, cols), np.float32)
    for ti in range(r0 // TILE, (r0 + rows - 1) // TILE + 1):
        for tj in range(c0 // TILE, (c0 + cols - 1) // TILE + 1):
            top, left = ti * TILE, tj * TILE
            a, b = max(top, r0), min(top + TILE, r0 + rows)
            c, d = max(left, c0), min(left + TILE, c0 + cols)
            pattern, offset = _tile(ti, tj)
            np.add(pattern[a - top:b - top, c - left:d - left], offset, out=out[a - r0:b - r0, c - c0:d - c0])
    return out


def _scene_chunk(block_info=None):
    info = block_info[None]
    (r0, r1), (c0, c1) = info["array-location"]
    return scene_block(r0, c0, r1 - r0, c1 - c0)


def lazy_scene(size, chunk):
    return da.map_blocks(_scene_chunk, chunks=da.core.normalize_chunks(chunk, (size, size)),
                         dtype=np.float32, meta=np.empty((0, 0), np.float32))


def whole_scene(size, band=2048):
    image = np.empty((size, size), np.float32)
    for r in range(0, size, band):
        image[r:r + band] = scene_block(r, 0, min(band, size - r), size)
    return image


def _peak_rss():
    # VmHWM, not ru_maxrss: a spawned worker inherits ru_maxrss from the process it was forked from.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def _worker_state(dask_worker):
    spill = getattr(dask_worker.data, "cumulative_metrics", {})
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return {
        "pid": os.getpid(),
        "peak_rss": _peak_rss(),
        "cpu": usage.ru_utime + usage.ru_stime,
        "spilled_bytes": int(spill.get(("disk-write", "bytes"), 0)),
    }


class Cluster:
    def __init__(self, workers, memory, trim):
        if not trim:
            # The nanny sets MALLOC_TRIM_THRESHOLD_ in its own environment too, so drop it there as well.
            os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 65536 if trim else None}):
            self.cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                    memory_limit=memory, dashboard_address=":0",
                                                    silence_logs=logging.ERROR)
        self.client = distributed.Client(self.cluster)
        self.client.wait_for_workers(workers)
        self.before = self.client.run(_worker_state)

    def report(self):
        after = self.client.run(_worker_state)
        restarted = set(after) != set(self.before) or any(
            after[a]["pid"] != self.before[a]["pid"] for a in after)
        return after, restarted

    def close(self):
        self.client.close()
        self.cluster.close()


def _gib(n):
    return n / 2**30


def options(args):
    low, high = THRESHOLDS[args.scale]
    return dict(low=low, high=high, times=TIMES, suppression=args.suppression, scale=args.scale,
                border=args.border)


def edges(x, o):
    return hvd.canny(x, o["low"], o["high"], o["times"], suppression=o["suppression"], scale=o["scale"],
                     border=o["border"])


def whole_chain(image, o):
    """hv.canny of the whole image with the same options: True on edges."""
    return hv.canny(image, o["low"], o["high"], o["times"], suppression=o["suppression"], scale=o["scale"],
                    border=o["border"], dtype=bool)


def single_rate(size, o):
    start = time.perf_counter()
    image = whole_scene(size)
    making = time.perf_counter() - start
    whole_chain(image, o)  # warm up
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        whole_chain(image, o)
        best = min(best, time.perf_counter() - start)
    return size * size / best, best, making


def _cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def in_process(size, chunk, o):
    """CPU milliseconds per megapixel in this process, on one thread: hvd.canny
    of an image in memory (the synchronous scheduler: the tiles' work and the
    graph's, no input to make, nothing to write), and hv.canny of the same
    image whole."""
    image = whole_scene(size)
    x = da.from_array(image, chunks=chunk)
    best = {}
    for label, run in (("tiles", lambda: edges(x, o).compute(scheduler="sync")),
                       ("whole", lambda: whole_chain(image, o))):
        run()
        times = []
        for _ in range(3):
            start = _cpu()
            run()
            times.append(_cpu() - start)
        best[label] = min(times) / (size * size / 1e6) * 1e3
    print(f"in this process, {size}x{size} in chunks of {chunk}: hvd.canny {best['tiles']:.1f} ms per Mpx of CPU, "
          f"hv.canny of the whole image {best['whole']:.1f} ({best['tiles'] / best['whole']:.2f} times)")


def tasks_per_tile(size, chunk, o):
    """Tasks of hvd.canny's graph per tile, the input's own tasks left out."""
    x = lazy_scene(size, chunk)
    tiles = len(x.chunks[0]) * len(x.chunks[1])
    return (len(edges(x, o).__dask_graph__()) - len(x.__dask_graph__())) / tiles


def check_exact(size, chunk, args, scratch):
    o = options(args)
    cluster = Cluster(args.workers, args.memory, args.trim)
    try:
        store = os.path.join(scratch, f"edges-{size}.zarr")
        start = time.perf_counter()
        edges(lazy_scene(size, chunk), o).to_zarr(store)
        seconds = time.perf_counter() - start
        state, restarted = cluster.report()
    finally:
        cluster.close()
    got = da.from_zarr(store).compute(scheduler="sync")
    want = whole_chain(whole_scene(size), o)
    same = got.shape == want.shape and np.array_equal(got == 255, want)
    print(f"exactness {size}x{size}, chunks {chunk}: {'equal bit for bit' if same else 'DIFFERENT'} "
          f"to hv.canny of the whole image ({seconds:.1f} s on the cluster, "
          f"{int(want.sum())} edge pixels){'; a worker restarted' if restarted else ''}")
    shutil.rmtree(store)
    return same


def scale(size, chunk, args, scratch, rate):
    cluster = Cluster(args.workers, args.memory, args.trim)
    try:
        # what making the scene and writing a uint8 map cost the workers, without the chain
        start = cluster.client.run(_worker_state)
        (lazy_scene(size, chunk) > np.float32(1e9)).astype(np.uint8).to_zarr(os.path.join(scratch, "baseline.zarr"))
        baseline = sum(s["cpu"] for s in cluster.client.run(_worker_state).values()) - \
            sum(s["cpu"] for s in start.values())
        cluster.before = cluster.client.run(_worker_state)
        image = lazy_scene(size, chunk)
        written = None
        if args.from_zarr:
            source = os.path.join(scratch, f"scene-{size}.zarr")
            start = time.perf_counter()
            image.to_zarr(source)
            written = time.perf_counter() - start
            image = da.from_zarr(source)
        store = os.path.join(scratch, f"edges-{size}.zarr")
        start = time.perf_counter()
        edges(image, options(args)).to_zarr(store)
        seconds = time.perf_counter() - start
        state, restarted = cluster.report()
    finally:
        cluster.close()
    per_worker = size * size / seconds / args.workers
    cpu = sum(state[a]["cpu"] - cluster.before[a]["cpu"] for a in state)
    print(f"scale {size}x{size} ({_gib(size * size * 4):.2f} GiB of float32), chunks {chunk}, "
          f"{args.workers} workers x 1 thread, {args.memory} each, "
          f"{'MALLOC_TRIM_THRESHOLD_=65536' if args.trim else 'glibc malloc thresholds'}:")
    if written is not None:
        print(f"  scene written to a zarr store in {written:.1f} s")
    print(f"  hvd.canny of the {'zarr store' if written is not None else 'lazy scene'} into a zarr store: "
          f"{seconds:.1f} s")
    print(f"  {per_worker / 1e6:.1f} Mpx/s per worker vs {rate / 1e6:.1f} Mpx/s single-process hv.canny "
          f"on {args.single}x{args.single}: parallel efficiency {per_worker / rate:.2f}")
    print(f"  the workers' CPU time: {cpu:.1f} s, {size * size / cpu / 1e6:.1f} Mpx per CPU-second "
          f"({size * size / cpu / rate:.2f} of the single process; the rest of the wall time they waited "
          f"for a core or for each other)")
    print(f"  making the scene and writing a uint8 map alone took {baseline:.1f} s of it: the chain "
          f"{(cpu - baseline) / (size * size / 1e6) * 1e3:.1f} ms per Mpx of CPU")
    for address, s in sorted(state.items()):
        print(f"  worker {address}: peak RSS {_gib(s['peak_rss']):.2f} GiB, "
              f"spilled {_gib(s['spilled_bytes']):.2f} GiB")
    print(f"  workers restarted: {'yes' if restarted else 'no'}")
    print(f"  tasks per tile: {tasks_per_tile(size, chunk, options(args)):.2f}")


# --- the graph as the image grows ---------------------------------------------------------

def _nbytes(value):
    """Bytes of the arrays in a task's result (tuples and lists followed)."""
    if isinstance(value, np.ndarray):
        return value.nbytes
    if isinstance(value, (tuple, list)):
        return sum(_nbytes(v) for v in value)
    if isinstance(value, dict):
        return sum(_nbytes(v) for v in value.values())
    return 0


def _kind(key):
    """What a task of hvd.canny's graph does: the part of its name after the
    graph's token ("tile", "up", "counts-partial", ...), "light" for the
    output blocks, "input" for the rest."""
    parts = (key[0] if isinstance(key, tuple) else key).split("-", 3)
    if parts[:2] != ["hv", "canny"]:
        return "input"
    return parts[3] if len(parts) > 3 else "light"


def graph_growth(args):
    """Tasks per tile and the largest single task's input (the bytes of the
    results it reads) for images of more and more small tiles, run on the
    synchronous scheduler with a callback that weighs every result."""
    from dask.callbacks import Callback

    o = options(args)
    print(f"options: {o}; chunks {args.chunk}x{args.chunk}")
    print("| tiles | image | tasks per tile | largest task input | its kind | largest input of a tree node |")
    print("|---|---|---|---|---|---|")
    for side in args.tiles:
        size = side * args.chunk
        x = lazy_scene(size, args.chunk)
        y = edges(x, o)
        graph = dict(y.__dask_graph__())
        weights = {}

        class Weigh(Callback):
            def _posttask(self, key, result, dsk, state, id):
                weights[key] = _nbytes(result)

        with Weigh():
            y.compute(scheduler="sync")
        from dask.core import get_dependencies
        largest, kind, tree = 0, "", 0
        for key in graph:
            if _kind(key) == "input":
                continue
            inputs = sum(weights.get(d, 0) for d in get_dependencies(graph, key))
            if inputs > largest:
                largest, kind = inputs, _kind(key)
            if _kind(key).split("-")[0] in ("up", "down", "largest", "counts", "low", "rounds", "thresholds"):
                tree = max(tree, inputs)
        tiles = side * side
        print(f"| {tiles} | {size}² | {(len(graph) - len(x.__dask_graph__())) / tiles:.2f} | {largest / 2**20:.2f} MiB "
              f"| {kind} | {tree / 2**20:.2f} MiB |", flush=True)


# --- one process against the cluster, zarr to zarr -----------------------------------------

def load():
    """The load average over 1, 5 and 15 minutes, as uptime gives it."""
    return ", ".join(f"{v:.2f}" for v in os.getloadavg())


def _all_cpu():
    """CPU-seconds of this process and of every process it started (nannies, workers)."""
    total = _cpu()
    for child in psutil.Process().children(recursive=True):
        try:
            t = child.cpu_times()
        except psutil.NoSuchProcess:
            continue
        total += t.user + t.system
    return total


def _clear_transfers(dask_worker):
    dask_worker.transfer_incoming_log.clear()


def _transfers(dask_worker):
    """Bytes this worker received from others since the log was cleared, by the kind of task."""
    moved = {}
    for entry in dask_worker.transfer_incoming_log:
        for key, nbytes in entry["keys"].items():
            kind = _kind(key)
            moved[kind] = moved.get(kind, 0) + nbytes
    return moved


def _moved(client):
    """MiB moved between workers by the last run, by the kind of task, largest first."""
    total = {}
    for moved in client.run(_transfers).values():
        for kind, nbytes in moved.items():
            total[kind] = total.get(kind, 0) + nbytes
    client.run(_clear_transfers)
    return ", ".join(f"{kind} {n / 2**20:.0f}" for kind, n in sorted(total.items(), key=lambda kv: -kv[1])) or "none"


def _task_seconds(client, run):
    """Compute-seconds of run()'s tasks on the cluster by kind (hvd.canny's
    as _kind names them, the rest by their name without its token), and
    the count of each, largest first."""
    seconds, counts = {}, {}
    with distributed.get_task_stream(client=client) as stream:
        run()
    for task in stream.data:
        key = task["key"]
        kind = _kind(key)
        if kind == "input":
            name = key[0] if isinstance(key, tuple) else key
            kind = "-".join(p for p in name.split("-") if len(p) != 32)
        seconds[kind] = seconds.get(kind, 0.0) + sum(
            s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute")
        counts[kind] = counts.get(kind, 0) + 1
    return ", ".join(f"{kind} {n:.2f} s ({counts[kind]})"
                     for kind, n in sorted(seconds.items(), key=lambda kv: -kv[1]))


def _measured(run):
    """(wall seconds, CPU-seconds of every process) of run()."""
    cpu, start = _all_cpu(), time.perf_counter()
    run()
    return time.perf_counter() - start, _all_cpu() - cpu


def _one_process(source, target, o):
    """zarr -> whole-image hv.canny (one thread) -> zarr, in this process."""
    image = zarr.open_array(source, mode="r")
    edges = hv.canny(image[...], o["low"], o["high"], o["times"], suppression=o["suppression"], scale=o["scale"],
                     border=o["border"], threads=1)
    out = zarr.create_array(target, shape=edges.shape, chunks=image.chunks, dtype=edges.dtype, overwrite=True)
    out[...] = edges


def _whole_in_memory(image, o):
    return hv.canny(image, o["low"], o["high"], o["times"], suppression=o["suppression"], scale=o["scale"],
                    border=o["border"], threads=1)


def _graph_figures(size, chunk, o):
    x = da.from_zarr(zarr.create_array(zarr.storage.MemoryStore(), shape=(size, size), chunks=(chunk, chunk),
                                       dtype=np.float32))
    graph = edges(x, o).__dask_graph__()
    tiles = len(x.chunks[0]) * len(x.chunks[1])
    return (len(graph) - len(x.__dask_graph__())) / tiles


def compare(args, scratch):
    o = options(args)
    size = args.size
    mpx = size * size / 1e6
    print(f"load before: {load()}")
    rows = []
    for chunk in args.chunks:
        source = os.path.join(scratch, f"scene-{chunk}.zarr")
        lazy_scene(size, chunk).to_zarr(source, overwrite=True, compute=False).compute(scheduler="threads")
        image = whole_scene(size)
        clusters = {n: Cluster(n, args.memory, args.trim) for n in (2, 1)}
        runs = {k: [] for k in ("one", "two", "single", "memory", "baseline", "held", "whole")}
        try:
            # the input held in the workers' memory, and each result held there until the next run
            held = clusters[2].client.persist(lazy_scene(size, chunk))
            distributed.wait(held)

            def in_memory():
                result = clusters[2].client.persist(edges(held, o))
                distributed.wait(result)

            def on(n, x, target):
                return lambda: clusters[n].client.compute(edges(x, o).to_zarr(target, overwrite=True,
                                                                               compute=False)).result()
            steps = {
                "one": lambda: _one_process(source, os.path.join(scratch, "one.zarr"), o),
                "two": on(2, da.from_zarr(source), os.path.join(scratch, "two.zarr")),
                "single": on(1, da.from_zarr(source), os.path.join(scratch, "single.zarr")),
                "memory": on(2, lazy_scene(size, chunk), os.path.join(scratch, "memory.zarr")),
                "baseline": lambda: clusters[2].client.compute(
                    (lazy_scene(size, chunk) > np.float32(1e9)).astype(np.uint8).to_zarr(
                        os.path.join(scratch, "baseline.zarr"), overwrite=True, compute=False)).result(),
                "held": in_memory,
                "whole": lambda: _whole_in_memory(image, o),
            }
            for step in steps.values():   # warm up: imports, caches, the workers' first tasks
                step()
            moved = {}
            for _ in range(args.repeats):
                for key, step in steps.items():
                    for c in clusters.values():
                        c.client.run(_clear_transfers)
                    runs[key].append(_measured(step))
                    if key in ("two", "memory"):
                        moved[key] = _moved(clusters[2].client)
            # one more zarr->zarr run, untimed, for where its tasks' time goes
            where = _task_seconds(clusters[2].client, steps["two"])
            same = np.array_equal(zarr.open_array(os.path.join(scratch, "two.zarr"))[...],
                                  zarr.open_array(os.path.join(scratch, "one.zarr"))[...])
        finally:
            for c in clusters.values():
                c.close()
        wall = {k: statistics.median(w for w, _ in v) for k, v in runs.items()}
        cpu = {k: statistics.median(c for _, c in v) for k, v in runs.items()}
        tasks = _graph_figures(size, chunk, o)
        rows.append((chunk, tasks, mpx / cpu["two"], mpx / cpu["one"], mpx / cpu["memory"],
                     mpx / max(cpu["memory"] - cpu["baseline"], 1e-9), mpx / cpu["held"], mpx / cpu["whole"],
                     wall["two"], wall["single"], same))
        print(f"chunks {chunk}: CPU-s {', '.join(f'{k} {v:.2f}' for k, v in cpu.items())}; "
              f"wall s {', '.join(f'{k} {v:.2f}' for k, v in wall.items())}; load {load()}", flush=True)
        print(f"  MiB moved between the two workers (last run): zarr->zarr: {moved['two']}; "
              f"input made per block: {moved['memory']}", flush=True)
        print(f"  compute-seconds of the tasks of one more zarr->zarr run on two workers, by kind (count): {where}",
              flush=True)
    print(f"\n{size}x{size}, options {o}, {args.repeats} interleaved runs, medians; Mpx per CPU-second")
    print("| chunks | tasks per tile | cluster zarr->zarr | one process zarr->hv.canny->zarr | ratio "
          "| cluster, input made per block (less making it and writing) | cluster, input and edges held "
          "in memory | hv.canny in memory | ratios (made less baseline; held) | wall: 2 workers / 1 worker | equal |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for chunk, tasks, two, one, memory, net, held, whole, w2, w1, same in rows:
        print(f"| {chunk}² | {tasks:.2f} | {two:.1f} | {one:.1f} | {two / one:.2f} | {memory:.1f} ({net:.1f}) "
              f"| {held:.1f} | {whole:.1f} | {net / whole:.2f}; {held / whole:.2f} "
              f"| {w2:.1f} / {w1:.1f} = {w2 / w1:.2f} | {same} |")
    print(f"load after: {load()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=32768)
    parser.add_argument("--chunk", type=int, default=4096)
    parser.add_argument("--check", type=int, default=16384, help="side of the exactness image (0: skip)")
    parser.add_argument("--single", type=int, default=8192, help="side of the single-process image")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory", default="3GiB")
    parser.add_argument("--scratch", default=None, help="folder for the zarr stores (default: a temporary one)")
    parser.add_argument("--trim", action=argparse.BooleanOptionalAction, default=True,
                        help="keep the nanny's MALLOC_TRIM_THRESHOLD_=65536 for the workers (dask's default); "
                             "--no-trim leaves glibc's own thresholds, which reuse freed memory")
    parser.add_argument("--from-zarr", action="store_true",
                        help="write the scene to a zarr store first and read it from there")
    parser.add_argument("--in-process", type=int, default=8192,
                        help="side of the image timed in this process on the synchronous scheduler (0: skip)")
    parser.add_argument("--scale", choices=list(THRESHOLDS), default="absolute")
    parser.add_argument("--suppression", choices=["lines", "gradient"], default="gradient")
    parser.add_argument("--border", choices=["reflect", "replicate", "constant", "valid"], default="reflect")
    parser.add_argument("--compare", action="store_true",
                        help="one process zarr -> hv.canny -> zarr against the cluster, per chunk size of --chunks")
    parser.add_argument("--chunks", type=int, nargs="+", default=[2048, 4096])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--growth", action="store_true",
                        help="tasks per tile and the largest task input for --tiles tiles a side of --chunk pixels")
    parser.add_argument("--tiles", type=int, nargs="+", default=[4, 10, 32, 100])
    args = parser.parse_args()
    if args.growth:
        graph_growth(args)
        return

    scratch = tempfile.mkdtemp(prefix="hvd-bench-", dir=args.scratch)
    if args.compare:
        try:
            compare(args, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        return
    try:
        o = options(args)
        print(f"options: {o}")
        rate, seconds, making = single_rate(args.single, o)
        print(f"single process: hv.canny {args.single}x{args.single} in {seconds:.2f} s, "
              f"{rate / 1e6:.1f} Mpx/s (SIMD {hv.simd()}); making the scene takes {making:.2f} s")
        if args.in_process:
            in_process(args.in_process, args.chunk, o)
        if args.check:
            check_exact(args.check, args.chunk, args, scratch)
        scale(args.size, args.chunk, args, scratch, rate)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
