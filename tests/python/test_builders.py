"""from_list, scalar and make_tensor."""

import re

import pytest

from _ombrix import from_list, make_tensor, scalar
from support import FailingSequence, cast_error, values


@pytest.mark.parametrize(
    "data, dims, expected",
    [
        ([1, 2, 3], [3], [1.0, 2.0, 3.0]),
        ((1.5, True), [2], [1.5, 1.0]),
        (range(4), [4], [0.0, 1.0, 2.0, 3.0]),
        (b"\x01\x02", [2], [1.0, 2.0]),
        ([[1, 2, 3], [4, 5, 6]], [2, 3], [[1, 2, 3], [4, 5, 6]]),
        (([1, 2], (3, 4), range(5, 7)), [3, 2], [[1, 2], [3, 4], [5, 6]]),
        ([[0.1]], [1, 1], [[0.10000000149011612]]),
    ],
    ids=["list", "tuple-bool", "range", "bytes", "2d", "mixed-rows", "1x1"],
)
def test_from_list_builds(data, dims, expected):
    t = from_list(data)
    assert t.dims == dims
    assert values(t) == expected


@pytest.mark.parametrize(
    "data, message",
    [
        ([], "from_list: empty list"),
        ((), "from_list: empty list"),
        (5, "from_list: expected a sequence"),
        (None, "from_list: expected a sequence"),
        ({1: 2}, "from_list: expected a sequence"),
        ({1, 2}, "from_list: expected a sequence"),
        ([[], []], "from_list: empty row in 2D list"),
        ([[1], []], "from_list: all rows must have same length"),
        ([[1, 2], 3], "from_list: expected list of lists"),
        ([[1, "x"], [2]], "from_list: all rows must have same length"),
        ([[1, "x"], 2], "from_list: expected list of lists"),
        ([1, [2, 3]], cast_error("<class 'list'>")),
        ("ab", cast_error("<class 'str'>")),
        ([[[1]]], cast_error("<class 'list'>")),
        ([1, "2"], cast_error("<class 'str'>")),
        ([[1, 2], [3, None]], cast_error("<class 'NoneType'>")),
    ],
    ids=lambda v: repr(v)[:30] if not isinstance(v, str) or not v.startswith(("from", "Unable")) else None,
)
def test_from_list_errors(data, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        from_list(data)


def test_from_list_propagates_python_errors():
    with pytest.raises(KeyError):
        from_list(FailingSequence(KeyError))
    with pytest.raises(ValueError, match="item"):
        from_list(FailingSequence(ValueError, item=True))
    with pytest.raises(ValueError, match="item"):
        from_list([[1, 2], FailingSequence(ValueError, item=True)])


def test_from_list_does_not_keep_its_input():
    data = [[1.0, 2.0], [3.0, 4.0]]
    t = from_list(data)
    data[0][0] = 9.0
    assert t.get(0, 0) == 1.0


def test_scalar():
    s = scalar(2)
    assert (s.rank, s.dims, s.length) == (0, [], 1)
    assert repr(s) == "tensor(0D)<f>:\n 2.000000"
    assert scalar(value=True).get() == 1.0
    with pytest.raises(TypeError):
        scalar("2")
    with pytest.raises(TypeError):
        scalar()


def test_make_tensor_writes_to_the_process_stdout(capfd):
    assert make_tensor() == 2
    out, _ = capfd.readouterr()
    assert out == "tensor(2D)<f>:\n 0.000000 0.000000 0.000000\n 0.000000 0.000000 0.000000\n"
