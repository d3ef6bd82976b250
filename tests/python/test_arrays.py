"""The halvane package on arrays: every stage and the fused chain against the
_ombrix stages bit for bit, input conversion, outputs, errors, threads."""

import doctest
import os
import re
import threading

import numpy as np
import pytest

import _ombrix as om
import halvane as hv
import halvane.stages
from arrays_support import random_image, same_bits, scene
from halvane._inputs import as_image


def chain(image, low, high, times):
    """The _ombrix stages one by one."""
    t = hv.to_tensor(image)
    return hv.to_numpy(om.hysterisis(om.non_max_suppression(om.sobel_operator(om.gaussian_blur(t, times))), low, high))


# The options under which hv.canny is the _ombrix chain.
OMBRIX = dict(suppression="lines", scale="relative", border="valid", dtype=np.float32)


# (name, halvane call, _ombrix call)
STAGES = [
    ("gaussian_blur", lambda a: hv.gaussian_blur(a, border="valid"), lambda t: om.gaussian_blur(t)),
    ("gaussian_blur x2", lambda a: hv.gaussian_blur(a, times=2, border="valid"), lambda t: om.gaussian_blur(t, 2)),
    ("sobel_operator", lambda a: hv.sobel_operator(a, border="valid"), om.sobel_operator),
    ("non_max_suppression", hv.non_max_suppression, om.non_max_suppression),
    ("double_threshold", lambda a: hv.double_threshold(a, 20, 60), lambda t: om.double_threshold(t, 20, 60)),
    ("hysteresis", lambda a: hv.hysteresis(a, 20, 60), lambda t: om.hysterisis(t, 20, 60)),
]

IMAGES = {
    "random 9x13": random_image(9, 13, 1),
    "random 70x33": random_image(70, 33, 2),
    "random 131x200": random_image(131, 200, 3),
    "smooth 97x150": random_image(97, 150, 4, special=False),
    "scene 140x171": scene(140, 171).astype(np.float32),
}


@pytest.mark.parametrize("name, ours, theirs", STAGES, ids=[s[0] for s in STAGES])
@pytest.mark.parametrize("image", IMAGES.values(), ids=IMAGES.keys())
@pytest.mark.exact
def test_stage_matches_ombrix(name, ours, theirs, image, capfd):
    assert same_bits(hv.to_numpy(theirs(hv.to_tensor(image))), ours(image))
    capfd.readouterr()


@pytest.mark.exact
def test_sobel_gives_the_unscaled_gradients():
    image = random_image(40, 50, 5, special=False)
    gx, gy, magnitude = hv.sobel(image)
    largest = magnitude.max()
    scaled = magnitude * (np.float32(255) / largest)
    assert same_bits(hv.sobel_operator(image), scaled)
    step = np.repeat([[0.0] * 3 + [10.0] * 3], 4, axis=0)
    gx, gy, _ = hv.sobel(step, border="valid")
    assert gx.tolist() == [[0, 40, 40, 0]] * 2 and not gy.any()


@pytest.mark.parametrize("low, high", [(20, 60), (0, 0), (0, 50), (100, 100), (254.9, 255)])
@pytest.mark.parametrize("image, times", [
    pytest.param(image, times, id=f"{name} times {times}")
    for name, image in IMAGES.items() for times in (1, 2, 3) if min(image.shape) >= 4 * times + 2])
@pytest.mark.exact
def test_canny_matches_the_stages(image, low, high, times, capfd):
    assert same_bits(chain(image, low, high, times), hv.canny(image, low, high, times, **OMBRIX))
    capfd.readouterr()


@pytest.mark.exact
def test_canny_on_the_shipped_scene(capfd):
    image = hv.imread("examples/scene.png")
    edges = hv.canny(image, 20, 60, **OMBRIX)
    assert same_bits(chain(image, 20, 60, 1), edges)
    assert set(np.unique(edges)) <= {0.0, 255.0} and edges.any()
    assert set(np.unique(hv.canny(image, 40, 100))) == {0, 255}
    capfd.readouterr()


# Every input type gives the result of its float32 conversion.
BASE = scene(30, 40)
INPUTS = {
    "uint8": BASE,
    "uint16": BASE.astype(np.uint16) * 200,
    "int32": BASE.astype(np.int32) - 100,
    "int64": BASE.astype(np.int64) * 3,
    "float16": BASE.astype(np.float16) / 7,
    "float64": BASE / 7.0,
    "big-endian float32": (BASE / 7.0).astype(">f4"),
    "strided view": scene(60, 120)[::2, ::3],
    "Fortran order": np.asfortranarray(BASE.astype(np.float32)),
    "list": BASE.tolist(),
}


