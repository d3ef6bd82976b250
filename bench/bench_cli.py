"""The `halvane edges` command on a folder of photographs, against itself and OpenCV.

    scripts/bench.sh --case photo --quick        # once: sets up .venv-bench
    .venv-bench/bin/python bench/bench_cli.py [--rounds N] [--count N] [--photos DIR]

Makes 200 photographs of 1920x1080 as PNG from scikit-image's sample
pictures (cut and scaled differently, so no two files are alike), then
times, each in a fresh process and a fresh output folder, alternating:
- `halvane edges DIR -o OUT -j 1` and `-j 2` (threads, the command's way);
- the same jobs through `batch.process` on a pool of 2 processes, the other
  way the command could work (with the command's allocator settings);
- a pool of 2 processes looping over OpenCV's imread (gray), GaussianBlur
  (5x5), Canny and imwrite (PNG), OpenCV told to use one thread in each.
Prints the medians in images per second and the ratios,
and the processor time each way spends per image (all processes, user and
system), which a busy machine disturbs less than the wall clock.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import run_timed  # noqa: E402

ROWS, COLS = 1080, 1920
SAMPLES = ("astronaut", "coffee", "chelsea", "rocket", "camera", "brick")


def make_photographs(folder, count):
    import cv2
    import numpy as np
    from skimage import data

    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(12)
    pictures = [getattr(data, name)() for name in SAMPLES]
    for i in range(count):
        picture = pictures[i % len(pictures)]
        if picture.ndim == 2:
            picture = np.stack([picture] * 3, axis=-1)
        rows, cols = picture.shape[:2]
        # A random window of at least 70% of each side, scaled up to 1920x1080.
        h, w = int(rows * rng.uniform(0.7, 1.0)), int(cols * rng.uniform(0.7, 1.0))
        r, c = rng.integers(0, rows - h + 1), rng.integers(0, cols - w + 1)
        window = np.ascontiguousarray(picture[r:r + h, c:c + w, ::-1])  # RGB -> BGR
        if i % 2:
            window = window[:, ::-1]
        cv2.imwrite(os.path.join(folder, f"photo_{i:03}.png"), cv2.resize(window, (COLS, ROWS),
                                                                         interpolation=cv2.INTER_CUBIC))


def opencv_loop(folder, out):
    """Run in a child: the OpenCV loop in 2 processes."""
    from multiprocessing import Pool

    os.makedirs(out, exist_ok=True)
    names = sorted(os.listdir(folder))
    with Pool(2, initializer=_one_opencv_thread) as pool:
        for _ in pool.imap_unordered(_opencv_one, [(folder, out, name) for name in names], chunksize=1):
            pass


def _one_opencv_thread():
    import cv2
    cv2.setNumThreads(1)


def _opencv_one(job):
    import cv2
    folder, out, name = job
    image = cv2.imread(os.path.join(folder, name), cv2.IMREAD_GRAYSCALE)
    edges = cv2.Canny(cv2.GaussianBlur(image, (5, 5), 0), 50, 150)
    cv2.imwrite(os.path.join(out, name), edges)


def process_pool(folder, out):
    """Run in a child: our jobs through batch.process in 2 processes."""
    from concurrent.futures import ProcessPoolExecutor

    from halvane import batch
    from halvane.batch import runner

    plan = batch.plan([folder], out)
    os.makedirs(out, exist_ok=True)
    with ProcessPoolExecutor(2, initializer=runner.keep_freed_memory) as pool:
        jobs = list(plan.jobs())
        for result in pool.map(batch.process, jobs, [batch.Options()] * len(jobs), chunksize=4):
            assert result.status == "done", result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--photos", help="keep the photographs in this folder (made when missing)")
    parser.add_argument("--child", nargs=3, metavar=("WHAT", "FOLDER", "OUT"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        what, folder, out = args.child
        {"opencv": opencv_loop, "processes": process_pool}[what](folder, out)
        return

    import cv2

    import halvane as hv

    work = tempfile.mkdtemp(prefix="halvane-bench-")
    photos = args.photos or os.path.join(work, "photos")
    try:
        if not os.path.isdir(photos) or len(os.listdir(photos)) != args.count:
            print(f"making {args.count} photographs {COLS}x{ROWS} in {photos}", flush=True)
            shutil.rmtree(photos, ignore_errors=True)
            make_photographs(photos, args.count)
        halvane = [sys.executable, "-m", "halvane", "edges", photos, "-q", "-o"]
        me = [sys.executable, os.path.abspath(__file__), "--child"]
        ways = {
            "halvane edges -j 1": lambda out: halvane + [out, "-j", "1"],
            "halvane edges -j 2": lambda out: halvane + [out, "-j", "2"],
            "batch.process, 2 processes": lambda out: me + ["processes", photos, out],
            "OpenCV loop, 2 processes": lambda out: me + ["opencv", photos, out],
        }
        seconds = {name: [] for name in ways}
        processor = {name: [] for name in ways}
        for round_ in range(args.rounds):
            for name, command in ways.items():
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                wall, cpu = run_timed(command(out))
                seconds[name].append(wall)
                processor[name].append(cpu)
                print(f"round {round_ + 1}: {name:<28} {wall:7.2f} s, processor {cpu:7.2f} s", flush=True)
        rate = {name: args.count / statistics.median(times) for name, times in seconds.items()}
        per_image = {name: 1000 * statistics.median(times) / args.count for name, times in processor.items()}

        print(f"\n{args.count} photographs {COLS}x{ROWS} PNG, {os.cpu_count()} cores, median of {args.rounds}; "
              f"halvane {hv.__version__} ({hv.simd()}), OpenCV {cv2.__version__} (opponent)")
        for name, images_per_second in rate.items():
            print(f"  {name:<28} {images_per_second:6.2f} images/s, {per_image[name]:6.1f} ms processor/image")
        print(f"  -j 2 / -j 1:                {rate['halvane edges -j 2'] / rate['halvane edges -j 1']:.2f} "
              f"(target >= 1.7)")
        print(f"  -j 2 / OpenCV loop:         {rate['halvane edges -j 2'] / rate['OpenCV loop, 2 processes']:.2f} "
              f"(target >= 1.5)")
        print(f"  threads / processes:        "
              f"{rate['halvane edges -j 2'] / rate['batch.process, 2 processes']:.2f}")
        print(f"  OpenCV / -j 2 processor:    "
              f"{per_image['OpenCV loop, 2 processes'] / per_image['halvane edges -j 2']:.2f} "
              f"(the throughput ratio on two otherwise idle cores, if both keep busy)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
