"""The halvane package against OpenCV on one core: the fused canny, file to
file, the copies between arrays and tensors, and two threads at once.

Rows, each ours against OpenCV's counterpart alternately in one process
(medians; below 1: ours faster):
  canny        hv.canny on the uint8 image vs cv2.GaussianBlur (5x5) + cv2.Canny:
               its defaults on one thread; the whole-image path (relative
               scale, float32 out) on one thread; its defaults on every core
               the process may use (wall time, OpenCV still on one); and
               ours on every core against OpenCV on its default threads,
               back to back and with a rest before each call;
               ours on two threads against ours on one (wall time)
  file to file hv.imwrite(out, hv.canny(hv.imread(in))) vs cv2.imread (gray)
               + GaussianBlur + Canny + cv2.imwrite, PNG out, the edge map
               as bool (a 1-bit PNG, as the command writes it) and as uint8;
               the case's gray PNG, and a colour photograph as PNG and JPEG
  decode       hv.imread vs cv2.imread of that photograph, to gray and RGB
  copies       hv.to_tensor / hv.to_numpy of a 1920x1080 float32 image, in GB/s
               of image copied (no opponent)
  threads      two threads, each hv.canny on its own 1920x1080 image (a case's
               image and its mirror image, which cost the same), against the
               same two calls one after the other (wall time: the point is two
               cores at once)
Single-thread rows use the process's CPU time (user and system), which a
machine busy with other work disturbs less than wall time.

Run through scripts/bench.sh --halvane, or with .venv-bench/bin/python.
Options: --quick (1920x1080 only, fewer repeats), --case TEXT.
"""

import os
import platform
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

# The CPU-time clock counts every thread of the process: BLAS threads left
# spinning after a NumPy call would be counted against both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import halvane as hv  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, image  # noqa: E402

# hv.canny's defaults (gradient suppression, absolute scale) mean what
# OpenCV's thresholds mean with the L2 gradient: both sides get the same.
OURS_LOW, OURS_HIGH = CANNY_LOW, CANNY_HIGH = 40.0, 100.0
OPENCV_THREADS = cv2.getNumThreads()  # its default, before main() sets one
REST = 0.003  # seconds before each call in the rested row: longer than OpenCV's workers wait
from timing import best_of, median_pair  # noqa: E402


def row(case, label, ours_ms, theirs_ms, ratio, note=""):
    print(f"| {case} | {label} | {ours_ms} | {theirs_ms} | {ratio} |{note}", flush=True)


def ratio_row(case, label, t_ours, t_theirs):
    row(case, label, f"{t_ours * 1e3:.2f}", f"{t_theirs * 1e3:.2f}", f"{t_ours / t_theirs:.2f}")


def canny_rows(name, gray, repeats, folder):
    def opencv():
        cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 0), CANNY_LOW, CANNY_HIGH, L2gradient=True)

    ratio_row(name, "hv.canny u8, 1 thread vs GaussianBlur + Canny",
              *median_pair(lambda: hv.canny(gray, OURS_LOW, OURS_HIGH, threads=1), opencv, repeats))
    ratio_row(name, "hv.canny scale=relative float32, 1 thread vs GaussianBlur + Canny",
              *median_pair(lambda: hv.canny(gray, 20, 60, scale="relative", dtype=np.float32,
                                            threads=1), opencv, repeats))
    cores = len(os.sched_getaffinity(0))

    def ours_on_every_core():
        hv.canny(gray, OURS_LOW, OURS_HIGH, threads=cores)

    ratio_row(name, f"hv.canny u8, {cores} threads (wall) vs GaussianBlur + Canny",
              *median_pair(ours_on_every_core, opencv, repeats, clock=time.perf_counter))
    # OpenCV on its own default threads, for as long as these rows run
    cv2.setNumThreads(OPENCV_THREADS)
    try:
        ratio_row(name, f"hv.canny u8, {cores} threads vs OpenCV on its {OPENCV_THREADS} (wall)",
                  *median_pair(ours_on_every_core, opencv, repeats, clock=time.perf_counter))
        # OpenCV's workers wait actively for about a millisecond after its
        # call, on the cores ours are about to use; ours sleep at once.
        ratio_row(name, f"the same, each call after a {REST * 1e3:.0f} ms rest",
                  *median_pair(ours_on_every_core, opencv, repeats, clock=time.perf_counter, rest=REST))
    finally:
        cv2.setNumThreads(1)
    t_two, t_one = median_pair(lambda: hv.canny(gray, OURS_LOW, OURS_HIGH, threads=2),
                               lambda: hv.canny(gray, OURS_LOW, OURS_HIGH, threads=1), repeats,
                               clock=time.perf_counter)
    best_two = best_of(lambda: hv.canny(gray, OURS_LOW, OURS_HIGH, threads=2), repeats)
    best_one = best_of(lambda: hv.canny(gray, OURS_LOW, OURS_HIGH, threads=1), repeats)
    row(name, "hv.canny u8, 2 threads vs 1 thread (wall)", f"{t_two * 1e3:.2f}", f"{t_one * 1e3:.2f}",
        f"{t_two / t_one:.2f}", f" (ours both columns; best {best_two / best_one:.2f})")
    source = os.path.join(folder, "in.png")
    cv2.imwrite(source, gray)
    file_to_file_rows(name, source, folder, repeats)


