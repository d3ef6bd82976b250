"""The wider kernel objects share no weak or inline symbol with the rest.

kernels_avx2.cpp and kernels_avx512.cpp are compiled with wider
instructions. An inline function, template or inline variable defined there
and in another object is a weak symbol in both, and the linker keeps one
copy for the whole program: if it keeps the wider one, a CPU without those
instructions crashes outside the kernels. The objects are read from every
CMake build tree under build/ (scripts/setup.sh makes build/dev,
scripts/test.sh also build/cpp and build/asan).

HALVANE_SIMD forces one path on both modules, or fails their import; every
path the CPU has gives the same bits.
"""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIDER = ("kernels_avx2.cpp.o", "kernels_avx512.cpp.o")
# nm's letters for weak symbols (W), weak objects (V) and unique globals (u):
# what the compiler emits for inline functions, templates and inline variables.
SHARED_KINDS = set("WVu")
# Pointers to the C++ personality routine that unwinding reads, one per
# object with a landing pad (the sanitizers add some): the same data
# whatever the instruction set, so no wider code can leak through them.
UNWIND_DATA = "DW.ref."
TREES = sorted(cache.parent for cache in (ROOT / "build").glob("*/CMakeCache.txt"))


def defined_symbols(objects):
    """{object: {symbol: nm letter}} for the symbols each object defines."""
    out = subprocess.run(["nm", "--defined-only", "--print-file-name", *map(str, objects)],
                         capture_output=True, text=True, check=True).stdout
    symbols = {pathlib.Path(obj): {} for obj in objects}
    for line in out.splitlines():
        where, kind, name = line.rsplit(" ", 2)
        symbols[pathlib.Path(where.rsplit(":", 1)[0])][name] = kind
    return symbols


def shared_weak_symbols(objects):
    """'object: symbol' for each weak or inline symbol that a wider object
    defines and another object defines too."""
    symbols = defined_symbols(objects)
    found = []
    for wide, own in symbols.items():
        if wide.name not in WIDER:
            continue
        others = set().union(*(names for obj, names in symbols.items() if obj != wide))
        found += [f"{wide.name}: {name}" for name, kind in sorted(own.items())
                  if kind in SHARED_KINDS and name in others and not name.startswith(UNWIND_DATA)]
    return found


@pytest.mark.parametrize(
    "tree",
    TREES or [pytest.param(None, marks=pytest.mark.skip(
        reason="no CMake build tree under build/ (scripts/setup.sh makes build/dev)"))],
    ids=lambda tree: tree.name if tree else "none")
def test_wider_kernel_objects_define_no_shared_weak_symbol(tree):
    objects = sorted(tree.rglob("*.o"))
    wider = sorted(obj.name for obj in objects if obj.name in WIDER)
    assert wider == sorted(WIDER), f"{tree} has no kernel objects: build it, or remove it"
    found = shared_weak_symbols(objects)
    assert not found, ("wider kernel objects define weak symbols that other objects define too; "
                       "they may include only kernels.hpp, tensor/classes.hpp and intrinsics:\n"
                       + "\n".join(found))


def test_the_check_finds_an_inline_function_shared_with_a_wider_object(tmp_path):
    # The fault itself, in two small objects: the same inline function used
    # by a wider object and an ordinary one; in an anonymous namespace it is
    # local to each and harmless.
    shared = "inline float twice(float x) { return x + x; }\n"
    local = "namespace { float twice(float x) { return x + x; } }\n"
    for name, header, flags in [("kernels_avx2.cpp", shared, ["-mavx2"]), ("plain.cpp", shared, []),
                                ("kernels_avx512.cpp", local, ["-mavx512f"])]:
        source = tmp_path / name
        source.write_text(header + f"float use_{source.stem}(float x) {{ return twice(x); }}\n")
        subprocess.run(["g++", "-std=c++20", "-O0", *flags, "-c", str(source), "-o", f"{source}.o"],
                       check=True)
    assert shared_weak_symbols(sorted(tmp_path.glob("*.o"))) == ["kernels_avx2.cpp.o: _Z5twicef"]


# ---- HALVANE_SIMD ----------------------------------------------------------------

