"""How clean the edges are: ours against OpenCV's and scikit-image's Canny.

On eight of scikit-image's sample photographs, in gray, each detector's
thresholds are tuned (high = 2.5 * low, found by bisection) so that it marks
the number of edge pixels that cv2.Canny marks at its anchor thresholds, to
within 2%. Then it counts what a viewer sees as hair: solid 2x2 blocks of
edge pixels and loose ends (edge pixels with exactly one of their eight
neighbours on an edge). A second table adds a 4x4 bright spot to each
photograph dimmed to half and reports how much the edge count changes.
Writes both tables (Markdown, to standard output) and a few small pictures
to docs/quality/. Never run by the tests. Run with the bench venv:

    .venv-bench/bin/python bench/quality.py [--out docs/quality]
"""

import argparse
import os

import cv2
import numpy as np
from skimage import color, data, feature

import halvane as hv

PHOTOS = ["astronaut", "camera", "coins", "chelsea", "coffee", "rocket", "brick", "page"]
RATIO = 0.4                  # low = RATIO * high, for every detector
ANCHOR = (40.0, 100.0)       # cv2.Canny's thresholds that set each photo's edge count
SIGMA = 1.4                  # the smoothing of our 5x5 kernel, for the other two
MARGIN = 8                   # pixels left out on each side: borders are handled differently
OURS_SHRINK = 3              # our output starts 3 pixels in (blur 2, Sobel 1)


def gray(name):
    image = getattr(data, name)()
    if image.ndim == 3:
        image = (color.rgb2gray(image) * 255).round().astype(np.uint8)
    return image


def crop(edges, shrink=0):
    m = MARGIN - shrink
    return edges[m:-m, m:-m] > 0


# Each detector: (image uint8, high threshold) -> edge mask over the same pixels.
DETECTORS = {
    "ours clean": lambda img, high: crop(hv.canny(img, RATIO * high, high, suppression="gradient",
                                                  scale="absolute", border="valid"), OURS_SHRINK),
    "ours default": lambda img, high: crop(hv.canny(img, RATIO * high, high, suppression="lines", scale="relative",
                                                    border="valid"), OURS_SHRINK),
    "OpenCV": lambda img, high: crop(cv2.Canny(cv2.GaussianBlur(img, (5, 5), SIGMA), RATIO * high, high,
                                               L2gradient=True)),
    "scikit-image": lambda img, high: crop(feature.canny(img.astype(np.float64), SIGMA, RATIO * high, high)),
}
TOP = {"ours clean": 4000.0, "ours default": 255.0, "OpenCV": 4000.0, "scikit-image": 4000.0}


def anchor_count(img):
    low, high = ANCHOR
    return int(crop(cv2.Canny(cv2.GaussianBlur(img, (5, 5), SIGMA), low, high, L2gradient=True)).sum())


def tune(detector, img, target):
    """The high threshold whose edge count is nearest the target (counts fall as it rises)."""
    lo, hi = 0.0, TOP[detector]
    best = None
    for _ in range(40):
        mid = (lo + hi) / 2
        count = int(DETECTORS[detector](img, mid).sum())
        if best is None or abs(count - target) < abs(best[1] - target):
            best = (mid, count)
        if count > target:
            lo = mid
        else:
            hi = mid
    return best[0]


def blocks(edges):
    return int((edges[:-1, :-1] & edges[1:, :-1] & edges[:-1, 1:] & edges[1:, 1:]).sum())


def loose_ends(edges):
    p = np.pad(edges, 1).astype(np.int32)
    rows, cols = edges.shape
    around = sum(p[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols]
                 for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0))
    return int((edges & (around == 1)).sum())


def with_spot(img):
    spotted = img.copy()
    r, c = img.shape[0] // 3, img.shape[1] // 3
    spotted[r:r + 4, c:c + 4] = 255
    return spotted


def picture(path, edges, size=256):
    """The top-left quarter-ish of the edges at 1:1, white on black, as a small PNG."""
    r0, c0 = 40, 120
    cv2.imwrite(path, (edges[r0:r0 + size, c0:c0 + size] * 255).astype(np.uint8),
                [cv2.IMWRITE_PNG_COMPRESSION, 9])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="docs/quality", help="folder for the pictures")
    args = parser.parse_args()
    cv2.setNumThreads(1)
    os.makedirs(args.out, exist_ok=True)

    names = list(DETECTORS)
    print(f"OpenCV {cv2.__version__}; thresholds tuned to cv2.Canny's count at {ANCHOR} (L2 gradient)\n")
    print("| photo | detector | edge pixels | high | 2x2 blocks | loose ends | blocks / OpenCV | ends / OpenCV |")
    print("|---|---|---|---|---|---|---|---|")
    worst = {name: [0.0, 0.0] for name in names}
    for photo in PHOTOS:
        img = gray(photo)
        target = anchor_count(img)
        rows = {}
        for name in names:
            high = tune(name, img, target)
            edges = DETECTORS[name](img, high)
            rows[name] = (int(edges.sum()), high, blocks(edges), loose_ends(edges))
            if photo == "astronaut":
                picture(os.path.join(args.out, f"{name.replace(' ', '_').lower()}.png"), edges)
        _, _, cv_blocks, cv_ends = rows["OpenCV"]
        for name in names:
            count, high, b, e = rows[name]
            rb, re_ = b / max(cv_blocks, 1), e / max(cv_ends, 1)
            worst[name] = [max(worst[name][0], rb), max(worst[name][1], re_)]
            print(f"| {photo} | {name} | {count} ({count / target - 1:+.1%}) | {high:.1f} | {b} | {e} | "
                  f"{rb:.2f} | {re_:.2f} |", flush=True)
    print("\nWorst ratio over the photographs (blocks, loose ends):",
          ", ".join(f"{name} {b:.2f} / {e:.2f}" for name, (b, e) in worst.items()))

    print("\nA 4x4 spot of 255 added to each photograph dimmed to half (thresholds tuned on the dimmed one):\n")
    print("| photo | edge pixels | " + " | ".join(f"{name} change" for name in names) + " |")
    print("|---|---|" + "---|" * len(names))
    for photo in PHOTOS:
        dimmed = gray(photo) // 2
        target = anchor_count(dimmed)
        changes = []
        for name in names:
            high = tune(name, dimmed, target)
            before = int(DETECTORS[name](dimmed, high).sum())
            after = int(DETECTORS[name](with_spot(dimmed), high).sum())
            changes.append(f"{after / before - 1:+.2%}")
        print(f"| {photo} | {target} | " + " | ".join(changes) + " |", flush=True)


if __name__ == "__main__":
    main()
