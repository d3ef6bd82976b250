"""halvane.dask at scale, on a local cluster of worker processes.

    .venv/bin/python bench/bench_dask.py                # the full run (a few minutes on 2 cores)
    .venv/bin/python bench/bench_dask.py --size 8192 --check 4096 --single 2048   # a quick one

Three measurements, each on a fresh LocalCluster (WORKERS processes of one
thread, MEMORY each), on an image made block by block from a seeded
function of the pixel coordinates, so no process ever holds it whole:

1. exactness: a CHECK x CHECK image through hvd.canny into a zarr store,
   compared bit for bit with hv.canny of the whole image in this process;
2. scale: a SIZE x SIZE image written to a zarr store, then read back and
   taken through hvd.canny into a second store; wall time, pixels per second
   per worker against hv.canny of one SINGLE x SINGLE image in this process
   (the parallel efficiency), peak memory of each worker, and whether any
   worker was restarted or spilled to disk;
3. nothing else: no timed assertions, just the figures.
"""

import argparse
import os
import resource
import shutil
import tempfile
import time

import numpy as np
import dask.array as da
import distributed

import halvane as hv
import halvane.dask as hvd

LOW, HIGH, TIMES = 20, 60, 1
SEED = 2026


def _mix(h):
    h ^= h >> np.uint32(16)
    h *= np.uint32(0x7FEB352D)
    h ^= h >> np.uint32(15)
    h *= np.uint32(0x846CA68B)
    h ^= h >> np.uint32(16)
    return h


def scene_block(r0, c0, rows, cols, seed=SEED):
    """Rows r0.. and columns c0.. of the seeded scene: 64-pixel tiles of random
    grey, rings every 1024 pixels of radius, and noise. Integer arithmetic only,
    so every block is the same bits however the image is cut."""
    r = np.arange(r0, r0 + rows, dtype=np.uint32)[:, None]
    c = np.arange(c0, c0 + cols, dtype=np.uint32)[None, :]
    tiles = _mix((r >> np.uint32(6)) * np.uint32(0x9E3779B1) ^ (c >> np.uint32(6)) ^ np.uint32(seed))
    value = (tiles & np.uint32(255)).astype(np.uint16)
    dr2 = ((r.astype(np.int64) - 5000) ** 2).astype(np.uint32)
    dc2 = ((c.astype(np.int64) - 7000) ** 2).astype(np.uint32)
    rings = (((dr2 + dc2) >> np.uint32(20)) & np.uint32(1)).astype(np.uint16)
    value = value // 2 + rings * 100
    noise = _mix(r * np.uint32(0x85EBCA77) + c * np.uint32(0xC2B2AE3D) + np.uint32(seed + 1))
    value += (noise & np.uint32(15)).astype(np.uint16)
    return value.astype(np.float32)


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


def _worker_state(dask_worker):
    spill = getattr(dask_worker.data, "cumulative_metrics", {})
    return {
        "pid": os.getpid(),
        "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        "spilled_bytes": int(spill.get(("disk-write", "bytes"), 0)),
    }


class Cluster:
    def __init__(self, workers, memory):
        self.cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                memory_limit=memory, dashboard_address=None)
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


def single_rate(size):
    image = whole_scene(size)
    hv.canny(image, LOW, HIGH, TIMES)  # warm up
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        hv.canny(image, LOW, HIGH, TIMES)
        best = min(best, time.perf_counter() - start)
    return size * size / best, best


def check_exact(size, chunk, args, scratch):
    cluster = Cluster(args.workers, args.memory)
    try:
        store = os.path.join(scratch, f"edges-{size}.zarr")
        start = time.perf_counter()
        hvd.canny(lazy_scene(size, chunk), LOW, HIGH, TIMES).to_zarr(store)
        seconds = time.perf_counter() - start
        state, restarted = cluster.report()
    finally:
        cluster.close()
    got = da.from_zarr(store).compute(scheduler="sync")
    want = hv.canny(whole_scene(size), LOW, HIGH, TIMES)
    same = got.shape == want.shape and np.array_equal(got.view(np.uint32), want.view(np.uint32))
    print(f"exactness {size}x{size}, chunks {chunk}: {'equal bit for bit' if same else 'DIFFERENT'} "
          f"to hv.canny of the whole image ({seconds:.1f} s on the cluster, "
          f"{int((want == 255).sum())} edge pixels){'; a worker restarted' if restarted else ''}")
    shutil.rmtree(store)
    return same


def scale(size, chunk, args, scratch, rate):
    cluster = Cluster(args.workers, args.memory)
    try:
        source = os.path.join(scratch, f"scene-{size}.zarr")
        edges = os.path.join(scratch, f"edges-{size}.zarr")
        start = time.perf_counter()
        lazy_scene(size, chunk).to_zarr(source)
        written = time.perf_counter() - start
        start = time.perf_counter()
        hvd.canny(da.from_zarr(source), LOW, HIGH, TIMES).to_zarr(edges)
        seconds = time.perf_counter() - start
        state, restarted = cluster.report()
    finally:
        cluster.close()
    per_worker = size * size / seconds / args.workers
    print(f"scale {size}x{size} ({_gib(size * size * 4):.2f} GiB of float32), chunks {chunk}, "
          f"{args.workers} workers x 1 thread, {args.memory} each:")
    print(f"  scene written to zarr in {written:.1f} s; canny zarr -> zarr in {seconds:.1f} s")
    print(f"  {per_worker / 1e6:.1f} Mpx/s per worker vs {rate / 1e6:.1f} Mpx/s single-process hv.canny "
          f"on {args.single}x{args.single}: parallel efficiency {per_worker / rate:.2f}")
    for address, s in sorted(state.items()):
        print(f"  worker {address}: peak RSS {_gib(s['peak_rss']):.2f} GiB, "
              f"spilled {_gib(s['spilled_bytes']):.2f} GiB")
    print(f"  workers restarted: {'yes' if restarted else 'no'}")
    for path in (source, edges):
        shutil.rmtree(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=32768)
    parser.add_argument("--chunk", type=int, default=4096)
    parser.add_argument("--check", type=int, default=16384, help="side of the exactness image (0: skip)")
    parser.add_argument("--single", type=int, default=8192, help="side of the single-process image")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory", default="3GiB")
    parser.add_argument("--scratch", default=None, help="folder for the zarr stores (default: a temporary one)")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="hvd-bench-", dir=args.scratch)
    try:
        rate, seconds = single_rate(args.single)
        print(f"single process: hv.canny {args.single}x{args.single} in {seconds:.2f} s, "
              f"{rate / 1e6:.1f} Mpx/s (SIMD {hv.simd()})")
        if args.check:
            check_exact(args.check, args.chunk, args, scratch)
        scale(args.size, args.chunk, args, scratch, rate)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
