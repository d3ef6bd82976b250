"""Property-based fuzzing of every module function and of the Tensor class.

Whatever a program passes, a call returns a result of the documented type
and shape or raises a documented exception, the process survives and the
arguments are unchanged.
"""

import itertools
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _ombrix as om
from support import FailingSequence

# Exceptions a call may raise; CallerError stands for "the caller's own object failed".
DOCUMENTED = (TypeError, RuntimeError, MemoryError)


class CallerError(Exception):
    pass


class CallerInterrupt(BaseException):
    """Stands for KeyboardInterrupt, which would end the test run."""


class EvilFloat:
    def __float__(self):
        raise CallerError("float")


class InterruptedFloat:
    def __float__(self):
        raise CallerInterrupt("float")


class EvilIndex:
    def __index__(self):
        raise CallerError("index")


calls = itertools.count()
FUZZ = settings(max_examples=1500, deadline=None, derandomize=True,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])

pixels = st.one_of(
    st.floats(width=32, allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 255.0, 50.0, 1e30, -1e30, float("nan"), float("inf"), -float("inf")]),
    st.integers(-300, 300).map(float),
)
junk = st.one_of(
    st.none(), st.text(max_size=4), st.binary(max_size=4), st.floats(), st.integers(-2**40, 2**40),
    st.booleans(), st.complex_numbers(max_magnitude=10), st.builds(EvilFloat), st.builds(InterruptedFloat),
    st.builds(FailingSequence, st.just(CallerError)),
    st.builds(EvilIndex), st.lists(st.integers(-3, 3), max_size=3), st.just(object()),
)


@st.composite
def images(draw, max_side=12):
    rows = draw(st.integers(1, max_side))
    cols = draw(st.integers(1, max_side))
    values = draw(st.lists(pixels, min_size=rows * cols, max_size=rows * cols))
    return om.from_list([values[r * cols:(r + 1) * cols] for r in range(rows)])


@st.composite
def tensors(draw):
    """Tensors of rank 0 to 3, rank 2 most often, with small sizes."""
    rank = draw(st.sampled_from([0, 1, 2, 2, 2, 3]))
    if rank == 2:
        return draw(images())
    if rank == 0:
        return om.scalar(draw(pixels))
    dims = draw(st.lists(st.integers(1, 5), min_size=rank, max_size=rank))
    t = om.Tensor(*dims)
    for idx in itertools.product(*(range(d) for d in dims)):
        t.set(*idx, draw(pixels))
    return t


def snapshot(t):
    return (t.dims, repr(t))


def call(fn, *args, **kwargs):
    """Calls fn; returns its result or the documented exception it raised."""
    next(calls)
    try:
        return fn(*args, **kwargs)
    except DOCUMENTED + (CallerError, CallerInterrupt) as e:
        return e


def expect_shape(result, dims):
    if dims is None:
        assert isinstance(result, MemoryError), result
    else:
        assert isinstance(result, om.Tensor), result
        assert result.dims == dims


def conv_dims(t, shrink, passes=1):
    if t.rank != 2:
        return "rank"
    rows, cols = t.dims
    for _ in range(passes):
        rows, cols = rows - shrink, cols - shrink
        if rows < 0 or cols < 0:
            return None
    return [rows, cols]


@FUZZ
@given(image=tensors(), times=st.integers(-2, 4))
def test_blur_and_sobel(image, times):
    before = snapshot(image)
    blurred = call(om.gaussian_blur, image, times)
    if times < 1:
        assert isinstance(blurred, RuntimeError)
    elif conv_dims(image, 4, times) == "rank":
        assert str(blurred) == "conv: must have rank 2"
    else:
        expect_shape(blurred, conv_dims(image, 4, times))
    grad = call(om.sobel_operator, image)
    if image.rank != 2:
        assert str(grad) == "conv: must have rank 2"
    else:
        expect_shape(grad, conv_dims(image, 2))
        if isinstance(grad, om.Tensor):
            values = [grad.get(r, c) for r in range(grad.dims[0]) for c in range(grad.dims[1])]
            assert all(math.isnan(v) or 0.0 <= v <= 255.0 + 2**-15 for v in values)  # one ulp
    assert snapshot(image) == before


