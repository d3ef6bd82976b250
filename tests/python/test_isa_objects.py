"""The wider kernel objects share no weak or inline symbol with the rest.

kernels_avx2.cpp and kernels_avx512.cpp are compiled with wider
instructions. An inline function, template or inline variable defined there
and in another object is a weak symbol in both, and the linker keeps one
copy for the whole program: if it keeps the wider one, a CPU without those
instructions crashes outside the kernels. The objects are read from every
CMake build tree under build/ (scripts/setup.sh makes build/dev,
scripts/test.sh also build/cpp and build/asan).
"""

import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIDER = ("kernels_avx2.cpp.o", "kernels_avx512.cpp.o")
# nm's letters for weak symbols (W), weak objects (V) and unique globals (u):
# what the compiler emits for inline functions, templates and inline variables.
SHARED_KINDS = set("WVu")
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
                  if kind in SHARED_KINDS and name in others]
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
