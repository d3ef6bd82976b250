"""The Tensor class: constructors, properties, element access and text form."""

import copy
import pickle
import re

import numpy as np
import pytest

from _ombrix import Tensor, from_list, scalar
from support import cast_error


def raises_runtime(text):
    return pytest.raises(RuntimeError, match="^" + re.escape(text) + "$")


# --- constructors -------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, dims",
    [
        ((), {}, []),
        ((2, [3, 4]), {}, [3, 4]),
        ((2, (3, 4)), {}, [3, 4]),
        ((), {"rank": 2, "dims": [3, 4]}, [3, 4]),
        ((), {"dims": [3, 4], "rank": 2}, [3, 4]),
        ((3, 4), {}, [3, 4]),
        ((5,), {}, [5]),
        ((True,), {}, [1]),
        ((2, 3, 4), {}, [2, 3, 4]),
        ((1, bytearray([7])), {}, [7]),
        ((np.int64(2), [np.int32(3), 4]), {}, [3, 4]),
    ],
    ids=["scalar", "rank-dims", "rank-tuple", "keywords", "keywords-swapped", "star-2d",
         "star-1d", "star-bool", "star-3d", "bytearray", "numpy-ints"],
)
def test_constructor_shapes(args, kwargs, dims):
    t = Tensor(*args, **kwargs)
    assert t.dims == dims
    assert t.rank == len(dims)
    assert t.length == int(np.prod(dims))


