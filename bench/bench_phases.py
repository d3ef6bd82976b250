"""Where hv.canny's time goes: the fused chain's own phase timers, each
phase against its floor on this machine.

Floors, each measured here first:
  memory      the bytes a phase must move (image-sized arrays only: the
              bands stay in cache) at the copy bandwidth of numpy.copyto
              on 256 MB
  arithmetic  the blur's 25 products and 25 sums a pixel and level, and the
              Sobel's 16 sums and products and one square root a pixel (its
              direction code's products and compares not counted),
              at the vector width of the active SIMD path and the rate a
              small C loop of independent multiplies, adds and square roots
              reaches (built with the system's cc; without one, no
              arithmetic floor)
  first touch the kernel's cost per fresh 4 KiB page, printed for the edge
              map that numpy allocates for every call (whether its pages are
              fresh depends on the allocator, so no phase's floor counts it)
A phase's floor is the larger of the ones that bind it. The timers cover
the calling thread's share only, so the table is for threads=1.

Run with .venv-bench/bin/python bench/bench_phases.py (scripts/bench.sh
sets it up). Options: --quick (fewer repeats), --case TEXT.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import halvane as hv
from halvane import _core

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import CASES, image  # noqa: E402

LOW, HIGH = 40.0, 100.0
LANES = {"sse2": 4, "avx2": 8, "avx512": 16}
FLAGS = {"sse2": "-msse2", "avx2": "-mavx2", "avx512": "-mavx512f"}

# Independent multiplies, adds and square roots at one vector width
# (GCC's vector extensions, so one source serves every path), reported as
# operations per second and per vector.
PEAK_C = r"""
#include <stdio.h>
#include <time.h>
typedef float V __attribute__((vector_size(BYTES)));
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec * 1e-9; }
int main(void) {
    V m0 = (V){} + 1.0f, m1 = m0, m2 = m0, m3 = m0, m4 = m0, m5 = m0;
    V a0 = (V){}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    V s0 = (V){} + 2.0f, s1 = s0, s2 = s0, s3 = s0;
    V x = (V){} + 1.0f, y = (V){} + 1e-9f, z = (V){};
    __asm__ volatile("" : "+x"(x), "+x"(y), "+x"(z));
    const long n = 50000000;
    double best_ma = 1e9, best_sq = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        double t = now();
        for (long i = 0; i < n; ++i) {
            m0 = m0 * x; m1 = m1 * x; m2 = m2 * x; m3 = m3 * x; m4 = m4 * x; m5 = m5 * x;
            a0 = a0 + y; a1 = a1 + y; a2 = a2 + y; a3 = a3 + y; a4 = a4 + y; a5 = a5 + y;
        }
        t = now() - t;
        if (t < best_ma) best_ma = t;
        t = now();
        for (long i = 0; i < n / 8; ++i) {
            s0 = SQRT(s0) + z; s1 = SQRT(s1) + z; s2 = SQRT(s2) + z; s3 = SQRT(s3) + z;
        }
        t = now() - t;
        if (t < best_sq) best_sq = t;
    }
    V sum = m0 + m1 + m2 + m3 + m4 + m5 + a0 + a1 + a2 + a3 + a4 + a5 + s0 + s1 + s2 + s3;
    printf("%g %g %g\n", 6.0 * n / best_ma, 4.0 * (n / 8) / best_sq, (double)sum[0]);
    return 0;
}
"""

# A vector square root at each width, as the kernels take it.
SQRT = {"sse2": "__builtin_ia32_sqrtps", "avx2": "__builtin_ia32_sqrtps256"}


def vector_rates(level):
    """(multiply-add pairs, square roots) per second, vectors of the level's width, or None."""
    source = PEAK_C.replace("BYTES", str(LANES[level] * 4))
    if level == "avx512":
        source = "#define SQRT(v) __builtin_ia32_sqrtps512_mask(v, v, -1, 4)\n" + source
    else:
        source = f"#define SQRT {SQRT[level]}\n" + source
    with tempfile.TemporaryDirectory() as folder:
        c, exe = os.path.join(folder, "peak.c"), os.path.join(folder, "peak")
        with open(c, "w") as f:
            f.write(source)
        try:
            subprocess.run(["cc", "-O2", FLAGS[level], c, "-o", exe], check=True, capture_output=True)
            out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout.split()
        except (OSError, subprocess.CalledProcessError):
            return None
    return float(out[0]), float(out[1])


