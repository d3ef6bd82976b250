"""The edge-detection stages as Python sees them: results, messages and the
order of the checks, standard output, and inputs left unchanged."""

import math
import re
import struct

import pytest

import _ombrix as om
from support import values

NAN = float("nan")
INF = float("inf")


def image(rows):
    return om.from_list([list(map(float, row)) for row in rows])


def same(a, b):
    """Equal nested lists, NaN matching NaN."""
    return len(a) == len(b) and all(
        len(x) == len(y) and all((math.isnan(p) and math.isnan(q)) or p == q for p, q in zip(x, y))
        for x, y in zip(a, b))


def vector(n):
    return om.Tensor(n)


def cube():
    return om.Tensor(2, 3, 4)


def zero_rows(cols):
    """An image with no rows (the Python constructors refuse size 0)."""
    return om.sobel_operator(om.Tensor(2, cols + 2))


STEP = [[0, 0, 0, 10, 10, 10]] * 5


# ---- gaussian_blur ---------------------------------------------------------

@pytest.mark.exact
def test_blur_of_all_ones_is_the_rounded_sum(capfd):
    # The float nearest 0.99999988, not 1: the 25 rounded quotients summed in order.
    assert om.gaussian_blur(image([[1] * 5] * 5)).get(0, 0) == struct.unpack("f", struct.pack("f", 0.99999988))[0]
    assert capfd.readouterr().out == "gaussian_blur\n"


@pytest.mark.parametrize("call, dims, lines", [
    (lambda t: om.gaussian_blur(t), [6, 8], 1),
    (lambda t: om.gaussian_blur(t, 2), [2, 4], 2),
    (lambda t: om.gaussian_blur(image=t, times=2), [2, 4], 2),
], ids=["default_one_pass", "two_passes", "keywords"])
def test_blur_shrinks_and_writes_one_line_per_pass(capfd, call, dims, lines):
    t = om.Tensor(10, 12)
    assert call(t).dims == dims
    assert capfd.readouterr().out == "gaussian_blur\n" * lines


@pytest.mark.parametrize("times", [0, -3])
def test_blur_refuses_times_below_one_before_writing(capfd, times):
    with pytest.raises(RuntimeError, match=re.escape("gaussian_blur: times must be >= 1")):
        om.gaussian_blur(om.Tensor(10, 10), times)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args", [(None, 0), (None,), (om.Tensor(9, 9), 1.0), (om.Tensor(9, 9), "2")],
                         ids=["none_image_bad_times", "none_image", "float_times", "str_times"])
def test_blur_argument_mismatch_is_type_error(capfd, args):
    with pytest.raises(TypeError):
        om.gaussian_blur(*args)
    assert capfd.readouterr().out == ""


def test_blur_of_rank_one_writes_a_line_then_fails(capfd):
    with pytest.raises(RuntimeError, match=re.escape("conv: must have rank 2")):
        om.gaussian_blur(vector(30))
    assert capfd.readouterr().out == "gaussian_blur\n"


@pytest.mark.parametrize("rows, cols, times, lines", [
    (3, 10, 1, 1), (10, 3, 1, 1), (2, 2, 1, 1), (8, 8, 3, 3),
], ids=["three_rows", "three_cols", "both_short", "eight_third_pass"])
def test_blur_of_too_small_image_is_memory_error(capfd, rows, cols, times, lines):
    with pytest.raises(MemoryError, match=re.escape("conv: kernel larger than image")):
        om.gaussian_blur(om.Tensor(rows, cols), times)
    assert capfd.readouterr().out == "gaussian_blur\n" * lines


def test_blur_to_zero_size_is_no_error(capfd):
    assert om.gaussian_blur(om.Tensor(4, 9)).dims == [0, 5]
    capfd.readouterr()


# ---- sobel_operator ----------------------------------------------------------

@pytest.mark.parametrize("rows", [
    STEP,
    [row[::-1] for row in STEP],
    [[10 - v for v in row] for row in STEP],
], ids=["step", "mirrored", "swapped"])
@pytest.mark.exact
def test_sobel_step_edge(rows):
    assert values(om.sobel_operator(image(rows))) == [[0.0, 255.0, 255.0, 0.0]] * 3


@pytest.mark.exact
def test_sobel_of_flat_image_is_zero_not_nan():
    assert values(om.sobel_operator(image([[7] * 5] * 4))) == [[0.0] * 3] * 2