@pytest.mark.parametrize(
    "args, message",
    [
        ((2.0,), "Tensor(*dims): all dims must be int"),
        ((2, [3, 4.0]), "Tensor(*dims): all dims must be int"),
        ((1, bytes([7])), "Tensor(*dims): all dims must be int"),
        ((3, "4"), "Tensor(*dims): all dims must be int"),
        (("3", -1), "Tensor(*dims): all dims must be int"),
        ((np.int64(3),), "Tensor(*dims): all dims must be int"),
        ((0,), "Tensor(*dims): dims must be > 0"),
        ((-3,), "Tensor(*dims): dims must be > 0"),
        ((False,), "Tensor(*dims): dims must be > 0"),
        ((3, -1, "4"), "Tensor(*dims): dims must be > 0"),
        ((2**31,), cast_error("<class 'int'>")),
        ((-1, [3]), "Tensor(rank, dims): rank must be >= 0"),
        ((0, []), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((0, [1, 2]), "Incorrect type: only ints in explicit Tensor(int ... dims)"),
        ((1, []), "Tensor(rank, dims): len(dims) must equal rank"),
        ((2, [3]), "Tensor(rank, dims): len(dims) must equal rank"),
        ((2, [3, 0]), "Tensor(rank, dims): dims must be > 0"),
    ],
    ids=lambda v: repr(v) if isinstance(v, tuple) else None,
)
def test_constructor_errors(args, message):
    with raises_runtime(message):
        Tensor(*args)


def test_constructor_keyword_mismatch_is_type_error():
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        Tensor(rank=2, dims=[3, 4.0])
    with pytest.raises(TypeError):
        Tensor(rank=2, shape=[3, 4])


def test_keyword_set_is_consumed_then_checked():
    with raises_runtime("Tensor(rank, dims): len(dims) must equal rank"):
        Tensor(rank=2, dims={3})


@pytest.mark.parametrize(
    "dims",
    [(65536, 65536), (65536, 65536, 2), (2**16, 2**15), (46341, 46341)],
    ids=["wraps-to-zero", "wraps-3d", "exactly-2^31", "just-over"],
)
def test_element_count_beyond_int32_is_memory_error(dims):
    with pytest.raises(MemoryError):
        Tensor(*dims)
    with pytest.raises(MemoryError):
        Tensor(len(dims), list(dims))


def test_constructors_zero_fill():
    t = Tensor(3, 5)
    assert [t.get(r, c) for r in range(3) for c in range(5)] == [0.0] * 15
    assert Tensor().get() == 0.0


def test_reinit_keeps_the_tensor():
    t = Tensor(2, 3)
    t.set(1, 2, 4.0)
    assert t.__init__(7) is None
    assert t.dims == [2, 3] and t.get(1, 2) == 4.0


def test_init_on_foreign_object_is_type_error():
    with pytest.raises(TypeError, match=re.escape("__init__(self, ...) called with invalid or missing ")):
        Tensor.__init__(object())


# --- properties ---------------------------------------------------------------

def test_properties_are_read_only_values():
    t = Tensor(2, 3)
    dims = t.dims
    dims.append(9)
    assert t.dims == [2, 3]
    assert (t.rank, t.length) == (2, 6)
    assert isinstance(t.rank, int)
    for name in ("rank", "length", "dims"):
        with pytest.raises(AttributeError):
            setattr(t, name, 3)
        assert getattr(Tensor, name).__doc__ == ""
    with pytest.raises(TypeError):
        t.rank()


def test_scalar_properties():
    s = Tensor()
    assert (s.rank, s.length, s.dims) == (0, 1, [])


def test_class_defaults():
    t = Tensor(2)
    assert Tensor.__doc__ is None
    assert Tensor.__module__ == "_ombrix"
    with pytest.raises(AttributeError):
        t.extra = 1
    assert t != Tensor(2) and t == t
    assert hash(t) == hash(t)

    class Sub(Tensor):
        pass

    assert Sub(3).dims == [3]
    with pytest.raises(TypeError):
        copy.copy(t)
    with pytest.raises(TypeError):
        pickle.dumps(t)


# --- get / set ----------------------------------------------------------------

@pytest.fixture
def t23():
    """A 2x3 tensor holding its flat position at every element."""
    return from_list([[0, 1, 2], [3, 4, 5]])


def test_get_reads_row_major(t23):
    assert [t23.get(r, c) for r in range(2) for c in range(3)] == [0, 1, 2, 3, 4, 5]
    assert t23.get(True, 0) == 3.0


@pytest.mark.parametrize(
    "indices, message",
    [
        ((0, 3), "Index out of bounds at axis 1: idx=3, dim=3"),
        ((2, 0), "Index out of bounds at axis 0: idx=2, dim=2"),
        ((1,), "Expected exactly 2 indices, got 1"),
        ((0, 0, 0), "Expected exactly 2 indices, got 3"),
        ((), "Expected exactly 2 indices, got 0"),
        ((-1, 1.5), "Index must be >= 0"),
        ((1.5, -1), "All indices must be int"),
        ((0, "1"), "All indices must be int"),
        ((0, None), "All indices must be int"),
        ((np.int64(0), 0), "All indices must be int"),
        ((0, 2**40), cast_error("<class 'int'>")),
        ((5, 2**40), "Index out of bounds at axis 0: idx=5, dim=2"),
    ],
    ids=lambda v: repr(v) if isinstance(v, tuple) else None,
)
def test_get_errors(t23, indices, message):
    with raises_runtime(message):
        t23.get(*indices)


def test_set_then_get(t23):
    t23.set(1, 2, 7)
    assert t23.get(1, 2) == 7.0
    t23.set(0, 0, 0.1)
    assert t23.get(0, 0) == 0.10000000149011612
    t23.set(0, 1, True)
    assert t23.get(0, 1) == 1.0


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 4


@pytest.mark.parametrize(
    "value, expected",
    [(Floaty(), 2.5), (Indexy(), 4.0), (np.float64(1.5), 1.5), (float("inf"), float("inf")),
     (1e300, float("inf")), (-0.0, -0.0), (2**70, float(2**70))],
    ids=["__float__", "__index__", "numpy", "inf", "overflows-to-inf", "negative-zero", "big-int"],
)
def test_set_value_conversion(value, expected):
    t = Tensor(1)
    t.set(0, value)
    got = t.get(0)
    assert got == expected and np.signbit(got) == np.signbit(expected)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, 2), "Expected 2 indices + value, got 2"),
        ((1, 2, 3, 4), "Expected 2 indices + value, got 4"),
        ((5, 0, "x"), "Index out of bounds at axis 0: idx=5, dim=2"),
        ((0, -1, "x"), "Index must be >= 0"),
        ((1, 0, "x"), cast_error("<class 'str'>")),
        ((1, 0, None), cast_error("<class 'NoneType'>")),
        ((1, 0, [1.0]), cast_error("<class 'list'>")),
        ((1, 0, 1j), cast_error("<class 'complex'>")),
    ],
    ids=lambda v: repr(v) if isinstance(v, tuple) else None,
)
def test_set_errors_store_nothing(t23, args, message):
    with raises_runtime(message):
        t23.set(*args)
    assert [t23.get(r, c) for r in range(2) for c in range(3)] == [0, 1, 2, 3, 4, 5]


