"""Clean edges: suppression along the gradient, thresholds on the raw or
quantile scale, and the fused chain against the stages for every option."""

import os
import re
import signal

import numpy as np
import pytest

import halvane as hv
from arrays_support import random_image, same_bits, scene


def blocks(edges):
    """Solid 2x2 blocks of edge pixels."""
    b = edges > 0
    return int((b[:-1, :-1] & b[1:, :-1] & b[:-1, 1:] & b[1:, 1:]).sum())


def neighbour_counts(edges):
    """For each pixel, how many of its eight neighbours are edge pixels."""
    p = np.pad(edges > 0, 1).astype(int)
    rows, cols = edges.shape
    return sum(p[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols]
               for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0))


# A step of height h, blurred, has the column magnitudes 4h/159 times 17,
# 55, 87, 87, 55, 17 around it (the blur's column sums are 17, 38, 49, 38,
# 17). With h = 159/4 they are 17, 55, 87, 87, 55, 17 up to rounding.
H = 159 / 4


def step(rows, cols, at, height=H):
    image = np.zeros((rows, cols))
    image[:, at:] = height
    return image


@pytest.mark.parametrize("transpose", [False, True], ids=["vertical", "horizontal"])
@pytest.mark.exact
def test_a_step_gives_one_pixel_across_under_gradient_and_four_under_lines(transpose):
    image = step(20, 24, 12)
    image = image.T if transpose else image
    per_line = {}
    for suppression in ("lines", "gradient"):
        edges = hv.canny(image, 50, 80, suppression=suppression, scale="absolute")
        edges = edges.T if transpose else edges
        # the border rows of the suppression are 0
        per_line[suppression] = set((edges[1:-1] > 0).sum(axis=1).tolist())
    # lines: 55 and 87 tie with their neighbours along the edge, so all four stay
    assert per_line == {"lines": {4}, "gradient": {1}}


@pytest.mark.exact
def test_a_diagonal_step_keeps_the_two_diagonals_beside_it():
    r, c = np.mgrid[0:30, 0:30]
    image = np.where(c > r, 200.0, 0.0)
    edges = hv.canny(image, 100, 300, suppression="gradient", scale="absolute", border="valid")
    # |gx| == |gy|: compared along the other diagonal, two apart, so the
    # diagonals c - r = 0 and 1 both peak: a staircase without solid blocks
    er, ec = np.nonzero(edges)
    assert set((ec - er).tolist()) == {0, 1} and blocks(edges) == 0
    assert blocks(hv.canny(image, 100, 300, suppression="lines", scale="absolute", border="valid")) > 0


# (name, magnitude, gx, gy, kept): plateaus two pixels wide along the
# gradient keep the pixel before (left, up, up-left) and drop the one after.
# Diagonal neighbours are two anti-diagonals apart, so the band r + c in
# {4, 5, 6} is two wide along the gradient for 4 and 6 only; 5 peaks alone.
ROW = np.array([0, 5, 9, 9, 5, 0], np.float32)
RIDGE = np.tile(ROW, (5, 1))
SUM = np.add.outer(np.arange(6), np.arange(6))
DIAGONAL = np.select([np.isin(SUM, (4, 5, 6)), np.isin(SUM, (3, 7))], [9, 5], 0).astype(np.float32)
PLATEAUS = [
    ("across a column", RIDGE, np.ones_like(RIDGE), np.zeros_like(RIDGE), (RIDGE == 9) & (np.arange(6) == 2)),
    ("across a row", RIDGE.T, np.zeros_like(RIDGE.T), -np.ones_like(RIDGE.T),
     (RIDGE.T == 9) & (np.arange(6)[:, None] == 2)),
    ("across a diagonal", DIAGONAL, np.ones_like(DIAGONAL), np.ones_like(DIAGONAL),
     np.isin(SUM, (4, 5))),
]