def copy_bandwidth():
    """Bytes a second that numpy.copyto moves (read and written) on 256 MB."""
    a = np.ones(1 << 26, np.float32)
    b = np.empty_like(a)
    np.copyto(b, a)
    best = min(_timed(lambda: np.copyto(b, a)) for _ in range(5))
    return 2 * a.nbytes / best


def fresh_page_cost(size):
    """Seconds per 4 KiB page that a new array of `size` bytes costs over a reused one when filled."""
    reused = np.empty(size, np.uint8)
    reused.fill(1)
    fresh = statistics.median(_timed(lambda: np.empty(size, np.uint8).fill(1)) for _ in range(9))
    again = statistics.median(_timed(lambda: reused.fill(1)) for _ in range(9))
    return max(fresh - again, 0.0) / (size / 4096)


def _timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def phases(gray, repeats):
    _core.time_canny_phases(True)
    try:
        hv.canny(gray, LOW, HIGH, threads=1)
        records = []
        for _ in range(repeats):
            hv.canny(gray, LOW, HIGH, threads=1)
            records.append(_core.last_canny_phases())
    finally:
        _core.time_canny_phases(False)
    return {name: statistics.median(r[name] for r in records) * 1e-9 for name in records[0]}


def floors(rows, cols, bandwidth, rates, lanes):
    """Each phase's floor in seconds and what sets it, for the default options (times=1, reflect)."""
    pixels = rows * cols
    blurred = (rows + 2) * (cols + 2)  # the blur leaves the Sobel a pixel on every side
    cells = (rows + 2) * (cols + 2)    # the class map, one byte a pixel
    # copyto's rate counts every byte read or written, so a phase's bytes
    # are its reads plus its writes
    out = {
        "widen": (pixels / bandwidth, "memory: the uint8 image read"),
        "sobel": (cells / bandwidth, "memory: direction codes written"),
        "classify": (2 * cells / bandwidth, "memory: codes read, classes written"),
        "track": (cells / bandwidth, "memory: the class map scanned for seeds"),
        # each band's edges go out while its classes are still in the cache
        "output": (pixels / bandwidth, "memory: edges written"),
        "blur": (0.0, "arithmetic (no compiler: none)"),
    }
    if rates:
        pairs, roots = rates
        blur = 25 * blurred / lanes / pairs
        out["blur"] = (blur, "arithmetic: 25 products + 25 sums a pixel")
        sobel = max(8 * pixels / lanes / pairs, pixels / lanes / roots)
        if sobel > out["sobel"][0]:
            out["sobel"] = (sobel, "arithmetic: sums, products, a square root a pixel")
    return out


def main():
    argv = sys.argv[1:]
    quick = "--quick" in argv
    only = argv[argv.index("--case") + 1] if "--case" in argv else ""
    level = hv.simd()
    load = os.getloadavg()
    rates = vector_rates(level)
    bandwidth = copy_bandwidth()
    page = fresh_page_cost(64 << 20)
    print(f"SIMD path {level}; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} CPUs; "
          f"copy {bandwidth / 1e9:.1f} GB/s; fresh page {page * 1e6:.2f} us", end="")
    if rates:
        print(f"; {rates[0] / 1e9:.2f} G multiply-add pairs/s and {rates[1] / 1e9:.2f} G square roots/s "
              f"of {LANES[level]} lanes")
    else:
        print("; no C compiler, so no arithmetic floor")
    print("| case | phase | ms | floor ms | times the floor | floor set by |")
    print("|---|---|---|---|---|---|", flush=True)
    for name, rows, cols, content in CASES:
        if rows not in (1080, 4096) or only not in name or (quick and rows > 2000):
            continue
        gray = image(rows, cols, content)
        measured = phases(gray, 5 if quick or rows > 2000 else 15)
        floor = floors(rows, cols, bandwidth, rates, LANES[level])
        total_floor = 0.0
        for phase in ("widen", "blur", "sobel", "classify", "track", "output"):
            t, (f, why) = measured[phase], floor[phase]
            total_floor += f
            ratio = f"{t / f:.1f}" if f > 0 else "-"
            print(f"| {name} | {phase} | {t * 1e3:.2f} | {f * 1e3:.2f} | {ratio} | {why} |")
        rest = measured["total"] - sum(measured[p] for p in floor)
        print(f"| {name} | rest (set-up, freeing) | {rest * 1e3:.2f} | - | - | |")
        print(f"| {name} | **total** | {measured['total'] * 1e3:.2f} | {total_floor * 1e3:.2f} | "
              f"{measured['total'] / total_floor:.1f} | |", flush=True)


if __name__ == "__main__":
    main()
