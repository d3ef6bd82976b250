"""The benchmark cases: image sizes and contents, in one table.

Each case is (name, rows, cols, content); content is "scene" (generated
shapes, deterministic) or "photo" (scikit-image's camera picture scaled up).
"""

CASES = [
    ("scene 1920x1080", 1080, 1920, "scene"),
    ("photo 1920x1080", 1080, 1920, "photo"),
    ("scene 4096x4096", 4096, 4096, "scene"),
    ("photo 4096x4096", 4096, 4096, "photo"),
]

# Thresholds for the edge chain: ours act on the 0..255 scaled magnitude,
# OpenCV's Canny on its own (unscaled) gradient.
OURS_LOW, OURS_HIGH = 20.0, 60.0
CANNY_LOW, CANNY_HIGH = 50.0, 150.0
