"""Runs the Canny edge-detection chain of Halvane on one image, stage by stage.

    python examples/demo.py [IMAGE] [--low L] [--high H] [--times N] [--out DIR] [--no-show]

Reads IMAGE as gray (the scene beside this script by default), then blurs it,
takes the Sobel gradient, thins it along the gradient direction and tracks
the edges with hysteresis on the raw gradient magnitude: the stages of
`hv.canny` with its defaults, on the image padded once by mirroring, so each
stage has the image's size and the last one is `hv.canny`'s edge map, bit for
bit. Prints each stage's size and time. With a display it shows each stage in
a window (press a key to go on); with --out it writes each stage as an 8-bit
PNG. The gradient and the thinned gradient are shown scaled so that the
largest magnitude is 255. With no display and no --out it writes the stages
to ./demo-out instead.
"""

import argparse
import pathlib
import sys
import time

try:
    import numpy as np

    import _ombrix as om
    import halvane as hv
except ImportError as e:
    sys.exit(f"demo: the Halvane module is not importable ({e}); run scripts/demo.sh, which builds it")

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_IMAGE = HERE / "scene.png"
NO_DISPLAY_OUT = pathlib.Path("demo-out")


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Canny edge detection with Halvane, stage by stage.")
    parser.add_argument("image", nargs="?", default=str(DEFAULT_IMAGE),
                        help="image file to read as gray (default: the scene shipped with the demo)")
    parser.add_argument("--low", type=float, default=40.0,
                        help="weak-edge threshold on the raw gradient magnitude, where a step of height h "
                             "gives 4h (default 40)")
    parser.add_argument("--high", type=float, default=100.0,
                        help="strong-edge threshold on the raw gradient magnitude (default 100)")
    parser.add_argument("--times", type=int, default=1, help="Gaussian blur passes (default 1)")
    parser.add_argument("--out", type=pathlib.Path, help="write each stage as a PNG into this directory")
    parser.add_argument("--no-show", action="store_true", help="do not open windows")
    args = parser.parse_args(argv)
    if args.times < 1:
        parser.error("--times must be at least 1")
    if not 0 <= args.low <= args.high:
        parser.error("thresholds must satisfy 0 <= --low <= --high")
    return args


def run_chain(image_path, low, high, times):
    """Yields (stage name, image to show, seconds) for every stage, the input first."""
    start = time.perf_counter()
    image = hv.imread(image_path)
    yield "imread", image, time.perf_counter() - start

    start = time.perf_counter()
    padded = np.pad(image, 2 * times + 1, mode="reflect")  # once, as hv.canny does
    blurred = hv.gaussian_blur(padded, times, border="valid")  # one pixel wider on every side than the image
    yield "gaussian_blur", blurred[1:-1, 1:-1], time.perf_counter() - start

    start = time.perf_counter()
    gx, gy, magnitude = hv.sobel(blurred, border="valid")
    seconds = time.perf_counter() - start
    yield "sobel_operator", hv.sobel_operator(blurred, border="valid"), seconds  # the magnitude scaled to 255
    largest = np.nanmax(magnitude)
    scale = np.float32(255) / largest if largest > 0 else np.float32(0)

    start = time.perf_counter()
    thin = hv.non_max_suppression(magnitude, "gradient", gx=gx, gy=gy)
    yield "non_max_suppression", thin * scale, time.perf_counter() - start

    start = time.perf_counter()
    edges = hv.hysteresis(thin, low, high)
    seconds = time.perf_counter() - start
    assert np.array_equal(edges, hv.canny(image, low, high, times, dtype=np.float32))
    yield "hysteresis", edges, seconds


def write_stages(results, folder):
    """Writes each stage as an 8-bit PNG."""
    folder.mkdir(parents=True, exist_ok=True)
    for number, (name, image) in enumerate(results, 1):
        path = folder / f"{number}_{name}.png"
        hv.imwrite(path, image)
        print(f"wrote {path}")


def show_stages(results):
    """Shows each stage in its own window; False when there is no display."""
    for number, (name, image) in enumerate(results, 1):
        print(f"showing {number}. {name}: press a key in its window to go on", flush=True)
        try:
            om.imshow(hv.to_tensor(image), f"Halvane demo {number}: {name}")
        except RuntimeError as e:
            # No display, or one where no key can arrive to go on.
            if "no display" not in str(e) and "no key can arrive" not in str(e):
                raise
            print(f"demo: cannot show windows: {e}")
            return False
    return True


def main(argv=None):
    args = parse_args(argv)
    results = []
    try:
        for number, (name, image, seconds) in enumerate(run_chain(args.image, args.low, args.high, args.times), 1):
            rows, cols = image.shape
            # Flushed so that the module's own lines (it writes to the C++
            # stream) land in order with ours.
            print(f"{number}. {name:<20} {rows:>5} x {cols:<5} {seconds * 1000:9.2f} ms", flush=True)
            results.append((name, image))
    except (OSError, ValueError, MemoryError) as e:
        print(f"demo: stage {len(results) + 1} failed on {args.image}: {e}", file=sys.stderr)
        return 1

    try:
        if args.out is not None:
            write_stages(results, args.out)
        if not args.no_show and not show_stages(results) and args.out is None:
            print(f"demo: writing every stage to {NO_DISPLAY_OUT.resolve()} instead", flush=True)
            write_stages(results, NO_DISPLAY_OUT)
    except (OSError, ValueError) as e:
        print(f"demo: cannot write the stages: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