@FUZZ
@given(image=tensors(), low=st.one_of(pixels, junk), high=st.one_of(pixels, junk))
def test_threshold_stages(image, low, high):
    before = snapshot(image)
    thin = call(om.non_max_suppression, image)
    for fn in (om.double_threshold, om.hysterisis):
        out = call(fn, image, low, high)
        if isinstance(out, om.Tensor):
            assert image.rank == 2 and out.dims == image.dims
            allowed = {0.0, 50.0, 255.0} if fn is om.double_threshold else {0.0, 255.0}
            rows, cols = out.dims
            assert {out.get(r, c) for r in range(rows) for c in range(cols)} <= allowed
    if image.rank == 2:
        assert thin.dims == image.dims
    else:
        assert str(thin) == "Error: incorrect number of indexes"
    assert snapshot(image) == before


@FUZZ
@given(args=st.lists(st.one_of(st.integers(-3, 9), junk, st.lists(st.integers(-2, 9), max_size=4)),
                     max_size=4),
       keywords=st.dictionaries(st.sampled_from(["rank", "dims", "shape"]),
                                st.one_of(st.integers(-2, 4), st.lists(st.integers(-1, 5), max_size=4), junk),
                                max_size=2))
def test_tensor_constructor(args, keywords):
    t = call(om.Tensor, *args, **keywords)
    if isinstance(t, om.Tensor):
        assert t.rank == len(t.dims)
        assert t.length == math.prod(t.dims)
        assert all(d > 0 for d in t.dims)


@FUZZ
@given(t=tensors(), args=st.lists(st.one_of(st.integers(-2, 6), junk, pixels), max_size=5))
def test_get_and_set(t, args):
    before = snapshot(t)
    got = call(t.get, *args)
    assert isinstance(got, (float,) + DOCUMENTED + (CallerError,))
    result = call(t.set, *args)
    if result is not None:
        assert snapshot(t) == before
    # The cast error never hides an exception the value's own code raised.
    if isinstance(result, RuntimeError) and str(result).startswith("Unable to cast"):
        assert not isinstance(args[-1], (EvilFloat, InterruptedFloat, EvilIndex))


nested = st.recursive(st.one_of(pixels, junk), lambda inner: st.lists(inner, max_size=4)
                      | st.tuples(inner, inner), max_leaves=12)


@FUZZ
@given(data=st.one_of(nested, st.lists(st.lists(pixels, min_size=1, max_size=4), min_size=1, max_size=4)))
def test_from_list(data):
    t = call(om.from_list, data)
    if isinstance(t, om.Tensor):
        assert t.rank in (1, 2) and t.length == math.prod(t.dims)


def test_deeply_nested_list():
    deep = [1.0]
    for _ in range(10_000):
        deep = [deep]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        om.from_list(deep)


# Device files: no pictures, and imread refuses them without opening them.
DEVICES = ["/dev/zero", "/dev/urandom", b"/dev/null"]


@FUZZ
@given(a=st.one_of(st.integers(-2**33, 2**33), junk), b=st.one_of(st.integers(-2**33, 2**33), junk),
       value=st.one_of(pixels, junk),
       path=st.one_of(st.text(max_size=8), st.binary(max_size=8), junk, st.sampled_from(DEVICES)))
def test_free_functions(a, b, value, path):
    total = call(om.add_ints, a, b)
    assert isinstance(total, (int, TypeError))
    s = call(om.scalar, value)
    assert isinstance(s, (om.Tensor, TypeError))
    # Devices as they are, other text under a directory that cannot exist; nothing is written.
    target = path if not isinstance(path, (str, bytes)) or path in DEVICES else (
        ("no-such-dir/" + path) if isinstance(path, str) else b"no-such-dir/" + path)
    image = call(om.imread, target)
    assert isinstance(image, (RuntimeError, TypeError))
    assert isinstance(call(om.imshow, value), TypeError)


