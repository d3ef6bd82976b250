"""The benchmark cases: image sizes and contents, in one table, and the images.

Each case is (name, rows, cols, content); content is "scene" (generated
shapes, deterministic) or "photo" (scikit-image's camera picture scaled up).
The README's speed tables list the same cases.
"""

import numpy as np

CASES = [
    ("scene 256x256", 256, 256, "scene"),
    ("photo 256x256", 256, 256, "photo"),
    ("scene 1920x1080", 1080, 1920, "scene"),
    ("photo 1920x1080", 1080, 1920, "photo"),
    ("scene 4096x4096", 4096, 4096, "scene"),
    ("photo 4096x4096", 4096, 4096, "photo"),
    ("scene 8192x8192", 8192, 8192, "scene"),
    ("photo 8192x8192", 8192, 8192, "photo"),
]

# Thresholds for the edge chain: ours act on the 0..255 scaled magnitude,
# OpenCV's Canny on its own (unscaled) gradient.
OURS_LOW, OURS_HIGH = 20.0, 60.0
CANNY_LOW, CANNY_HIGH = 50.0, 150.0


def scene(rows, cols):
    """Rectangles, rings and a gradient on a dark ground, with mild noise, as uint8."""
    rng = np.random.default_rng(1)
    img = np.zeros((rows, cols), np.float32)
    img += np.linspace(0, 60, cols, dtype=np.float32)[None, :]
    for _ in range(40):
        r, c = rng.integers(0, rows), rng.integers(0, cols)
        h, w = rng.integers(rows // 20, rows // 4), rng.integers(cols // 20, cols // 4)
        img[r:r + h, c:c + w] = rng.integers(80, 250)
    for _ in range(15):
        r, c, rad = rng.integers(0, rows), rng.integers(0, cols), rng.integers(20, min(rows, cols) // 6)
        # only the ring's bounding box: the same pixels as a whole-image distance map
        r0, r1, c0, c1 = max(r - rad, 0), min(r + rad + 1, rows), max(c - rad, 0), min(c + rad + 1, cols)
        yy, xx = np.mgrid[r0:r1, c0:c1]
        d = np.hypot(yy - r, xx - c)
        img[r0:r1, c0:c1][(d > rad * 0.8) & (d < rad)] = rng.integers(0, 255)
    img += rng.normal(0, 4, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def photo(rows, cols):
    """scikit-image's camera picture (512x512), scaled to the size, as uint8."""
    import cv2
    from skimage import data
    return cv2.resize(data.camera(), (cols, rows), interpolation=cv2.INTER_CUBIC)


def image(rows, cols, content):
    return scene(rows, cols) if content == "scene" else photo(rows, cols)