@pytest.mark.parametrize("magnitude, gx, gy, kept", [p[1:] for p in PLATEAUS], ids=[p[0] for p in PLATEAUS])
@pytest.mark.exact
def test_a_two_pixel_plateau_keeps_its_first_pixel(magnitude, gx, gy, kept):
    thin = hv.non_max_suppression(magnitude, "gradient", gx=gx, gy=gy)
    interior = np.zeros(magnitude.shape, bool)
    interior[1:-1, 1:-1] = True
    assert np.array_equal(thin > 0, kept & interior)
    assert np.array_equal(thin[thin > 0], magnitude[thin > 0])


@pytest.mark.exact
def test_a_ring_is_one_closed_line_without_blocks():
    r, c = np.mgrid[0:48, 0:48]
    disc = np.where(np.hypot(r - 23.5, c - 23.5) < 13, 200.0, 0.0)
    edges = hv.canny(disc, 100, 200, suppression="gradient", scale="absolute")
    around = neighbour_counts(edges)[edges > 0]
    assert edges.any() and blocks(edges) == 0 and around.min() >= 2
    assert blocks(hv.canny(disc, 100, 200, suppression="lines", scale="absolute")) > 0


# Two steps, of H and 10 H: peaks of about 87 and 870 on the raw magnitude,
# in output columns 11 and 36 (3 left of the steps: the blur and Sobel windows).
TWO_STEPS = step(20, 60, 15) + step(20, 60, 40, 10 * H)


@pytest.mark.parametrize("threshold, columns", [(50, [11, 36]), (100, [36]), (860, [36]), (880, [])])
@pytest.mark.exact
def test_absolute_thresholds_are_on_the_raw_magnitude(threshold, columns):
    edges = hv.canny(TWO_STEPS, threshold, threshold, suppression="gradient", scale="absolute", border="valid")
    assert np.nonzero(edges[1:-1].any(axis=0))[0].tolist() == columns


@pytest.mark.exact
def test_a_bright_spot_moves_no_far_edge_under_absolute_only():
    spotted = TWO_STEPS.copy()
    spotted[8:12, 50:54] = 10_000
    for scale, moved in (("absolute", False), ("relative", True)):
        low, high = (50, 80) if scale == "absolute" else (20, 60)
        before, after = (hv.canny(a, low, high, suppression="gradient", scale=scale, border="valid")[:, :38]
                         for a in (TWO_STEPS, spotted))
        assert (not np.array_equal(before, after)) == moved, scale


# 1, 2, 3, 4, 5 and a NaN: index floor(q * 4) of the sorted five
@pytest.mark.parametrize("q, expected", [(0, 1), (0.25, 2), (0.5, 3), (0.74, 3), (0.75, 4), (1, 5)])
@pytest.mark.exact
def test_quantile_is_an_element_at_floor_q_n_minus_1(q, expected):
    assert hv.quantile([[3, np.nan, 1], [2, 5, 4]], q) == expected


@pytest.mark.exact
def test_quantile_matches_sorting_at_every_rank():
    image = random_image(97, 131, 11)
    values = np.sort(image[~np.isnan(image)])
    for q in (0.0, 1e-4, 0.1, 1 / 3, 0.5, 0.9, 0.9999, 1.0):
        assert hv.quantile(image, q) == values[int(np.floor(q * (values.size - 1)))], q
    assert np.isnan(hv.quantile(np.full((3, 3), np.nan), 0.5))


@pytest.mark.exact
def test_quantile_thresholds_are_the_quantiles_of_the_raw_magnitude():
    image = scene(90, 120).astype(np.float32)
    _, _, magnitude = hv.sobel(hv.gaussian_blur(image, border="valid"), border="valid")
    for low, high in ((0.8, 0.9), (0.95, 0.95), (0.5, 0.99)):
        at = hv.quantile(magnitude, low), hv.quantile(magnitude, high)
        quantiles = hv.canny(image, low, high, suppression="gradient", scale="quantile", border="valid")
        assert same_bits(hv.canny(image, *at, suppression="gradient", scale="absolute", border="valid"), quantiles)
        assert quantiles.any()


