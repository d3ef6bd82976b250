"""What starting a call on every core costs: hv.canny on all the cores the
process may use, back to back, after its workers have been idle a while,
and right after OpenCV's call on as many threads; and the fixed cost of
such a call, on an image too small to share.

Wall times, medians and bests of many calls (ms). On a virtual machine an
idle vCPU may be put to sleep by the host, and waking it is what the
idle rows add; OpenCV's workers wait actively for a while after a call.

Run with .venv-bench/bin/python bench/bench_wake.py (scripts/bench.sh sets
it up). Options: --quick (fewer calls).
"""

import os
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2  # noqa: E402

import halvane as hv  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import image  # noqa: E402

LOW, HIGH = 40.0, 100.0


def wall(call, calls, before=None):
    """Median and best wall time of `calls` calls, each after `before()` if given."""
    call()
    times = []
    for _ in range(calls):
        if before is not None:
            before()
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main():
    calls = 50 if "--quick" in sys.argv[1:] else 200
    cores = len(os.sched_getaffinity(0))
    cv2.setNumThreads(cores)
    scene = image(1080, 1920, "scene")
    small = scene[:64, :64].copy()

    def ours():
        hv.canny(scene, LOW, HIGH, threads=cores)

    def opencv():
        cv2.Canny(cv2.GaussianBlur(scene, (5, 5), 0), LOW, HIGH, L2gradient=True)

    print(f"{cores} cores, SIMD path {hv.simd()}, OpenCV {cv2.__version__} on {cv2.getNumThreads()} threads; "
          f"load average {os.getloadavg()[0]:.1f}")
    print("| call | before each | median ms | best ms |")
    print("|---|---|---|---|")
    rows = [
        (f"hv.canny, scene 1920x1080, {cores} threads", "nothing", ours, None),
        *((f"hv.canny, scene 1920x1080, {cores} threads", f"{gap * 1e3:g} ms idle", ours,
           lambda gap=gap: time.sleep(gap)) for gap in (0.001, 0.005)),
        (f"hv.canny, scene 1920x1080, {cores} threads", f"OpenCV's call on {cores} threads", ours, opencv),
        (f"OpenCV, scene 1920x1080, {cores} threads", "nothing", opencv, None),
        (f"hv.canny, 64x64, {cores} threads", "nothing", lambda: hv.canny(small, LOW, HIGH, threads=cores), None),
        ("hv.canny, 64x64, 1 thread", "nothing", lambda: hv.canny(small, LOW, HIGH, threads=1), None),
    ]
    for label, before_label, call, before in rows:
        median, best = wall(call, calls, before)
        print(f"| {label} | {before_label} | {median * 1e3:.3f} | {best * 1e3:.3f} |", flush=True)


if __name__ == "__main__":
    main()