def test_report_calls(capsys):
    with capsys.disabled():
        print(f"\nfuzz: {next(calls)} calls made")


# --- image files: halvane's own header reader and PNG decoder, and the codecs behind them ----

def _seed_files():
    """Small valid files of every format imread takes, made by hv.imwrite."""
    import os
    import tempfile

    import numpy as np

    import halvane as hv
    gray = (np.arange(12 * 9).reshape(12, 9) * 7 % 256).astype(np.uint8)
    seeds = []
    with tempfile.TemporaryDirectory() as folder:
        for name, image in [("g.png", gray), ("c.png", np.dstack([gray, gray[::-1], gray.T[:12, :9] if False else gray])),
                            ("d.png", gray.astype(np.uint16) * 257), ("b.png", gray > 100), ("g.jpg", gray),
                            ("g.tif", gray), ("d.tif", gray.astype(np.uint16) * 257), ("g.webp", gray),
                            ("g.bmp", gray), ("g.pgm", gray)]:
            path = os.path.join(folder, name)
            hv.imwrite(path, image)
            with open(path, "rb") as file:
                seeds.append(file.read())
    seeds.append(b"P2\n3 2\n255\n0 1 2\n3 4 5\n")
    seeds.append(b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x00\x01\x02\x03")
    return seeds


SEEDS = _seed_files()


@st.composite
def damaged_files(draw):
    """A seed with bytes overwritten, inserted or cut off."""
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(0, 4))):
        at = draw(st.integers(0, len(data)))
        what = draw(st.sampled_from(["set", "insert", "cut"]))
        piece = draw(st.binary(min_size=1, max_size=6))
        if what == "set":
            data[at:at + len(piece)] = piece
        elif what == "insert":
            data[at:at] = piece
        else:
            del data[at:]
    return bytes(data)


# Each format's signature followed by anything: the header reader's ground.
SIGNATURES = [b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", b"\xff\xd8\xff", b"RIFF\0\0\0\0WEBPVP8 ", b"RIFF\0\0\0\0WEBPVP8L",
              b"RIFF\0\0\0\0WEBPVP8X", b"II*\0", b"MM\0*", b"II+\0\x08\0\0\0", b"MM\0+\0\x08\0\0", b"BM",
              b"P1", b"P4 ", b"P5\n", b"P6 ", b"P7\n"]
headers = st.builds(lambda signature, rest: signature + rest, st.sampled_from(SIGNATURES), st.binary(max_size=80))

FILE_FUZZ = settings(max_examples=3000, deadline=None, derandomize=True,
                     suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@FILE_FUZZ
@given(data=st.one_of(damaged_files(), headers, st.binary(max_size=64)), color=st.booleans(),
       max_pixels=st.sampled_from([1, 64, 4096]))
def test_decoding_damaged_files(data, color, max_pixels):
    from halvane import _core
    next(calls)
    try:
        image = _core.decode_image(data, color, max_pixels)
    except ValueError as error:
        assert str(error)
    else:
        assert image.dtype.name in ("uint8", "uint16")
        assert image.ndim == (3 if color else 2) and image.shape[0] * image.shape[1] <= max_pixels
        if color:
            assert image.shape[2] == 3


def test_decoding_prints_nothing(capfd):
    # Whatever the damage, the codecs say nothing on stderr.
    from halvane import _core
    import random
    chooser = random.Random(7)
    for _ in range(300):
        data = bytearray(chooser.choice(SEEDS))
        for _ in range(3):
            data[chooser.randrange(len(data))] = chooser.randrange(256)
        for color in (False, True):
            try:
                _core.decode_image(bytes(data), color, 4096)
            except ValueError:
                pass
    assert capfd.readouterr().err == ""