@pytest.mark.parametrize("dtype, on", [(np.uint8, 255), (bool, True), (np.float32, 255.0)])
@pytest.mark.exact
def test_canny_gives_each_dtype_and_fills_out(dtype, on):
    image = scene(33, 47)
    expected = np.where(hv.canny(image, 40, 100, dtype=np.float32) > 0, on, 0).astype(dtype)
    assert same_bits(expected, hv.canny(image, 40, 100, dtype=dtype))
    out = np.full(image.shape, 7, dtype)
    assert hv.canny(image, 40, 100, dtype=dtype, out=out) is out and same_bits(expected, out)


@pytest.mark.exact
def test_canny_is_the_ombrix_chain_under_its_options():
    image = scene(60, 70).astype(np.float32)
    for times in (1, 2):
        assert same_bits(chain(image, 20, 60, times), hv.canny(image, 20, 60, times, **OMBRIX))


@pytest.mark.parametrize("value", INPUTS.values(), ids=INPUTS.keys())
def test_any_real_2d_array_like_is_taken(value):
    converted = np.array([[float(x) for x in row] for row in np.asarray(value).tolist()], dtype=np.float32)
    assert same_bits(hv.canny(converted, 20, 60), hv.canny(value, 20, 60))


def test_int64_rounds_as_float_then_float32():
    big = np.array([[2**53 + 1, 2**60 + 2**36 + 1]] * 3, dtype=np.int64)
    expected = np.array([[float(x) for x in row] for row in big.tolist()], dtype=np.float32)
    assert same_bits(hv.non_max_suppression(expected), hv.non_max_suppression(big))


def test_float32_c_contiguous_input_is_read_in_place():
    image = np.zeros((5, 5), np.float32)
    assert as_image(image) is image


@pytest.mark.parametrize("call, dtype", [
    (lambda a: hv.gaussian_blur(a), np.float32), (lambda a: hv.sobel_operator(a), np.float32),
    (lambda a: hv.canny(a, 1, 2), np.uint8), (lambda a: hv.canny(a, 1, 2, dtype=bool), np.bool_),
    (lambda a: hv.canny(a, 1, 2, dtype=np.float32), np.float32),
    (lambda a: hv.non_max_suppression(a), np.float32), (lambda a: hv.hysteresis(a, 1, 2), np.float32)])
def test_outputs_are_new_owned_writable_arrays(call, dtype):
    image = scene(20, 20).astype(np.float32)
    before = image.copy()
    out = call(image)
    assert out.dtype == dtype and out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
    assert not np.shares_memory(out, image) and np.array_equal(image, before)


def test_nothing_is_printed(capfd):
    hv.gaussian_blur(np.ones((9, 9)), times=2)
    hv.canny(np.ones((12, 12)), 1, 2)
    assert capfd.readouterr() == ("", "")


# Images too small for a stage: an empty result where _ombrix gives one.
@pytest.mark.parametrize("call, shape, expected", [
    (lambda a: hv.gaussian_blur(a, border="valid"), (4, 7), (0, 3)),
    (lambda a: hv.gaussian_blur(a, times=2, border="valid"), (8, 8), (0, 0)),
    (lambda a: hv.sobel_operator(a, border="valid"), (2, 5), (0, 3)),
    (lambda a: hv.canny(a, 1, 2, border="valid"), (6, 9), (0, 3)),
    (hv.non_max_suppression, (0, 4), (0, 4)),
    (lambda a: hv.hysteresis(a, 1, 2), (1, 0), (1, 0)),
], ids=["blur", "blur x2", "sobel", "canny", "suppression", "hysteresis"])
def test_smallest_images_give_empty_results(call, shape, expected):
    assert call(np.ones(shape, np.float32)).shape == expected


