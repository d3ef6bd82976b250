"""Borders: a function called with a padding border is, bit for bit, the same
function with border="valid" on the input padded by numpy.pad by that
function's own shrink per side."""

import numpy as np
import pytest

import halvane as hv
from arrays_support import random_image, same_bits, scene

# numpy.pad's mode for each border that pads
MODES = {"reflect": "reflect", "replicate": "edge", "edge": "edge", "constant": "constant"}

# (name, call with a border, pixels it takes off each side on a valid border)
FUNCTIONS = [
    ("gaussian_blur", lambda a, b: hv.gaussian_blur(a, border=b), 2),
    ("gaussian_blur x2", lambda a, b: hv.gaussian_blur(a, 2, border=b), 4),
    ("sobel_operator", lambda a, b: hv.sobel_operator(a, border=b), 1),
    ("sobel", lambda a, b: hv.sobel(a, border=b), 1),
    ("canny", lambda a, b: hv.canny(a, 40, 100, border=b), 3),
    ("canny lines relative x2", lambda a, b: hv.canny(a, 20, 60, 2, suppression="lines", scale="relative",
                                                      border=b, dtype=np.float32), 5),
    ("canny quantile", lambda a, b: hv.canny(a, 0.5, 0.9, scale="quantile", border=b, dtype=bool), 3),
    # blur levels made over the whole image, not band by band
    ("canny x70", lambda a, b: hv.canny(a, 1, 3, 70, border=b), 141),
]

IMAGES = {
    "1x1": np.array([[7.0]]),
    "2x7": random_image(2, 7, 1, special=False),
    "5x5": scene(5, 5),
    "uint16 6x9": (scene(6, 9, 4).astype(np.uint16) * 257),
    "17x33": random_image(17, 33, 2),
    "scene 40x53": scene(40, 53, 3),
    "every other pixel of 18x25": random_image(18, 25, 5)[::2, ::2],
}


def results(value):
    return value if isinstance(value, tuple) else (value,)


@pytest.mark.parametrize("border", MODES)
@pytest.mark.parametrize("image", IMAGES.values(), ids=IMAGES.keys())
@pytest.mark.parametrize("call, shrink", [f[1:] for f in FUNCTIONS], ids=[f[0] for f in FUNCTIONS])
@pytest.mark.exact
def test_a_padding_border_is_the_valid_call_on_the_padded_image(call, shrink, image, border):
    got = results(call(image, border))
    expected = results(call(np.pad(image, shrink, MODES[border]), "valid"))
    assert all(g.shape == image.shape for g in got)
    assert len(got) == len(expected) and all(same_bits(e, g) for e, g in zip(expected, got))


@pytest.mark.parametrize("border", ["reflect", "replicate", "constant"])
@pytest.mark.parametrize("call", [f[1] for f in FUNCTIONS], ids=[f[0] for f in FUNCTIONS])
@pytest.mark.parametrize("shape", [(0, 5), (3, 0)])
def test_empty_images_give_empty_results_of_their_shape(call, shape, border):
    assert all(r.shape == shape for r in results(call(np.zeros(shape, np.uint8), border)))


@pytest.mark.exact
def test_canny_keeps_the_image_size_and_finds_edges_at_the_border():
    image = np.zeros((30, 40))
    image[:, 20:] = 100  # a step that runs into the top and bottom rows
    edges = hv.canny(image, 40, 100)
    assert edges.shape == image.shape and edges.dtype == np.uint8
    # mirrored rows continue the step down to the rows the suppression always clears
    assert edges[1:-1, 19:21].any(axis=1).all() and not edges[[0, -1]].any()
    assert not edges[:, :17].any() and not edges[:, 23:].any()


@pytest.mark.exact
def test_stage_by_stage_on_a_padded_image_is_the_chain():
    image = scene(50, 61)
    padded = np.pad(image, 3, mode="reflect")
    gx, gy, m = hv.sobel(hv.gaussian_blur(padded, border="valid"), border="valid")
    thin = hv.non_max_suppression(m, "gradient", gx=gx, gy=gy)
    assert same_bits(hv.hysteresis(thin, 40, 100), hv.canny(image, 40, 100, dtype=np.float32))


BAD = [
    ("unknown", lambda: hv.gaussian_blur(np.zeros((9, 9)), border="wrap"), ValueError,
     "border must be one of 'reflect', 'replicate', 'edge', 'constant', 'valid', got 'wrap'"),
    ("not text", lambda: hv.sobel(np.zeros((9, 9)), border=0), TypeError, "border must be one of"),
    ("canny unknown", lambda: hv.canny(np.zeros((9, 9)), 1, 2, border="mirror"), ValueError, "border must be one of"),
]


@pytest.mark.parametrize("call, error, text", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_unknown_borders_are_refused(call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(")):
        call()
