"""Helpers for the tests of the halvane package."""

import numpy as np


def same_bits(expected, actual):
    """Equal shapes and dtypes, equal bits everywhere, any NaN matching any NaN."""
    expected, actual = np.asarray(expected), np.asarray(actual)
    if expected.shape != actual.shape or expected.dtype != actual.dtype:
        return False
    if expected.dtype != np.float32:
        return bool(np.array_equal(expected, actual))
    both_nan = np.isnan(expected) & np.isnan(actual)
    return bool(np.all((expected.view(np.uint32) == actual.view(np.uint32)) | both_nan))


def random_image(rows, cols, seed, special=True):
    """Seeded values over a wide range, negatives included, with NaN and infinities mixed in."""
    rng = np.random.default_rng(seed)
    image = rng.uniform(-300, 300, (rows, cols)).astype(np.float32)
    if special and image.size:
        flat = image.reshape(-1)
        at = rng.integers(0, flat.size, max(1, flat.size // 50))
        flat[at] = rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0, 3e38], dtype=np.float32), at.size)
    return image


def scene(rows, cols, seed=0):
    """Blocks of three gray levels with noise: long edges and long weak chains."""
    r, c = np.mgrid[0:rows, 0:cols]
    noise = np.random.default_rng(seed).integers(0, 7, (rows, cols))
    return ((((r // 9 + c // 13) % 3) * 80 + noise)).astype(np.uint8)