SQUARE = np.zeros((9, 9))
READ_ONLY = np.zeros((9, 9), np.uint8)
READ_ONLY.setflags(write=False)
IN_PLACE = np.zeros((9, 9), np.float32)
ERRORS = [
    ("masked", lambda: hv.canny(np.ma.masked_array(SQUARE, SQUARE > 0), 1, 2), TypeError, "image is a masked array, and halvane would ignore its mask: pass image.filled(value), with the value its masked pixels should have"),
    ("masked stage", lambda: hv.sobel(np.ma.masked_array(SQUARE)), TypeError, "image is a masked array"),
    ("masked gradient", lambda: hv.non_max_suppression(SQUARE, "gradient", gx=SQUARE, gy=np.ma.masked_array(SQUARE)), TypeError, "gy is a masked array"),
    ("dtype", lambda: hv.canny(SQUARE, 1, 2, dtype=np.int16), ValueError, "dtype must be one of uint8, bool, float32, got int16"),
    ("relative above 255", lambda: hv.canny(SQUARE, 1, 300, scale="relative"), ValueError, "high must be <= 255 on the relative scale"),
    ("out not an array", lambda: hv.canny(SQUARE, 1, 2, out=[[0] * 9] * 9), TypeError, "out must be a numpy.ndarray, got list"),
    ("out shape", lambda: hv.canny(SQUARE, 1, 2, out=np.zeros((9, 8), np.uint8)), ValueError, "out must have the result's shape (9, 9), got (9, 8)"),
    ("out shape valid", lambda: hv.canny(SQUARE, 1, 2, border="valid", out=np.zeros((9, 9), np.uint8)), ValueError, "out must have the result's shape (3, 3), got (9, 9)"),
    ("out dtype", lambda: hv.canny(SQUARE, 1, 2, out=np.zeros((9, 9), np.float32)), ValueError, "out must have the dtype uint8 asked for (dtype=), got float32"),
    ("out strided", lambda: hv.canny(SQUARE, 1, 2, out=np.zeros((9, 18), np.uint8)[:, ::2]), ValueError, "out must be C-contiguous"),
    ("out read-only", lambda: hv.canny(SQUARE, 1, 2, out=READ_ONLY), ValueError, "out must be writable"),
    ("out is the image", lambda: hv.canny(IN_PLACE, 1, 2, dtype=np.float32, out=IN_PLACE), ValueError, "out must not share memory with image"),
    ("3-D", lambda: hv.canny(np.zeros((9, 9, 3)), 1, 2), ValueError, "image must be a 2-D array (rows, columns), got 3-D shape (9, 9, 3) (a colour image? convert it to gray first, for example rgb @ [0.299, 0.587, 0.114], or read the file as gray with hv.imread(path))"),
    ("1-D", lambda: hv.sobel_operator(np.zeros(9)), ValueError, "image must be a 2-D array (rows, columns), got 1-D shape (9,)"),
    ("0-D", lambda: hv.non_max_suppression(5.0), ValueError, "image must be a 2-D array (rows, columns), got 0-D shape ()"),
    ("complex", lambda: hv.canny(np.zeros((9, 9), complex), 1, 2), TypeError, "image must hold real numbers (integers or floats), got complex numbers"),
    ("bool", lambda: hv.gaussian_blur(np.zeros((9, 9), bool)), TypeError, "image must hold real numbers (integers or floats), got booleans"),
    ("object", lambda: hv.gaussian_blur([[1, "a"]]), TypeError, "image must hold real numbers"),
    ("NaN low", lambda: hv.canny(np.zeros((9, 9)), float("nan"), 2), ValueError, "low must be a number, got NaN"),
    ("NaN high", lambda: hv.double_threshold(np.zeros((9, 9)), 1, float("nan")), ValueError, "high must be a number, got NaN"),
    ("low > high", lambda: hv.hysteresis(np.zeros((9, 9)), 3, 2), ValueError, "low must be <= high, got low=3.0 and high=2.0"),
    ("huge quantile", lambda: hv.canny(SQUARE, 0.5, 10**400, scale="quantile"), ValueError, "high must be a quantile in [0, 1], got inf"),
    ("huge relative", lambda: hv.canny(SQUARE, 1, 10**400, scale="relative"), ValueError, "high must be <= 255 on the relative scale"),
    ("negative", lambda: hv.canny(np.zeros((9, 9)), -1, 2), ValueError, "low must be >= 0, got -1.0"),
    ("text threshold", lambda: hv.canny(np.zeros((9, 9)), "1", 2), TypeError, "low must be a real number, got str"),
    ("times 0", lambda: hv.gaussian_blur(np.zeros((9, 9)), 0), ValueError, "times must be an integer >= 1, got 0"),
    ("times float", lambda: hv.canny(np.zeros((9, 9)), 1, 2, 1.5), TypeError, "times must be an integer, got float"),
    ("too small for blur", lambda: hv.gaussian_blur(np.zeros((3, 9)), border="valid"), ValueError, "image of shape (3, 9) is too small for 1 blur pass(es): it needs at least 4 rows and 4 columns"),
    ("too small for canny", lambda: hv.canny(np.zeros((9, 9)), 1, 2, times=2, border="valid"), ValueError, "image of shape (9, 9) is too small for 2 blur pass(es) and the Sobel operator: it needs at least 10 rows and 10 columns"),
    ("too small for sobel", lambda: hv.sobel(np.zeros((1, 9)), border="valid"), ValueError, "image of shape (1, 9) is too small for the Sobel operator: it needs at least 2 rows and 2 columns"),
]


