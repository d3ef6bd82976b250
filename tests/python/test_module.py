"""The module's surface: attributes in order, docstrings, add_ints, re-import."""

import importlib
import sys

import pytest

import _ombrix

REGISTERED = [
    "add_ints", "make_tensor", "scalar", "from_list", "Tensor", "imread", "imshow",
    "gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold", "hysterisis",
]
STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_attributes_in_registration_order():
    names = [n for n in vars(_ombrix) if n not in STANDARD]
    assert names == REGISTERED
    assert _ombrix.__doc__ == "Halvane Python bindings"
    assert not hasattr(_ombrix, "hysteresis")


@pytest.mark.parametrize(
    "name, doc",
    [("add_ints", "A test function"), ("imread", "Read an image as grayscale Tensor<float>."),
     ("imshow", "Show a tensor in an OpenCV window.")],
)
def test_docstrings(name, doc):
    text = getattr(_ombrix, name).__doc__
    assert text.startswith(name + "(") and text.rstrip("\n").endswith(doc)


@pytest.mark.parametrize(
    "name",
    ["make_tensor", "scalar", "from_list", "gaussian_blur", "sobel_operator",
     "non_max_suppression", "double_threshold", "hysterisis"],
)
def test_no_other_docstrings(name):
    text = getattr(_ombrix, name).__doc__
    assert text.startswith(name + "(") and text.count("\n") <= 1


@pytest.mark.parametrize(
    "a, b, total",
    [(2, 3, 5), (True, 1, 2), (2147483647, 1, -2147483648), (-2147483648, -1, 2147483647)],
)
def test_add_ints_wraps(a, b, total):
    assert _ombrix.add_ints(a, b) == total


@pytest.mark.parametrize("args", [(2.0, 1), ("2", 1), (2**31, 0), (None, 1), (1,)], ids=repr)
def test_add_ints_type_errors(args):
    with pytest.raises(TypeError, match=r"^add_ints\(\): incompatible function arguments"):
        _ombrix.add_ints(*args)


def test_add_ints_has_no_keywords():
    with pytest.raises(TypeError):
        _ombrix.add_ints(a=1, b=2)


def test_reimport_gives_the_same_module():
    first = sys.modules.pop("_ombrix")
    try:
        again = importlib.import_module("_ombrix")
        assert again is first
        assert again.Tensor is first.Tensor
    finally:
        sys.modules["_ombrix"] = first


def test_only_the_init_function_is_exported():
    import subprocess

    out = subprocess.run(["nm", "-D", "--defined-only", _ombrix.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if " T " in line}
    assert exported == {"PyInit__ombrix"}


def test_shipped_stubs_are_current():
    import pathlib

    root = pathlib.Path(__file__).resolve().parents[2]
    sys.path.insert(0, str(root / "scripts"))
    try:
        import make_stubs
    finally:
        sys.path.pop(0)
    assert (root / "src" / "ombrix" / "_ombrix.pyi").read_text() == make_stubs.generate(), (
        "stubs are stale: run .venv/bin/python scripts/make_stubs.py")