ABOVE_ZERO = float(np.nextafter(np.float32(0), np.float32(1)))


@pytest.mark.parametrize("low, high", [(0.8, 0.9), (0.5, 0.995)], ids=["both zero", "low zero"])
@pytest.mark.exact
def test_a_quantile_of_zero_never_makes_a_flat_pixel_an_edge(low, high):
    image = np.zeros((200, 200))
    image[90:110, 90:110] = 200
    _, _, m = hv.sobel(hv.gaussian_blur(image))
    at = [hv.quantile(m, q) for q in (low, high)]
    assert at[0] == 0  # most of the image is flat
    edges = hv.canny(image, low, high, scale="quantile")
    assert edges.any() and not edges[m == 0].any()
    absolute = [q or ABOVE_ZERO for q in at]
    assert same_bits(hv.canny(image, *absolute), edges)


def stages(image, low, high, times, suppression, scale):
    """The chain of stages that canny's docstring promises."""
    blurred = hv.gaussian_blur(image, times, border="valid")
    gx, gy, m = hv.sobel(blurred, border="valid")
    s = hv.sobel_operator(blurred, border="valid") if scale == "relative" else m
    gradients = {"gx": gx, "gy": gy} if suppression == "gradient" else {}
    thin = hv.non_max_suppression(s, suppression, **gradients)
    if scale == "quantile":
        low, high = hv.quantile(m, low) or ABOVE_ZERO, hv.quantile(m, high) or ABOVE_ZERO
    return hv.hysteresis(thin, low, high)


@pytest.mark.parametrize("suppression", ["lines", "gradient"])
@pytest.mark.parametrize("scale, low, high", [("relative", 20, 60), ("absolute", 40, 100), ("quantile", 0.7, 0.9)])
@pytest.mark.parametrize("image, times", [
    (scene(140, 171).astype(np.float32), 1), (random_image(131, 200, 3), 1), (random_image(97, 150, 4, False), 2)],
    ids=["scene", "random", "smooth x2"])
@pytest.mark.exact
def test_canny_matches_its_stages_for_every_option(image, times, suppression, scale, low, high):
    assert same_bits(stages(image, low, high, times, suppression, scale),
                     hv.canny(image, low, high, times, suppression=suppression, scale=scale, border="valid",
                              dtype=np.float32))


@pytest.mark.parametrize("step", [-1, 0, 1], ids=["a float below", "at", "a float above"])
@pytest.mark.parametrize("suppression", ["lines", "gradient"])
@pytest.mark.parametrize("image", [random_image(97, 150, 4, special=False), scene(140, 171).astype(np.float32)],
                         ids=["smooth", "scene"])
@pytest.mark.exact
def test_absolute_low_at_the_largest_magnitude(image, suppression, step):
    # The chain leaves out magnitudes under low by their squares. With low
    # at the largest magnitude, whose square is the least float with that
    # root, one float decides whether there is any edge at all.
    for factor in range(1, 100):
        scaled = image * np.float32(factor)
        gx, gy, m = hv.sobel(hv.gaussian_blur(scaled, border="valid"), border="valid")
        gradients = {"gx": gx, "gy": gy} if suppression == "gradient" else {}
        kept = hv.non_max_suppression(m, suppression, **gradients)
        at = np.unravel_index(np.argmax(kept), kept.shape)
        square = gy[at] * gy[at] + gx[at] * gx[at]
        if np.sqrt(np.nextafter(square, np.float32(0))) < kept[at]:
            break
    low = kept[at]
    low = float(np.nextafter(low, np.float32(np.inf if step > 0 else 0)) if step else low)
    expected = stages(scaled, low, low, 1, suppression, "absolute")
    assert expected.any() == (step <= 0)
    assert same_bits(expected, hv.canny(scaled, low, low, suppression=suppression, border="valid", dtype=np.float32))