@pytest.mark.parametrize("rows, expected", [
    ([[1, 2, 3], [4, INF, 6], [7, 8, 9]], [NAN]),
    ([[1, 2, 3, 4], [INF, 6, 7, 8], [9, 10, 11, 12]], [NAN, 255.0]),
], ids=["centre", "left_middle"])
@pytest.mark.exact
def test_sobel_zero_tap_on_inf_gives_nan(rows, expected):
    # inf * 0 is NaN, which never becomes the largest: the finite window
    # still scales to 255.
    out = values(om.sobel_operator(image(rows)))[0]
    assert len(out) == len(expected)
    for got, want in zip(out, expected):
        assert math.isnan(got) if math.isnan(want) else got == pytest.approx(want, abs=1e-4)


@pytest.mark.parametrize("rows, cols, dims", [(2, 5, [0, 3]), (5, 2, [3, 0])])
def test_sobel_to_zero_size_is_no_error(rows, cols, dims):
    assert om.sobel_operator(om.Tensor(rows, cols)).dims == dims


@pytest.mark.parametrize("rows, cols", [(1, 5), (5, 1), (1, 1)])
def test_sobel_of_too_small_image_is_memory_error(rows, cols):
    with pytest.raises(MemoryError, match=re.escape("conv: kernel larger than image")):
        om.sobel_operator(om.Tensor(rows, cols))


# ---- non_max_suppression -----------------------------------------------------

@pytest.mark.parametrize("rows, centre", [
    ([[9, 9, 9], [9, 5, 9], [9, 9, 9]], 0.0),
    ([[9, 9, 1], [9, 5, 1], [9, 1, 1]], 0.0),
    ([[9, 9, 1], [9, 5, 1], [5, 1, 1]], 5.0),
    ([[1, 1, 1], [1, NAN, 1], [1, 1, 1]], 0.0),
    ([[NAN, 1, 1], [1, 5, 1], [1, 1, NAN]], 5.0),
], ids=["all_larger", "no_pair", "anti_diagonal_tie", "nan_centre", "nan_defeats_one_pair"])
@pytest.mark.exact
def test_suppression_keeps_a_local_maximum_on_any_line(rows, centre):
    assert values(om.non_max_suppression(image(rows))) == [[0, 0, 0], [0, centre, 0], [0, 0, 0]]


@pytest.mark.exact
def test_suppression_keeps_a_plateau_inside_the_border():
    assert values(om.non_max_suppression(image([[7] * 4] * 4))) == [[0] * 4, [0, 7, 7, 0], [0, 7, 7, 0], [0] * 4]


@pytest.mark.exact
def test_suppression_keeps_both_maxima_of_the_step():
    step = om.sobel_operator(image(STEP))
    assert values(om.non_max_suppression(step)) == [[0] * 4, [0, 255, 255, 0], [0] * 4]


@pytest.mark.parametrize("rows, cols", [(2, 5), (5, 2)])
@pytest.mark.exact
def test_suppression_of_thin_image_is_zeros(rows, cols):
    t = image([[3] * cols] * rows)
    assert values(om.non_max_suppression(t)) == [[0.0] * cols] * rows


# ---- double_threshold and hysterisis ------------------------------------------

@pytest.mark.parametrize("row, low, high, expected", [
    ([20, 50, 99.5, 100], 50, 100, [0, 50, 50, 255]),
    ([40, 60, 120], 100, 50, [0, 255, 255]),
    ([-2, -0.5, 0], -1, 0, [0, 50, 255]),
    ([NAN, INF, -INF], 50, 100, [0, 255, 0]),
    ([40, 60, 120], 50, NAN, [0, 50, 50]),
    ([40, 60, 120], NAN, 100, [0, 0, 255]),
], ids=["bounds_inclusive", "low_above_high", "negative", "nan_and_inf", "nan_high", "nan_low"])
@pytest.mark.exact
def test_double_threshold_classes(row, low, high, expected):
    assert values(om.double_threshold(image([row]), low, high)) == [expected]


@pytest.mark.parametrize("rows, low, high, expected", [
    ([[120, 60, 70, 10, 80]], 50, 100, [[255, 255, 255, 0, 0]]),
    ([[60, 0, 0], [0, 0, 0], [0, 0, 100]], 50, 100, [[0, 0, 0], [0, 0, 0], [0, 0, 255]]),
    ([[60, 0, 0], [0, 60, 0], [0, 0, 100]], 50, 100, [[255, 0, 0], [0, 255, 0], [0, 0, 255]]),
    ([[60, 70], [80, 90]], 50, 100, [[0, 0], [0, 0]]),
    ([[50, 100, 99]], 50, 100, [[255, 255, 255]]),
    ([[60, 100, 99]], 100, 100, [[0, 255, 0]]),
    ([[120, 60, 70]], 50, NAN, [[0, 0, 0]]),
    ([[NAN, 60, 120]], 50, 100, [[0, 255, 255]]),
], ids=["weak_run_and_gap", "weak_beyond_reach", "diagonal_chain", "no_strong",
        "bounds_inclusive", "low_equals_high", "nan_high", "nan_pixel"])
