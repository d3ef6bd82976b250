"""Property-based fuzzing of the halvane package: whatever array-like and
arguments a program passes, a call returns arrays of the documented type and
shape or raises TypeError/ValueError, and the input is unchanged."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import halvane as hv

FUZZ = settings(max_examples=400, deadline=None, derandomize=True,
                suppress_health_check=[HealthCheck.too_slow])

dtypes = st.sampled_from([np.uint8, np.uint16, np.int32, np.int64, np.float16, np.float32, np.float64,
                          np.bool_, np.complex64])
arrays = dtypes.flatmap(lambda dtype: hnp.arrays(dtype, hnp.array_shapes(min_dims=0, max_dims=3, max_side=14)))
numbers = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=32), st.integers(-5, 300),
                    st.just("7"), st.none())
times = st.one_of(st.integers(-1, 4), st.floats(0, 3), st.just("1"))

# (name, call, shape rule of a 2-D real input)
CALLS = {
    "gaussian_blur": (lambda a, lo, hi, t: hv.gaussian_blur(a, t), lambda r, c, t: (r, c)),
    "gaussian_blur valid": (lambda a, lo, hi, t: hv.gaussian_blur(a, t, border="valid"),
                            lambda r, c, t: (r - 4 * t, c - 4 * t)),
    "sobel_operator": (lambda a, lo, hi, t: hv.sobel_operator(a, border="valid"), lambda r, c, t: (r - 2, c - 2)),
    "non_max_suppression": (lambda a, lo, hi, t: hv.non_max_suppression(a), lambda r, c, t: (r, c)),
    "double_threshold": (lambda a, lo, hi, t: hv.double_threshold(a, lo, hi), lambda r, c, t: (r, c)),
    "hysteresis": (lambda a, lo, hi, t: hv.hysteresis(a, lo, hi), lambda r, c, t: (r, c)),
    "canny": (lambda a, lo, hi, t: hv.canny(a, lo, hi, t, dtype=np.float32), lambda r, c, t: (r, c)),
    "canny valid": (lambda a, lo, hi, t: hv.canny(a, lo, hi, t, border="valid", dtype=np.float32),
                    lambda r, c, t: (r - 4 * t - 2, c - 4 * t - 2)),
}


@pytest.mark.parametrize("call, shape_of", CALLS.values(), ids=CALLS.keys())
@FUZZ
@given(array=arrays, low=numbers, high=numbers, passes=times)
def test_any_input_gives_a_result_or_a_clear_error(call, shape_of, array, low, high, passes):
    before = array.copy()
    try:
        out = call(array, low, high, passes)
    except (TypeError, ValueError) as error:
        assert str(error)
    else:
        rows, cols = array.shape
        assert out.dtype == np.float32 and out.shape == shape_of(rows, cols, passes if isinstance(passes, int) else 1)
    assert np.array_equal(before, array, equal_nan=array.dtype.kind in "fc")