IMAGE = np.zeros((12, 12))
BAD = [
    ("unknown suppression", lambda: hv.canny(IMAGE, 1, 2, suppression="Gradient"), ValueError,
     "suppression must be one of 'lines', 'gradient', got 'Gradient'"),
    ("unknown scale", lambda: hv.canny(IMAGE, 1, 2, scale="raw"), ValueError,
     "scale must be one of 'relative', 'absolute', 'quantile', got 'raw'"),
    ("scale not text", lambda: hv.canny(IMAGE, 1, 2, scale=None), TypeError,
     "scale must be one of 'relative', 'absolute', 'quantile', got NoneType"),
    ("quantile below 0", lambda: hv.canny(IMAGE, -0.1, 0.5, scale="quantile"), ValueError,
     "low must be a quantile in [0, 1], got -0.1"),
    ("quantile above 1", lambda: hv.canny(IMAGE, 0.5, 1.5, scale="quantile"), ValueError,
     "high must be a quantile in [0, 1], got 1.5"),
    ("quantile NaN", lambda: hv.canny(IMAGE, 0.5, float("nan"), scale="quantile"), ValueError,
     "high must be a quantile in [0, 1], got nan"),
    ("quantiles swapped", lambda: hv.canny(IMAGE, 0.9, 0.8, scale="quantile"), ValueError,
     "low must be <= high, got low=0.9 and high=0.8"),
    ("hv.quantile above 1", lambda: hv.quantile(IMAGE, 2), ValueError, "q must be a quantile in [0, 1], got 2"),
    ("unknown suppression stage", lambda: hv.non_max_suppression(IMAGE, "sideways"), ValueError,
     "suppression must be one of 'lines', 'gradient', got 'sideways'"),
    ("gradient without gy", lambda: hv.non_max_suppression(IMAGE, "gradient", gx=IMAGE), ValueError,
     "suppression='gradient' needs gx and gy (see hv.sobel)"),
    ("lines with gradients", lambda: hv.non_max_suppression(IMAGE, gx=IMAGE, gy=IMAGE), ValueError,
     "gx and gy are for suppression='gradient' only"),
    ("gradient of another shape", lambda: hv.non_max_suppression(IMAGE, "gradient", gx=IMAGE, gy=IMAGE[1:]),
     ValueError, "gy must have the image's shape (12, 12), got (11, 12)"),
    ("no threads", lambda: hv.canny(IMAGE, 1, 2, threads=0), ValueError, "threads must be an integer >= 1, got 0"),
    ("threads True", lambda: hv.canny(IMAGE, 1, 2, threads=True), ValueError,
     "threads must be an integer >= 1, got True"),
    ("threads not whole", lambda: hv.canny(IMAGE, 1, 2, threads=1.5), TypeError,
     "threads must be an integer, got float"),
]