def test_set_propagates_the_values_own_error(t23):
    class Broken:
        def __float__(self):
            raise ZeroDivisionError("mine")

    with pytest.raises((ZeroDivisionError, RuntimeError)):
        t23.set(0, 0, Broken())
    assert t23.get(0, 0) == 0.0


def test_rank1_set_bounds():
    t = Tensor(4)
    t.set(3, 1.0)
    assert t.get(3) == 1.0
    with raises_runtime("Index out of bounds at axis 0: idx=4, dim=4"):
        t.set(4, 1.0)


def test_scalar_access():
    s = scalar(5)
    assert s.get() == 5.0
    s.set(3.5)
    assert s.get() == 3.5
    with raises_runtime("Scalar tensor: use get() with no indices"):
        s.get(0)
    for args in [(), (0, 3.5)]:
        with raises_runtime("Scalar tensor: use set(value)"):
            s.set(*args)
    assert s.get() == 3.5


def test_keywords_are_refused(t23):
    with pytest.raises(TypeError):
        t23.get(r=0, c=0)
    with pytest.raises(TypeError):
        Tensor.get(None, 0, 0)


# --- text form ----------------------------------------------------------------

def filled(*dims):
    t = Tensor(*dims)
    n = t.length
    for i in range(n):
        idx, rest = [], i
        for d in reversed(dims):
            idx.append(rest % d)
            rest //= d
        t.set(*reversed(idx), i + 1)
    return t


@pytest.mark.parametrize(
    "tensor, text",
    [
        (lambda: scalar(5), "tensor(0D)<f>:\n 5.000000"),
        (lambda: from_list([1, 2, 3]), "tensor(1D)<f>:\n 1.000000 2.000000 3.000000"),
        (lambda: filled(2, 3), "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"),
        (lambda: filled(3, 1), "tensor(2D)<f>:\n 1.000000\n 2.000000\n 3.000000"),
        (lambda: filled(1, 4), "tensor(2D)<f>:\n 1.000000 2.000000 3.000000 4.000000"),
        (lambda: filled(2, 2, 2),
         "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000"),
        (lambda: filled(2, 1, 1, 2),
         "tensor(4D)<f>:\n 1.000000 2.000000\n\n 3.000000 4.000000"),
        (lambda: from_list([-0.0, 1e-7, -1e-7, 1 / 3, -0.5]),
         "tensor(1D)<f>:\n -0.000000 0.000000 -0.000000 0.333333 -0.500000"),
        (lambda: from_list([float("inf"), float("-inf"), float("nan")]),
         "tensor(1D)<f>:\n inf -inf nan"),
        (lambda: scalar(3.4028234663852886e38),
         "tensor(0D)<f>:\n 340282346638528859811704183484516925440.000000"),
    ],
    ids=["scalar", "rank1", "2x3", "3x1", "1x4", "2x2x2", "4d", "small-and-signed", "non-finite", "max-float"],
)
def test_text_form(tensor, text):
    t = tensor()
    assert repr(t) == text
    assert str(t) == text


def test_print_matches_repr(capsys):
    t = filled(2, 2)
    print(t)
    assert capsys.readouterr().out == repr(t) + "\n"


def test_access_beyond_eight_axes():
    t = Tensor(*([1] * 9 + [2, 3]))
    t.set(*([0] * 9 + [1, 2]), 6.5)
    assert t.get(*([0] * 9 + [1, 2])) == 6.5
    with raises_runtime("Index out of bounds at axis 10: idx=3, dim=3"):
        t.get(*([0] * 10 + [3]))


def test_instance_without_init_fails_cleanly():
    # Run in a child: reading through a missing tensor would end the process.
    import subprocess
    import sys

    script = (
        "import _ombrix as om\n"
        "t = om.Tensor.__new__(om.Tensor)\n"
        "calls = [lambda: t.get(), lambda: t.set(1.0), lambda: repr(t), lambda: om.sobel_operator(t),\n"
        "         lambda: om.gaussian_blur(t), lambda: om.non_max_suppression(t),\n"
        "         lambda: om.double_threshold(t, 1, 2), lambda: om.hysterisis(t, 1, 2)]\n"
        "for call in calls:\n"
        "    try:\n"
        "        call()\n"
        "    except (TypeError, RuntimeError) as e:\n"
        "        print(type(e).__name__)\n"
    )
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    raised = [word for word in child.stdout.split() if word.endswith("Error")]
    assert raised == ["TypeError"] * 3 + ["RuntimeError"] * 5