def file_to_file_rows(name, source, folder, repeats):
    """hv.imread, canny, imwrite against OpenCV's four calls, the edge map
    written as the command writes it (bool: a 1-bit PNG) and as uint8."""
    kind = os.path.splitext(source)[1][1:].upper()
    ours_out, theirs_out = os.path.join(folder, "ours.png"), os.path.join(folder, "theirs.png")

    def theirs():
        g = cv2.imread(source, cv2.IMREAD_GRAYSCALE)
        cv2.imwrite(theirs_out, cv2.Canny(cv2.GaussianBlur(g, (5, 5), 0), CANNY_LOW, CANNY_HIGH, L2gradient=True))

    for dtype, written in ((np.bool_, "1-bit"), (np.uint8, "8-bit")):
        def ours():
            hv.imwrite(ours_out, hv.canny(hv.imread(source), OURS_LOW, OURS_HIGH, threads=1, dtype=dtype))

        ratio_row(name, f"{kind} to PNG ({written} edges): hv.imread, canny, imwrite vs cv2",
                  *median_pair(ours, theirs, repeats))


def file_rows(repeats, folder):
    """Decoding alone, then file to file, on a colour photograph as PNG and as JPEG."""
    from skimage import data

    bgr = cv2.resize(data.astronaut(), (1920, 1080), interpolation=cv2.INTER_CUBIC)[:, :, ::-1]
    name = "colour photo 1920x1080"
    for extension in (".png", ".jpg"):
        source = os.path.join(folder, "photo" + extension)
        cv2.imwrite(source, bgr)
        kind = extension[1:].upper()
        ratio_row(name, f"{kind} decode to gray: hv.imread vs cv2.imread",
                  *median_pair(lambda: hv.imread(source), lambda: cv2.imread(source, cv2.IMREAD_GRAYSCALE), repeats))
        ratio_row(name, f"{kind} decode to RGB: hv.imread(color=True) vs cv2.imread",
                  *median_pair(lambda: hv.imread(source, color=True), lambda: cv2.imread(source), repeats))
        file_to_file_rows(name, source, folder, repeats)


def copy_rows(repeats):
    f32 = image(1080, 1920, "photo").astype(np.float32)
    tensor = hv.to_tensor(f32)
    size = f32.nbytes
    for label, fn in (("hv.to_tensor", lambda: hv.to_tensor(f32)), ("hv.to_numpy", lambda: hv.to_numpy(tensor))):
        t, _ = median_pair(fn, None, repeats * 5)
        row("photo 1920x1080", f"{label}: {size / t / 1e9:.1f} GB/s", f"{t * 1e3:.2f}", "-", "-")


def thread_rows(repeats):
    """Two threads of a pool that lives through the row, as a program keeps
    its workers (a thread's scratch memory is kept for its next call), each
    hv.canny on its own image: a case's image and its mirror image, so that
    both calls cost the same and two cores at once can take half the time.
    Median and best wall times: on a shared virtual machine the two threads
    are now and then run on one core."""
    for content in ("scene", "photo"):
        first = image(1080, 1920, content)
        images = [first, np.ascontiguousarray(first[:, ::-1])]

        def one_after_other():
            for g in images:
                hv.canny(g, OURS_LOW, OURS_HIGH, threads=1)

        with ThreadPoolExecutor(2) as pool:
            def two_threads():
                list(pool.map(lambda g: hv.canny(g, OURS_LOW, OURS_HIGH, threads=1), images))

            t_two, t_serial = median_pair(two_threads, one_after_other, repeats * 2, clock=time.perf_counter)
            best_two, best_serial = best_of(two_threads, repeats * 2), best_of(one_after_other, repeats * 2)
        row(f"{content} + its mirror 1920x1080", "2 threads vs one after the other (wall)", f"{t_two * 1e3:.2f}",
            f"{t_serial * 1e3:.2f}", f"{t_two / t_serial:.2f}",
            f" (ours both columns; best {best_two / best_serial:.2f})")


def main():
    argv = sys.argv[1:]
    quick = "--quick" in argv
    only = argv[argv.index("--case") + 1] if "--case" in argv else ""
    cv2.setNumThreads(1)
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    load = os.getloadavg()
    print(f"CPU: {cpu}; SIMD path: {hv.simd()}; OpenCV {cv2.__version__}, threads {cv2.getNumThreads()}; "
          f"{os.cpu_count()} cores; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print("| case | operation | ours ms | OpenCV ms | ours / OpenCV |")
    print("|---|---|---|---|---|", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        for name, rows, cols, content in CASES:
            if rows not in (1080, 4096) or only not in name or (quick and rows > 2000):
                continue
            canny_rows(name, image(rows, cols, content), 7 if quick or rows > 2000 else 21, folder)
        if not only or only in "colour photo 1920x1080":
            file_rows(7 if quick else 21, folder)
    if not only:
        copy_rows(7 if quick else 21)
        thread_rows(7 if quick else 21)


if __name__ == "__main__":
    main()