@pytest.mark.parametrize("call, error, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_bad_arguments_are_refused_with_a_clear_message(call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call()


CORE = np.zeros((12, 12), np.float32)


# What only the core checks: the package refuses these first, with its own
# messages; a call straight to _core must still get a ValueError, not a
# MemoryError from a size computed from a bad count.
@pytest.mark.parametrize("call, text", [
    (lambda: hv._core.gaussian_blur(CORE, 0), "gaussian_blur: times must be >= 1"),
    (lambda: hv._core.gaussian_blur(CORE, -2**31), "gaussian_blur: times must be >= 1"),
    (lambda: hv._core.canny(CORE, 1, 2, 0, "gradient", "absolute", "valid"), "canny: times must be >= 1"),
    (lambda: hv._core.canny(CORE, 1, 2, -1, "lines", "relative", "reflect"), "canny: times must be >= 1"),
    (lambda: hv._core.canny(CORE, 1, 2, 1, "gradient", "absolute", "valid", threads=0),
     "canny: threads must be >= 1"),
    (lambda: hv._core.canny(CORE, 0.9, 0.8, 1, "gradient", "quantile", "reflect"),
     "canny: quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda: hv._core.canny(CORE, 0.5, 1.5, 1, "gradient", "quantile", "valid"),
     "canny: quantiles must satisfy 0 <= low <= high <= 1"),
    (lambda: hv._core.quantiles(CORE, [0.5, 1.5]), "quantiles: q must be in [0, 1]"),
    (lambda: hv._core.quantiles(CORE, [float("nan")]), "quantiles: q must be in [0, 1]"),
], ids=["blur times 0", "blur times -2**31", "canny times 0", "canny times -1", "canny threads 0",
        "canny quantiles out of order", "canny quantile 1.5", "quantile 1.5", "quantile NaN"])
def test_the_core_refuses_bad_counts_itself(call, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        call()


def test_integer_thresholds_beyond_a_double_count_as_infinite():
    assert not hv.canny(SQUARE, 10**400, 10**400).any()
    assert (hv.double_threshold(SQUARE, -(10**400), 10**400) == 50).all()


def test_double_threshold_takes_negative_thresholds_as_ombrix_does():
    image = np.array([[-5, -1, 3]], np.float32)
    assert hv.double_threshold(image, -2, 0).tolist() == [[0, 50, 255]]


@pytest.mark.parametrize("shape", [(), (7,), (3, 4), (2, 3, 4), (2, 1, 2, 3)])
def test_tensors_round_trip_any_rank(shape):
    array = np.arange(np.prod(shape, dtype=int), dtype=np.float32).reshape(shape) - 3.5
    tensor = hv.to_tensor(array)
    assert tensor.rank == len(shape) and (not shape or tensor.dims == list(shape))
    back = hv.to_numpy(tensor)
    assert back.shape == shape and same_bits(array, back)


def test_to_numpy_refuses_what_is_not_a_tensor():
    with pytest.raises(TypeError, match="tensor must be an _ombrix.Tensor, got ndarray"):
        hv.to_numpy(np.zeros(3))


@pytest.mark.exact
def test_two_threads_get_the_same_results_as_one():
    images = [scene(540, 960, seed) for seed in (1, 2)]
    expected = [hv.canny(image, 20, 60) for image in images]
    results = [None, None]

    def run(i):
        for _ in range(3):
            results[i] = hv.canny(images[i], 20, 60)

    threads = [threading.Thread(target=run, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same_bits(e, r) for e, r in zip(expected, results))


def test_simd_and_version_are_reported():
    assert hv.simd() in {"sse2", "avx2", "avx512"}
    assert re.fullmatch(r"\d+\.\d+.*", hv.__version__)
    assert re.fullmatch(r"4\.\d+\.\d+.*", hv.opencv_version())


def test_type_information_ships_with_the_package():
    folder = os.path.dirname(hv.__file__)
    assert {"py.typed", "_core.pyi"} <= set(os.listdir(folder))


def test_the_examples_in_the_docstrings_hold():
    assert doctest.testmod(halvane.stages).failed == 0


def test_the_option_types_name_what_the_core_takes():
    from typing import get_args

    from halvane import _core, options

    assert get_args(options.Suppression) == _core.SUPPRESSIONS
    assert get_args(options.Scale) == _core.SCALES
    # "edge" is the one name the Python layer adds (for "replicate").
    assert tuple(b for b in get_args(options.Border) if b != "edge") == _core.BORDERS
    assert get_args(options.Border) == options.BORDERS
