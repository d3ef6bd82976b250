"""The _ombrix stages and their chain against OpenCV on one core, on the same gray image.

Each row times our call and OpenCV's counterpart alternately in one process
and reports the medians and the ratio ours / OpenCV (below 1: ours faster).
The chain is the four calls
hysterisis(non_max_suppression(sobel_operator(gaussian_blur(t))), 20, 60)
against cv2.GaussianBlur (5x5) + cv2.Canny on the 8-bit image. It is timed
twice: in this process with the kernel's default huge-page policy, and in a
child process that has refused transparent huge pages for itself
(prctl PR_SET_THP_DISABLE), so this process stays as it was.

Run through scripts/bench.sh, which sets up the venv. Options:
  --quick        cases up to 1920x1080 only, fewer repeats
  --case TEXT    only the cases whose name contains TEXT
  --chain        the chain rows only
  --no-child     skip the run without huge pages
"""

import ctypes
import os
import platform
import subprocess
import sys

import cv2
import numpy as np

import _ombrix as om
import halvane as hv

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CANNY_HIGH, CANNY_LOW, CASES, OURS_HIGH, OURS_LOW, image  # noqa: E402
from timing import median_pair  # noqa: E402

GAUSSIAN = np.array([[2, 4, 5, 4, 2],
                     [4, 9, 12, 9, 4],
                     [5, 12, 15, 12, 5],
                     [4, 9, 12, 9, 4],
                     [2, 4, 5, 4, 2]], dtype=np.float32) / np.float32(159.0)

PR_SET_THP_DISABLE = 41
CHILD_FLAG = "--child-without-huge-pages"


def silence_stdout():
    """Points file descriptor 1 at /dev/null (the blur's lines); returns a way back."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    out = os.fdopen(saved, "w", buffering=1)
    return out


def repeats_for(rows, quick):
    if quick:
        return 7
    return 41 if rows <= 256 else 15 if rows < 2000 else 7 if rows <= 4096 else 5


def chain_pair(gray):
    tensor = hv.to_tensor(gray)

    def ours():
        b = om.gaussian_blur(tensor)
        return om.hysterisis(om.non_max_suppression(om.sobel_operator(b)), OURS_LOW, OURS_HIGH)

    def theirs():
        return cv2.Canny(cv2.GaussianBlur(gray, (5, 5), 0), CANNY_LOW, CANNY_HIGH)

    return ours, theirs


def stage_rows(gray):
    f32 = gray.astype(np.float32)
    tensor = hv.to_tensor(gray)
    blurred = om.gaussian_blur(tensor)
    gradient = om.sobel_operator(blurred)
    thin = om.non_max_suppression(gradient)

    def opencv_sobel():
        gx = cv2.Sobel(f32, cv2.CV_32F, 1, 0, ksize=3)
        gy = cv2.Sobel(f32, cv2.CV_32F, 0, 1, ksize=3)
        return cv2.magnitude(gx, gy)

    return [
        ("gaussian_blur vs filter2D 5x5 f32", lambda: om.gaussian_blur(tensor),
         lambda: cv2.filter2D(f32, cv2.CV_32F, GAUSSIAN)),
        ("sobel_operator vs 2 Sobel + magnitude f32", lambda: om.sobel_operator(blurred), opencv_sobel),
        ("non_max_suppression (ours only)", lambda: om.non_max_suppression(gradient), None),
        ("hysterisis (ours only)", lambda: om.hysterisis(thin, OURS_LOW, OURS_HIGH), None),
    ]


def row(out, case, label, t_ours, t_theirs):
    theirs = f"{t_theirs * 1e3:.2f}" if t_theirs else "-"
    ratio = f"{t_ours / t_theirs:.2f}" if t_theirs else "-"
    print(f"| {case} | {label} | {t_ours * 1e3:.2f} | {theirs} | {ratio} |", file=out, flush=True)


def selected(argv):
    quick = "--quick" in argv
    only = argv[argv.index("--case") + 1] if "--case" in argv else ""
    return [c for c in CASES if only in c[0] and not (quick and c[1] > 2000)]


def child(argv, out):
    """The chain rows with transparent huge pages refused for this process."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE) failed")
    for name, rows, cols, content in selected(argv):
        ours, theirs = chain_pair(image(rows, cols, content))
        t_ours, t_theirs = median_pair(ours, theirs, repeats_for(rows, "--quick" in argv))
        row(out, name, "chain, no huge pages", t_ours, t_theirs)


def main():
    argv = sys.argv[1:]
    cv2.setNumThreads(1)
    out = silence_stdout()
    if CHILD_FLAG in argv:
        child(argv, out)
        return
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    thp = open("/sys/kernel/mm/transparent_hugepage/enabled").read().strip()
    print(f"CPU: {cpu}; SIMD path: {hv.simd()}; OpenCV {cv2.__version__}, threads {cv2.getNumThreads()}; "
          f"transparent huge pages: {thp}", file=out)
    print("| case | operation | ours ms | OpenCV ms | ours / OpenCV |", file=out)
    print("|---|---|---|---|---|", file=out, flush=True)
    quick = "--quick" in argv
    for name, rows, cols, content in selected(argv):
        gray = image(rows, cols, content)
        pairs = [] if "--chain" in argv else stage_rows(gray)
        pairs.append(("chain vs GaussianBlur + Canny u8", *chain_pair(gray)))
        for label, ours, theirs in pairs:
            row(out, name, label, *median_pair(ours, theirs, repeats_for(rows, quick)))
        del pairs, gray
    if "--no-child" not in argv:
        out.flush()
        subprocess.run([sys.executable, __file__, CHILD_FLAG, *argv], check=True, stdout=out)


if __name__ == "__main__":
    main()
