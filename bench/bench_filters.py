"""The filters against OpenCV on one core, on the same gray image.

Each row times our call and OpenCV's counterpart alternately in one process
and reports the medians and the ratio ours / OpenCV (below 1: ours faster).
Run through scripts/bench.sh, which sets up the venv; --quick runs the
1920x1080 cases only, with fewer repeats; --case TEXT runs the cases whose
name contains TEXT.
"""

import os
import platform
import statistics
import sys
import time

import cv2
import numpy as np

import _ombrix as om
import halvane as hv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CANNY_HIGH, CANNY_LOW, CASES, OURS_HIGH, OURS_LOW  # noqa: E402

GAUSSIAN = np.array([[2, 4, 5, 4, 2],
                     [4, 9, 12, 9, 4],
                     [5, 12, 15, 12, 5],
                     [4, 9, 12, 9, 4],
                     [2, 4, 5, 4, 2]], dtype=np.float32) / np.float32(159.0)


def scene(rows, cols):
    """Rectangles, rings and a gradient on a dark ground, with mild noise."""
    rng = np.random.default_rng(1)
    img = np.zeros((rows, cols), np.float32)
    img += np.linspace(0, 60, cols, dtype=np.float32)[None, :]
    for _ in range(40):
        r, c = rng.integers(0, rows), rng.integers(0, cols)
        h, w = rng.integers(rows // 20, rows // 4), rng.integers(cols // 20, cols // 4)
        img[r:r + h, c:c + w] = rng.integers(80, 250)
    yy, xx = np.mgrid[0:rows, 0:cols]
    for _ in range(15):
        r, c, rad = rng.integers(0, rows), rng.integers(0, cols), rng.integers(20, min(rows, cols) // 6)
        d = np.hypot(yy - r, xx - c)
        img[(d > rad * 0.8) & (d < rad)] = rng.integers(0, 255)
    img += rng.normal(0, 4, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def photo(rows, cols):
    from skimage import data
    return cv2.resize(data.camera(), (cols, rows), interpolation=cv2.INTER_CUBIC)


def to_tensor(gray):
    return om.from_list(gray.astype(np.float32).tolist())


def median_pair(ours, theirs, repeats):
    """Medians of alternating runs, after one warm-up call of each."""
    ours()
    if theirs:
        theirs()
    t_ours, t_theirs = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        ours()
        t_ours.append(time.perf_counter() - start)
        if theirs:
            start = time.perf_counter()
            theirs()
            t_theirs.append(time.perf_counter() - start)
    return statistics.median(t_ours), (statistics.median(t_theirs) if theirs else None)


def silenced(fn):
    """Runs fn with the process's stdout pointed at /dev/null (the blur's lines)."""
    def run():
        sys.stdout.flush()
        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        try:
            return fn()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
    return run


def bench_case(name, rows, cols, content, repeats):
    gray = scene(rows, cols) if content == "scene" else photo(rows, cols)
    f32 = gray.astype(np.float32)
    image = to_tensor(gray)
    blurred = silenced(lambda: om.gaussian_blur(image))()
    gradient = om.sobel_operator(blurred)
    thin = om.non_max_suppression(gradient)

    def opencv_sobel():
        gx = cv2.Sobel(f32, cv2.CV_32F, 1, 0, ksize=3)
        gy = cv2.Sobel(f32, cv2.CV_32F, 0, 1, ksize=3)
        return cv2.magnitude(gx, gy)

    def ours_chain():
        b = om.gaussian_blur(image)
        return om.hysterisis(om.non_max_suppression(om.sobel_operator(b)), OURS_LOW, OURS_HIGH)

    def opencv_chain():
        return cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 0), CANNY_LOW, CANNY_HIGH)

    rows_out = [
        ("gaussian_blur vs filter2D 5x5 f32", silenced(lambda: om.gaussian_blur(image)),
         lambda: cv2.filter2D(f32, cv2.CV_32F, GAUSSIAN)),
        ("sobel_operator vs 2 Sobel + magnitude f32", lambda: om.sobel_operator(blurred), opencv_sobel),
        ("non_max_suppression (ours only)", lambda: om.non_max_suppression(gradient), None),
        ("hysterisis (ours only)", lambda: om.hysterisis(thin, OURS_LOW, OURS_HIGH), None),
        ("chain vs GaussianBlur + Canny u8", silenced(ours_chain), opencv_chain),
        ("hv.canny vs GaussianBlur + Canny u8", lambda: hv.canny(f32, OURS_LOW, OURS_HIGH), opencv_chain),
        ("hv.canny suppression=gradient vs GaussianBlur + Canny u8",
         lambda: hv.canny(f32, OURS_LOW, OURS_HIGH, suppression="gradient"), opencv_chain),
    ]
    results = []
    for label, ours, theirs in rows_out:
        t_ours, t_theirs = median_pair(ours, theirs, repeats)
        results.append((name, label, t_ours, t_theirs))
    return results


def main():
    quick = "--quick" in sys.argv
    only = sys.argv[sys.argv.index("--case") + 1] if "--case" in sys.argv else ""
    cv2.setNumThreads(1)
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    flags = next((line.split(":", 1)[1].split() for line in open("/proc/cpuinfo") if line.startswith("flags")), [])
    path = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else "sse2"
    print(f"CPU: {cpu}; dispatch path: {path}; OpenCV {cv2.__version__}, threads {cv2.getNumThreads()}")
    print("| case | operation | ours ms | OpenCV ms | ours / OpenCV |")
    print("|---|---|---|---|---|")
    for name, rows, cols, content in CASES:
        if (quick and rows > 2000) or only not in name:
            continue
        repeats = 7 if quick else (21 if rows < 2000 else 9)
        for case, label, t_ours, t_theirs in bench_case(name, rows, cols, content, repeats):
            theirs = f"{t_theirs * 1e3:.2f}" if t_theirs else "-"
            ratio = f"{t_ours / t_theirs:.2f}" if t_theirs else "-"
            print(f"| {case} | {label} | {t_ours * 1e3:.2f} | {theirs} | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
