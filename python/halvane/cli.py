"""The `halvane` command.

    halvane edges photo.jpg -o out/                  # out/photo.png: the edge map
    halvane edges shots/ more/*.png -o out/ -j 2     # folders recursively; all cores by default
    halvane edges shots/ -o out/ --stages            # every stage as its own 8-bit image too
    halvane info                                     # version, SIMD path, OpenCV version, cores

Exit status: 0 when every file was done or skipped, 1 when any failed, 2 for
a usage error or a batch refused before it started, 130 when interrupted.
"""

import argparse
import ctypes
import os
import re
import signal
import sys
import threading
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import halvane as hv
from halvane import batch
from halvane.options import BORDERS, SCALES, SUPPRESSIONS, CannyOptions
from halvane.progress import Progress

EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


def main(argv=None):
    args = _parser().parse_args(argv)
    previous = signal.signal(signal.SIGTERM, _interrupt)  # a killed batch cleans up like Ctrl-C
    try:
        return args.run(args)
    except KeyboardInterrupt:
        print("halvane: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        signal.signal(signal.SIGTERM, previous)


def _interrupt(signum, frame):
    raise KeyboardInterrupt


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
    edges.add_argument("-j", "--jobs", type=_at_least_one, default=_usable_cores(), metavar="N",
                       help=f"images worked on at once (default: all cores, here {_usable_cores()})")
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


def _usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# --- edges ------------------------------------------------------------------------------------

def _edges(args):
    try:
        canny = CannyOptions(args.low, args.high, args.times, args.suppression, args.scale, args.border)
    except (TypeError, ValueError) as e:
        args.parser.error(re.sub(r"\b(low|high)\b", r"--\1", str(e)).replace("scale='absolute'", "--scale absolute"))
    try:
        plan = batch.plan(args.inputs, args.out, args.format, args.stages)
    except batch.PlanError as e:
        print(f"halvane: {e}", file=sys.stderr)
        return EXIT_USAGE
    cluster = None
    if args.dask:
        cluster = _dask_client(args.dask)
        if cluster is None:
            return EXIT_FAILED
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as e:
        print(f"halvane: cannot make the output folder {args.out}: {batch.describe(e)}", file=sys.stderr)
        if cluster is not None:
            cluster.close()
        return EXIT_FAILED

    _keep_freed_memory()
    mode = "quiet" if args.quiet else "bar" if sys.stderr.isatty() else "lines"
    progress = Progress(plan.count, sys.stderr, mode)
    for problem in plan.problems:
        progress.fail(problem)
    options = batch.Options(canny, args.stages, args.skip_existing)
    if cluster is None:
        interrupted = run_jobs(plan.jobs(), options, args.jobs, progress.add)
    else:
        from halvane.dask.files import run_jobs as run_on_cluster
        with cluster:
            interrupted = run_on_cluster(plan.jobs(), options, cluster, progress.add)
    progress.finish(interrupted)
    if interrupted:
        return EXIT_INTERRUPTED
    return EXIT_FAILED if progress.counts["failed"] else 0


def _keep_freed_memory():
    """Tells glibc to keep freed blocks for reuse instead of returning them to the kernel.

    By default every image-sized array is a fresh mapping that the kernel
    zeroes page by page, and again for the next image: a tenth of a batch's
    time on two workers. Kept blocks are reused for the next image, so the
    process holds at most what its workers needed at their peak. The command
    is the program here, so it may choose its allocator's habits; the
    library never does.
    """
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc
        return
    m_trim_threshold, m_mmap_max = -1, -4
    mallopt(m_mmap_max, 0)
    mallopt(m_trim_threshold, 2**31 - 1)


def run_jobs(jobs, options, workers, report):
    """Runs batch.process over jobs on `workers` threads, calling report(result) for each.

    Threads, not processes: every call that takes time (imread, canny,
    imwrite) releases the interpreter lock, and threads need no copies. At
    most 2 * workers jobs are queued, so memory stays flat however many
    files there are. On Ctrl-C, queued jobs are dropped and running ones end
    before their next write; returns True then.
    """
    stop = threading.Event()
    pool = ThreadPoolExecutor(workers, thread_name_prefix="halvane")
    pending = set()
    try:
        for job in jobs:
            if len(pending) >= 2 * workers:
                _collect(pending, report)
            pending.add(pool.submit(batch.process, job, options, stop.is_set))
        while pending:
            _collect(pending, report)
        return False
    except KeyboardInterrupt:
        stop.set()
        for future in pending:
            future.cancel()
        wait(pending)
        for future in pending:
            if not future.cancelled():
                report(future.result())
        return True
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _dask_client(address):
    """A client of the Dask scheduler at `address`, or None (and why, on standard error)."""
    try:
        from distributed import Client
    except ImportError:
        print("halvane: --dask needs Dask: pip install 'halvane[dask]'", file=sys.stderr)
        return None
    try:
        return Client(address, set_as_default=False, timeout=30)
    except (OSError, ValueError) as e:
        print(f"halvane: cannot reach the Dask scheduler at {address}: {batch.describe(e)}", file=sys.stderr)
        return None


def _collect(pending, report):
    """Waits for at least one job; reports and removes every finished one."""
    finished, _ = wait(pending, return_when=FIRST_COMPLETED)
    for future in finished:
        pending.discard(future)
        report(future.result())


# --- info -------------------------------------------------------------------------------------

def _info(args):
    usable, total = _usable_cores(), os.cpu_count() or 1
    cores = str(total) if usable == total else f"{usable} usable of {total}"
    rows = [("halvane", hv.__version__), ("SIMD path", hv.simd()), ("OpenCV", hv.opencv_version()),
            ("cores", cores)]
    for name, value in rows:
        print(f"{name + ':':<11}{value}")
    return 0
