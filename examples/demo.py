"""Runs the Canny edge-detection chain of Halvane on one image.

    python examples/demo.py [IMAGE] [--low L] [--high H] [--times N] [--out DIR] [--no-show]

Reads IMAGE as gray (the scene beside this script by default), then blurs it,
takes the Sobel gradient, thins it by non-maximum suppression and tracks the
edges with hysteresis. Prints each stage's size and time. With a display it
shows each stage in a window (press a key to go on); with --out it writes
each stage as an 8-bit PNG, its values truncated to 0..255 as imshow does.
With no display and no --out it writes the stages to ./demo-out instead.
"""

import argparse
import pathlib
import sys
import time

try:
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
    parser.add_argument("--low", type=float, default=20.0,
                        help="weak-edge threshold on the 0..255 gradient scale (default 20)")
    parser.add_argument("--high", type=float, default=60.0,
                        help="strong-edge threshold on the 0..255 gradient scale (default 60)")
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
    """Yields (stage name, tensor, seconds) for every stage, the input first."""
    stages = [
        ("imread", lambda _: om.imread(image_path)),
        ("gaussian_blur", lambda t: om.gaussian_blur(t, times)),
        ("sobel_operator", om.sobel_operator),
        ("non_max_suppression", om.non_max_suppression),
        ("hysterisis", lambda t: om.hysterisis(t, low, high)),
    ]
    t = None
    for name, stage in stages:
        start = time.perf_counter()
        t = stage(t)
        yield name, t, time.perf_counter() - start


def write_stages(results, folder):
    """Writes each stage as an 8-bit PNG; the library truncates the values as imshow does."""
    folder.mkdir(parents=True, exist_ok=True)
    for number, (name, t) in enumerate(results, 1):
        path = folder / f"{number}_{name}.png"
        hv.imwrite(path, hv.to_numpy(t))
        print(f"wrote {path}")


def show_stages(results):
    """Shows each stage in its own window; False when there is no display."""
    for number, (name, t) in enumerate(results, 1):
        print(f"showing {number}. {name}: press a key in its window to go on", flush=True)
        try:
            om.imshow(t, f"Halvane demo {number}: {name}")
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
        for number, (name, t, seconds) in enumerate(run_chain(args.image, args.low, args.high, args.times), 1):
            rows, cols = t.dims
            # Flushed so that the module's own lines (it writes to the C++
            # stream) land in order with ours.
            print(f"{number}. {name:<20} {rows:>5} x {cols:<5} {seconds * 1000:9.2f} ms", flush=True)
            results.append((name, t))
    except (RuntimeError, MemoryError) as e:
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
