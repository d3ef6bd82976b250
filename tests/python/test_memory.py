"""Resident memory stays flat over many rounds, and refused sizes fail cleanly
in a child process (so that a crash shows as a failed test with its signal)."""

import os
import subprocess
import sys

import numpy as np
import pytest
from png_maker import png

import _ombrix as om

ROUNDS = 100_000


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def one_round(i):
    t = om.Tensor(12, 12)
    t.set(i % 12, (i * 7) % 12, float(i))
    t.get(3, 4)
    repr(t)
    try:
        t.set(0, 0, "x")
    except RuntimeError:
        pass
    edges = om.hysterisis(om.non_max_suppression(om.sobel_operator(om.gaussian_blur(t))), 10.0, 40.0)
    om.double_threshold(edges, 10.0, 40.0)
    om.from_list([[1.0, 2.0], [3.0, 4.0]])


@pytest.mark.skipif(bool(os.environ.get("HALVANE_SANITIZED")),
                    reason="the sanitizer's quarantine holds freed memory on purpose")
def test_resident_memory_is_flat(capfd):
    for i in range(2_000):  # warm-up: allocator pools, caches, interned objects
        one_round(i)
    before = resident_bytes()
    for i in range(ROUNDS):
        one_round(i)
    after = resident_bytes()
    capfd.readouterr()  # drop the blur's progress lines
    with capfd.disabled():
        print(f"\nmemory: resident {before / 2**20:.1f} MiB before, {after / 2**20:.1f} MiB after "
              f"{ROUNDS} rounds")
    assert after - before < 8 * 2**20


CHILD_CASES = {
    "shape-wraps-to-zero": "om.Tensor(65536, 65536)",
    "shape-over-int32": "om.Tensor(2, [46341, 46341])",
    "list-longer-than-int32": "om.from_list(range(2**31))",
    "blur-too-small": "om.gaussian_blur(om.Tensor(3, 9))",
    "blur-too-many-passes": "om.gaussian_blur(om.Tensor(8, 8), 3)",
    "sobel-one-row": "om.sobel_operator(om.Tensor(1, 9))",
    "sobel-one-pixel": "om.sobel_operator(om.Tensor(1, 1))",
}


@pytest.mark.parametrize("code", CHILD_CASES.values(), ids=CHILD_CASES.keys())
def test_refused_sizes_raise_memory_error_in_a_child(code):
    script = (
        "import _ombrix as om\n"
        "try:\n"
        f"    {code}\n"
        "except MemoryError as e:\n"
        "    print('MemoryError', e)\n"
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"child died with {child.returncode}: {child.stderr[-2000:]}"
    assert "MemoryError" in child.stdout


# A PNG file of 49 bytes: a header, then a tEXt chunk whose length says 2 GiB.
TEXT_BOMB = png(np.zeros((4, 4), int))[:33] + (2**31 - 1).to_bytes(4, "big") + b"tEXtcomment\0"

# What a call adds to the peak stays small. Quantiles count the values
# instead of copying them, however many values fall in one bucket (a flat
# image: all of them) and however many quantiles are asked for. Many blur
# levels take two whole images, not 4 * times rows a level and band in each
# thread's buffers (here 0.9 GiB a thread). A chunk's length is no reason to
# allocate before the file shows that much data.
PEAK_CASES = {
    "flat-image": ("np.full((4096, 4096), 7, np.float32)", "hv.quantile(a, 0.9)", 16),
    "many-quantiles": ("np.arange(4096 * 4096, dtype=np.float32).reshape(4096, 4096)",
                       "_core.quantiles(a, [k / 100 for k in range(101)])", 16),
    "canny-many-blur-levels": ("np.zeros((1000, 1000), np.float32)", "hv.canny(a, 1, 2, times=100, threads=4)", 64),
    "png-chunk-claiming-2-gib": (repr(TEXT_BOMB),
                                 "try:\n    _core.decode_image(bytes(a), False, 1 << 28)\nexcept ValueError:\n    pass", 16),
}


@pytest.mark.skipif(bool(os.environ.get("HALVANE_SANITIZED")), reason="the sanitizer's allocator keeps its own pools")
@pytest.mark.parametrize("image, call, mib", PEAK_CASES.values(), ids=PEAK_CASES.keys())
def test_a_call_takes_little_memory_in_a_child(image, call, mib):
    script = (
        "import resource, numpy as np, halvane as hv\n"
        "from halvane import _core\n"
        "a = np.ones((8, 8), np.float32)\n"
        f"{call}\n"  # the code and pools any call needs, on a tiny image first
        f"a = {image}\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        f"{call}\n"
        "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)\n"
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"child died with {child.returncode}: {child.stderr[-2000:]}"
    assert int(child.stdout) < mib * 2**20
