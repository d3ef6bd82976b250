"""The `halvane` command.

    halvane edges photo.jpg -o out/                  # out/photo.png: the edge map
    halvane edges shots/ more/*.png -o out/ -j 2     # folders recursively; all cores by default
    halvane edges shots/ -o out/ --stages            # every stage as its own 8-bit image too
    halvane info                                     # version, SIMD path, OpenCV version, cores

Exit status: 0 when every file was done or skipped, 1 when any failed (or a
Dask cluster was lost), 2 for a usage error or a batch refused before it
started, 130 when interrupted, 141 when standard output is a closed pipe.

The work is the library's (halvane.batch plans and runs it); this module
reads the arguments and tells the user.
"""

import argparse
import logging
import os
import re
import signal
import sys

import halvane as hv
from halvane import batch
from halvane._inputs import usable_cores
from halvane.options import BORDERS, SCALES, SUPPRESSIONS, CannyOptions
from halvane.batch.progress import mode_for, printable, write

EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED, EXIT_CLOSED_PIPE = 1, 2, 130, 141


def main(argv=None):
    args = _parser().parse_args(argv)
    previous = signal.signal(signal.SIGTERM, signal.default_int_handler)  # a killed batch cleans up like Ctrl-C
    try:
        return args.run(args)
    except KeyboardInterrupt:
        _say("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader is gone, as for a tool that SIGPIPE ends; nothing must be
        # flushed to the pipe again at exit.
        _silence_stdout()
        return EXIT_CLOSED_PIPE
    finally:
        signal.signal(signal.SIGTERM, previous)


def _parser():
    parser = argparse.ArgumentParser(prog="halvane", description="Canny edge maps of images, exactly and fast.")
    parser.add_argument("--version", action="version", version=f"halvane {hv.__version__}")
    commands = parser.add_subparsers(metavar="COMMAND", required=True)

    edges = commands.add_parser(
        "edges", help="write the edge map of every image given",
        description="Writes the edge map of every image given, and of every image in the folders given "
                    "(searched recursively), under the output folder, keeping their paths relative to the "
                    "folder given. A file that cannot be read or written is reported and the rest go on.")
    edges.add_argument("inputs", nargs="+", metavar="INPUT", help="image files and folders")
    edges.add_argument("-o", "--out", required=True, metavar="FOLDER", help="where the edge maps go")
    edges.add_argument("-j", "--jobs", type=_at_least_one, default=usable_cores(), metavar="N",
                       help=f"images worked on at once (default: all cores, here {usable_cores()})")
    record = CannyOptions()
    edges.add_argument("--low", type=float, default=record.low,
                       help=f"weak-edge threshold, on the --scale (default {record.low:g})")
    edges.add_argument("--high", type=float, default=record.high,
                       help=f"strong-edge threshold, on the --scale (default {record.high:g})")
    edges.add_argument("--times", type=_at_least_one, default=record.times,
                       help=f"Gaussian blur passes (default {record.times})")
    edges.add_argument("--suppression", choices=SUPPRESSIONS, default=record.suppression,
                       help="gradient: keep a pixel where it peaks across the edge, one pixel wide; lines: "
                            f"where it peaks along any of four lines (default {record.suppression})")
    edges.add_argument("--scale", choices=SCALES, default=record.scale,
                       help="what the thresholds mean. absolute: the raw Sobel magnitude, where a step of "
                            "height h gives 4h (as OpenCV's Canny with the L2 gradient); relative: 0..255, "
                            "255 being the image's largest magnitude; quantile: fractions 0..1 of the "
                            f"image's magnitudes, e.g. --low 0.8 --high 0.9 (default {record.scale})")
    edges.add_argument("--border", choices=BORDERS, default=record.border,
                       help="what lies beyond the image: reflect (mirrored), replicate or edge (edge pixels "
                            "repeated), constant (zeros); valid: no border, the edge map is 2*times+1 pixels "
                            f"smaller on every side (default {record.border})")
    edges.add_argument("--stages", action="store_true",
                       help="also write every stage as NAME.STAGE.FORMAT beside the edge map")
    edges.add_argument("--format", type=str.lower, choices=batch.FORMATS, default="png",
                       help="output format (default png)")
    edges.add_argument("--skip-existing", action="store_true",
                       help="leave out images whose outputs all exist already (to resume a stopped batch)")
    edges.add_argument("--keep-extension", action="store_true",
                       help="name the outputs after the whole input name, photo.jpg.png, so that photo.jpg and "
                            "photo.png in one folder have outputs of their own")
    edges.add_argument("-q", "--quiet", action="store_true", help="report failures only")
    edges.add_argument("--dask", metavar="SCHEDULER_ADDRESS",
                       help="run the files as tasks on this Dask cluster (tcp://host:8786) instead of -j "
                            "local workers; the workers must see the same paths (needs halvane[dask])")
    edges.set_defaults(run=_edges, parser=edges)

    info = commands.add_parser("info", help="show the version, SIMD path, OpenCV version and cores")
    info.set_defaults(run=_info)
    return parser


def _at_least_one(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


# --- edges ------------------------------------------------------------------------------------

def _edges(args):
    try:
        canny = CannyOptions(args.low, args.high, args.times, args.suppression, args.scale, args.border)
    except (TypeError, ValueError) as e:
        args.parser.error(re.sub(r"\b(low|high)\b", r"--\1", str(e)).replace("scale='absolute'", "--scale absolute"))
    files = _dask_files(args) if args.dask else None
    if isinstance(files, int):
        return files
    try:
        plan = batch.plan(args.inputs, args.out, args.format, args.stages, args.keep_extension)
    except batch.PlanError as e:
        for problem in e.problems:
            _say(problem)
        if e.clashes:
            _say("--keep-extension names the outputs after the whole input name (a.jpg.png, a.png.png) "
                 "and tells them apart")
        return EXIT_USAGE
    if files is None:
        backend = batch.Threads(args.jobs)
    else:
        try:
            backend = files.Tasks(files.connect(args.dask), owned=True)
        except OSError as e:
            _say(batch.describe(e))
            return EXIT_FAILED

    batch.keep_freed_memory()
    # One image at a time gets every core; several share them.
    threads = None if args.jobs == 1 and not args.dask else 1
    options = batch.Options(canny, args.stages, args.skip_existing, threads)
    try:
        summary = batch.run(plan, options, backend, batch.Progress(sys.stderr, mode_for(sys.stderr, args.quiet)))
    except OSError as e:  # the output folder cannot be made
        _say(batch.describe(e))
        return EXIT_FAILED
    if summary.interrupted:
        return EXIT_INTERRUPTED
    return 0 if summary.ok else EXIT_FAILED


def _dask_files(args):
    """halvane.dask.files once --dask is checked, or the exit status."""
    try:
        from halvane.dask import files
    except ImportError:
        _say("--dask needs Dask: pip install 'halvane[dask]'")
        return EXIT_FAILED
    try:
        args.dask = files.scheduler_address(args.dask)
    except ValueError as e:
        args.parser.error(str(e))
    # What goes wrong is told here, in a line; distributed's log of it (the
    # tracebacks of a lost connection) would bury that line.
    for handler in logging.getLogger("distributed").handlers:
        handler.setLevel(logging.CRITICAL + 1)
    return files


def _say(text):
    write(sys.stderr, f"halvane: {printable(text)}\n")


def _silence_stdout():
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, AttributeError, ValueError):
        pass


# --- info -------------------------------------------------------------------------------------

def _info(args):
    usable, total = usable_cores(), os.cpu_count() or 1
    cores = str(total) if usable == total else f"{usable} usable of {total}"
    rows = [("halvane", hv.__version__), ("SIMD path", hv.simd()), ("OpenCV", hv.opencv_version()),
            ("cores", cores)]
    text = "".join(f"{name + ':':<11}{value}\n" for name, value in rows)
    if sys.stdout is None:
        _say("standard output is closed")
        return EXIT_FAILED
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except (OSError, ValueError) as e:
        _silence_stdout()
        _say(f"cannot write to standard output: {batch.describe(e)}")
        return EXIT_FAILED
    return 0