@pytest.mark.parametrize("call, error, text", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_options_are_refused_naming_what_is_allowed(call, error, text):
    with pytest.raises(error, match=re.escape(text) + "$"):
        call()


# hv.canny remembers the options it checked lately: a bool that equals a
# number checked a moment ago is still refused, and an unhashable dtype
# still gets its own message.
@pytest.mark.parametrize("good, bad, error, text", [
    (dict(low=1), dict(low=True), TypeError, "low must be a real number, got bool"),
    (dict(times=1), dict(times=True), ValueError, "times must be an integer >= 1, got True"),
    (dict(dtype=np.uint8), dict(dtype=[np.uint8]), TypeError, "dtype must be one of uint8, bool, float32, got"),
])
def test_remembered_options_are_still_checked(good, bad, error, text):
    def call(**changed):
        arguments = dict(low=1, high=2, times=1, dtype=np.uint8) | changed
        return hv.canny(IMAGE, arguments.pop("low"), arguments.pop("high"), **arguments)
    call(**good)
    with pytest.raises(error, match=re.escape(text)):
        call(**bad)


# Shares of rows that cut bands, several shares a thread, and more threads than rows.
@pytest.mark.parametrize("threads", [2, 3])
@pytest.mark.parametrize("suppression", ["lines", "gradient"])
@pytest.mark.parametrize("scale, low, high", [("relative", 20, 60), ("absolute", 40, 100), ("quantile", 0.7, 0.9)])
@pytest.mark.parametrize("image, border, dtype", [
    (scene(200, 131), "reflect", np.uint8), (scene(700, 40), "replicate", np.uint8),
    (random_image(131, 37, 9), "valid", np.float32), (scene(2, 40), "constant", bool)],
    ids=["scene", "tall", "special", "two rows"])
def test_canny_gives_the_same_bits_on_any_number_of_threads(image, border, dtype, scale, low, high, suppression,
                                                            threads):
    options = dict(suppression=suppression, scale=scale, border=border, dtype=dtype)
    assert same_bits(hv.canny(image, low, high, **options, threads=1),
                     hv.canny(image, low, high, **options, threads=threads))


def test_a_weak_edge_is_followed_into_shares_that_hold_no_strong_pixel():
    # a step rising from 20 to 80 down the image: strong only near the bottom
    image = np.zeros((240, 60), np.float32)
    image[:, 30:] = np.linspace(20, 80, 240, dtype=np.float32)[:, None]
    assert not hv.canny(image, 150, 150, threads=1)[:150].any()
    edges = hv.canny(image, 40, 150, threads=1)
    assert edges[1:239].any(axis=1).all()
    for threads in (2, 3, 4):
        assert same_bits(edges, hv.canny(image, 40, 150, threads=threads))


def test_a_weak_edge_that_winds_up_and_down_through_every_share_is_followed_to_its_end():
    # the outline of a comb: four bars down the image, joined at the top and
    # the bottom in turn, weak everywhere but the last bar's bottom end
    image = np.zeros((400, 120), np.float32)
    for left in (10, 40, 70, 100):
        image[5:395, left:left + 10] = 30
    image[5:15, 10:50] = image[385:395, 40:80] = image[5:15, 70:110] = 30
    image[300:395, 100:110] = np.linspace(30, 100, 95, dtype=np.float32)[:, None]
    assert not hv.canny(image, 150, 150, threads=1)[:300].any()
    edges = hv.canny(image, 40, 150, threads=1)
    assert np.count_nonzero(edges[200]) == 8  # both sides of every bar, the first three turns from the strong end
    for threads in (2, 3, 5, 8):
        assert same_bits(edges, hv.canny(image, 40, 150, threads=threads))


# Threads are kept between calls; a child forked from a process that used
# them has none of them, and must start its own rather than wait for them.
def test_a_forked_child_shares_its_rows_among_threads_too():
    image = scene(200, 131)
    expected = hv.canny(image, 40, 100, threads=2)
    child = os.fork()
    if child == 0:
        code = 1
        try:
            signal.alarm(30)  # a child that waits forever fails the test
            code = 0 if same_bits(hv.canny(image, 40, 100, threads=2), expected) else 1
        finally:
            os._exit(code)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0


# Byte edge maps come from the classes straight, with the magnitudes in a
# scratch image kept from call to call: larger, smaller, then larger again.
@pytest.mark.parametrize("scale, low, high", [("relative", 20, 60), ("absolute", 40, 100), ("quantile", 0.7, 0.9)])
def test_byte_edges_are_the_float_edges_whatever_came_before(scale, low, high):
    for rows, cols in [(90, 70), (20, 31), (90, 70)]:
        image = scene(rows, cols, seed=rows)
        edges = hv.canny(image, low, high, scale=scale, dtype=np.float32)
        assert same_bits(np.where(edges > 0, 255, 0).astype(np.uint8), hv.canny(image, low, high, scale=scale))
        assert same_bits(edges > 0, hv.canny(image, low, high, scale=scale, dtype=bool))