@pytest.mark.exact
def test_hysterisis_tracks_weak_pixels_joined_to_strong(rows, low, high, expected):
    assert values(om.hysterisis(image(rows), low, high)) == expected


@pytest.mark.parametrize("image_, low, high, message", [
    (om.Tensor(1, 3), -1, 5, "hysterisis: thresholds must be >= 0"),
    (om.Tensor(1, 3), 5, -1, "hysterisis: thresholds must be >= 0"),
    (om.Tensor(1, 3), 100, 50, "hysterisis: low must be <= high"),
    (om.Tensor(4), -1, 5, "hysterisis: thresholds must be >= 0"),
    (om.Tensor(4), 100, 50, "hysterisis: low must be <= high"),
    (om.Tensor(4), 50, 100, "Error: incorrect number of indexes"),
    (om.Tensor(4), NAN, NAN, "Error: incorrect number of indexes"),
], ids=["low_negative", "high_negative_sign_first", "low_above_high", "rank_one_low_negative",
        "rank_one_order", "rank_one_valid", "rank_one_nan"])
def test_hysterisis_checks_in_order(image_, low, high, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        om.hysterisis(image_, low, high)


@pytest.mark.parametrize("call", [
    lambda t: om.non_max_suppression(t),
    lambda t: om.double_threshold(t, 1, 2),
    lambda t: om.hysterisis(t, 1, 2),
], ids=["non_max_suppression", "double_threshold", "hysterisis"])
@pytest.mark.parametrize("make", [lambda: vector(4), cube], ids=["rank1", "rank3"])
def test_class_stages_refuse_other_ranks(call, make):
    with pytest.raises(RuntimeError, match=re.escape("Error: incorrect number of indexes")):
        call(make())


@pytest.mark.parametrize("call", [
    lambda t: om.sobel_operator(t),
    lambda t: om.gaussian_blur(t),
], ids=["sobel_operator", "gaussian_blur"])
def test_conv_stages_refuse_other_ranks(capfd, call):
    with pytest.raises(RuntimeError, match=re.escape("conv: must have rank 2")):
        call(cube())
    capfd.readouterr()


# ---- shared rules ---------------------------------------------------------------

STAGES = [
    ("gaussian_blur", lambda t: om.gaussian_blur(t)),
    ("sobel_operator", lambda t: om.sobel_operator(t)),
    ("non_max_suppression", lambda t: om.non_max_suppression(t)),
    ("double_threshold", lambda t: om.double_threshold(t, 50, 100)),
    ("hysterisis", lambda t: om.hysterisis(t, 50, 100)),
]


@pytest.mark.parametrize("call", [c for _, c in STAGES], ids=[n for n, _ in STAGES])
def test_input_is_unchanged(capfd, call):
    rows = [[(r * 7 + c * 13) % 200 for c in range(9)] for r in range(8)]
    rows[3][4] = NAN
    rows[5][2] = INF
    t = image(rows)
    before = values(t)
    result = call(t)
    assert result is not t
    assert same(values(t), before)
    capfd.readouterr()


@pytest.mark.parametrize("call", [c for _, c in STAGES[2:]], ids=[n for n, _ in STAGES[2:]])
def test_zero_size_image_gives_zero_size_result(call):
    assert call(zero_rows(5)).dims == [0, 5]


@pytest.mark.parametrize("name, extra", [
    ("gaussian_blur", ()), ("sobel_operator", ()), ("non_max_suppression", ()),
    ("double_threshold", (50, 100)), ("hysterisis", (50, 100)),
])
def test_none_image_is_type_error(name, extra):
    with pytest.raises(TypeError):
        getattr(om, name)(None, *extra)


@pytest.mark.parametrize("name, kwargs", [
    ("sobel_operator", {}), ("non_max_suppression", {}),
    ("double_threshold", {"low": 50.0, "high": 100.0}), ("hysterisis", {"low": 50.0, "high": 100.0}),
])
def test_keyword_names(name, kwargs):
    assert getattr(om, name)(image=om.Tensor(5, 5), **kwargs).rank == 2


def test_threshold_high_has_no_default():
    with pytest.raises(TypeError):
        om.double_threshold(om.Tensor(3, 3), 0.1)


@pytest.mark.exact
def test_chain_marks_the_step_edge(capfd):
    rows = [[0] * 6 + [200] * 6 for _ in range(12)]
    edges = om.hysterisis(om.non_max_suppression(om.sobel_operator(om.gaussian_blur(image(rows)))), 20, 60)
    out = values(edges)
    assert {v for row in out for v in row} == {0.0, 255.0}
    assert all(row[0] == 0.0 and row[-1] == 0.0 for row in out)
    assert all(255.0 in row for row in out[1:-1])
    capfd.readouterr()