LEVELS = ("sse2", "avx2", "avx512")


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        return {flag for line in info if line.startswith("flags") for flag in line.split(":", 1)[1].split()}


FLAGS = cpu_flags()
HAS = [level for level, flag in zip(LEVELS, ("sse2", "avx2", "avx512f")) if flag in FLAGS]


def run(code, simd=None):
    """Runs python -c code with HALVANE_SIMD set to `simd` (None: unset)."""
    env = {k: v for k, v in os.environ.items() if k != "HALVANE_SIMD"}
    if simd is not None:
        env["HALVANE_SIMD"] = simd
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)


# halvane reports its path; _ombrix cannot, so it only imports
IMPORTS = {"halvane": "import halvane; print(halvane.simd())", "_ombrix": "import _ombrix; print('imported')"}


@pytest.mark.parametrize("module", IMPORTS)
@pytest.mark.parametrize("level", LEVELS)
def test_simd_variable_forces_a_path_or_fails_the_import(level, module):
    done = run(IMPORTS[module], level)
    if level in HAS:
        assert done.returncode == 0, done.stderr
        assert done.stdout == (level if module == "halvane" else "imported") + "\n"
    else:
        assert f'ImportError: HALVANE_SIMD is "{level}", but this CPU lacks {level} (it has {", ".join(HAS)})' \
            in done.stderr


@pytest.mark.parametrize("module", IMPORTS)
@pytest.mark.parametrize("value", ["neon", "AVX2", "avx2 ", "sse"])
def test_simd_variable_refuses_an_unknown_path(value, module):
    done = run(IMPORTS[module], value)
    assert (f'ImportError: HALVANE_SIMD is "{value}", which is not an instruction set: use sse2, avx2 or avx512 '
            f'(this CPU has {", ".join(HAS)})') in done.stderr


def test_empty_simd_variable_takes_the_best_path():
    best = run(IMPORTS["halvane"])
    assert best.stdout == HAS[-1] + "\n", best.stderr
    assert run(IMPORTS["halvane"], "").stdout == best.stdout


# The fused chain and the stages with every option, on an image whose rows
# end in a partial vector at every width, NaN and infinities included.
CHAIN = """
import hashlib
import numpy as np
import _ombrix as om
import halvane as hv
from arrays_support import random_image
image = random_image(67, 131, 9)
results = [hv.to_numpy(om.hysterisis(om.non_max_suppression(om.sobel_operator(om.gaussian_blur(
    hv.to_tensor(image), 2))), 20, 60))]
for suppression in ("lines", "gradient"):
    for scale, low, high in (("relative", 20, 60), ("absolute", 40, 100), ("quantile", 0.7, 0.9)):
        results.append(hv.canny(image, low, high, 1, suppression=suppression, scale=scale))
blurred = hv.gaussian_blur(image)
gx, gy, magnitude = hv.sobel(blurred)
results += [blurred, gx, gy, magnitude, hv.sobel_operator(blurred),
            hv.non_max_suppression(magnitude, "gradient", gx=gx, gy=gy), hv.non_max_suppression(magnitude),
            hv.double_threshold(magnitude, 40, 100), np.float32(hv.quantile(magnitude, 0.9))]
digest = hashlib.sha256()
for a in map(np.asarray, results):
    if a.dtype.kind == "f":
        a = np.where(np.isnan(a), np.float32(np.nan), a)  # any NaN matches any NaN
    digest.update(str((a.dtype, a.shape)).encode() + a.tobytes())
print(hv.simd(), digest.hexdigest())
"""


def test_every_path_gives_the_same_bits():
    here = pathlib.Path(__file__).resolve().parent
    outputs = {}
    for level in HAS:
        done = run(f"import sys; sys.path.insert(0, {str(here)!r})\n" + CHAIN, level)
        assert done.returncode == 0, done.stderr
        outputs[level] = done.stdout.splitlines()[-1].split()  # after the lines _ombrix.gaussian_blur prints
    assert [path for path, _ in outputs.values()] == list(HAS)
    assert len({digest for _, digest in outputs.values()}) == 1, outputs
