"""Running a planned batch: its jobs on local threads or on a Dask cluster, counted and shown.

    plan = batch.plan(["shots/"], "out/")
    summary = batch.run(plan, batch.Options(), batch.Threads(2), batch.Progress(sys.stderr, "lines"))

`run` is what `halvane edges` and `halvane.dask.edges_files` both do: it
makes the output folder, removes the temporary files a killed run left
there, works through the jobs at most a window at a time (so memory stays
flat however many files there are) and returns a `Summary`. Where the jobs
run is a backend: `Threads` here, `halvane.dask.files.Tasks` on a cluster.
"""

import ctypes
import os
import signal
import threading
import time
from collections import Counter
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from dataclasses import dataclass, field

from halvane import _core, files
from halvane.batch.job import describe, process

# How often a waiting batch looks for Ctrl-C and asks its backend whether it can still finish.
POLL_SECONDS = 0.1

# A temporary file younger than this may belong to a run still writing it.
STALE_SECONDS = 60.0


class Aborted(Exception):
    """The batch cannot go on (its cluster is gone, say); the message says why, in one line."""


@dataclass
class Summary:
    """What became of a batch's files.

    `summary["done"]` and the attributes count files by status; `failures`
    holds the Result of every file that failed (path, `error` and the
    path-free `reason`), folders that could not be searched included.
    """
    total: int = 0
    done: int = 0
    failed: int = 0
    skipped: int = 0
    stopped: int = 0  # abandoned on request or when the batch was aborted; nothing half written
    pixels: int = 0
    failures: list = field(default_factory=list)
    interrupted: bool = False
    aborted: str = ""  # why the batch ended early, if it did
    start: float = field(default_factory=time.monotonic)
    end: float = None
    planning_failures: int = 0

    def add(self, result, planning=False):
        setattr(self, result.status, getattr(self, result.status) + 1)
        if result.status == "done":
            self.pixels += result.pixels
        elif result.status == "failed":
            self.failures.append(result)
            self.planning_failures += planning

    def __getitem__(self, status):
        return getattr(self, status) if status in ("done", "failed", "skipped", "stopped") else 0

    @property
    def seen(self):
        return self.done + self.failed + self.skipped + self.stopped

    @property
    def worked(self):
        """Jobs that were worked on (done or failed), for the rate."""
        return self.done + self.failed - self.planning_failures

    @property
    def not_done(self):
        return max(0, self.total - self.done - self.failed - self.skipped)

    @property
    def seconds(self):
        return (self.end if self.end is not None else time.monotonic()) - self.start

    @property
    def ok(self):
        """Every file done or skipped."""
        return not (self.failed or self.interrupted or self.aborted or self.stopped)

    def reasons(self):
        """How many files failed for each reason."""
        return Counter(result.reason or result.error for result in self.failures)


def run(plan, options, backend, progress=None, report=None):
    """Works through plan's jobs on backend; returns a Summary.

    `progress` (a batch.Progress) shows the batch; `report(result)` is
    called for every file, planning failures included. Raises OSError when
    the output folder cannot be made. Ctrl-C drops the queued jobs, lets the
    running ones end before their next write and returns with
    `summary.interrupted` set; a backend that cannot go on returns with
    `summary.aborted` saying why.
    """
    summary = Summary(total=plan.count + len(plan.problems))
    if progress is not None:
        progress.start(summary)

    def add(result, planning=False):
        summary.add(result, planning)
        if progress is not None:
            progress.add(result)
        if report is not None:
            report(result)

    interrupts = _Interrupts()
    try:
        with interrupts, backend:
            _make_output_folder(plan.out_dir)
            for problem in plan.problems:
                add(problem, planning=True)
            removed = remove_stale_temporaries(plan)
            if removed and progress is not None:
                progress.note(f"removed {removed} temporary file{'s' if removed > 1 else ''} that an earlier "
                              f"run left in {plan.out_dir}")
            summary.interrupted = drive(plan.jobs(), options, backend, add, interrupts.noted)
    except Aborted as e:
        summary.aborted = str(e)
        if progress is not None:
            progress.say(str(e))
    except KeyboardInterrupt:  # off the main thread, or a worker's computation stopped by Ctrl-C
        summary.interrupted = True
    summary.interrupted = summary.interrupted or interrupts.noted()  # before the jobs started, or as the last ended
    summary.end = time.monotonic()
    if progress is not None:
        progress.finish()
    return summary


def drive(jobs, options, backend, report, interrupted=lambda: False):
    """Runs jobs on backend, at most backend.window at once, calling report(result) for each.

    Returns True when interrupted (Ctrl-C, or `interrupted()` true between
    waits): the queued jobs are dropped, the finished ones reported. Raises
    Aborted when the backend cannot go on, after reporting what finished;
    the rest count as stopped.
    """
    pending = {}
    try:
        for job in jobs:
            while len(pending) >= backend.window:
                _collect(pending, backend, report, interrupted)
            if interrupted():
                raise KeyboardInterrupt
            pending[backend.submit(job, options)] = job
        while pending:
            _collect(pending, backend, report, interrupted)
        return False
    except (KeyboardInterrupt, Aborted) as e:
        backend.abandon(pending)
        for future, job in pending.items():
            if future.done() and not future.cancelled():
                report(backend.outcome(future, job))
        if isinstance(e, KeyboardInterrupt):
            return True
        raise


def _collect(pending, backend, report, interrupted):
    """Waits a while for a job; reports and removes every finished one. Raises
    KeyboardInterrupt here, where nothing is half done, once `interrupted()`."""
    finished, _ = wait(pending, timeout=POLL_SECONDS, return_when=FIRST_COMPLETED)
    for future in finished:
        report(backend.outcome(future, pending.pop(future)))
    backend.check()
    if interrupted():
        raise KeyboardInterrupt


class _Interrupts:
    """Ctrl-C during a batch on the main thread, noted instead of raised.

    Python raises KeyboardInterrupt wherever the main thread is, and raised
    inside threading or concurrent.futures it can leave a lock held, so
    that the batch waits forever for a worker blocked on it. While the batch
    runs, a signal whose handler is Python's default one (SIGINT, and
    SIGTERM where the command made it so) sets a flag that the batch looks
    at between its waits, and stops the computations on the workers as
    Ctrl-C stops them. Off the main thread nothing changes.
    """

    def __init__(self):
        self._noted = False
        self._previous = {}

    def noted(self):
        return self._noted

    def _note(self, signum, frame):
        self._noted = True  # no lock taken: the main thread may hold any
        _core.interrupt_other_threads()

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGINT, signal.SIGTERM):
                if signal.getsignal(signum) is signal.default_int_handler:
                    self._previous[signum] = signal.signal(signum, self._note)
        return self

    def __exit__(self, *exc):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous.clear()


class Threads:
    """Jobs on `workers` local threads.

    Threads, not processes: every call that takes time (imread, canny,
    imwrite) releases the interpreter lock, and threads need no copies.
    """

    def __init__(self, workers):
        self.window = 2 * workers
        self._workers = workers
        self._stop = threading.Event()
        self._pool = None

    def __enter__(self):
        self._pool = ThreadPoolExecutor(self._workers, thread_name_prefix="halvane")
        return self

    def __exit__(self, *exc):
        self._pool.shutdown(wait=True, cancel_futures=True)

    def submit(self, job, options):
        return self._pool.submit(process, job, options, self._stop.is_set)

    def outcome(self, future, job):
        return future.result()

    def check(self):
        pass

    def abandon(self, pending):
        """Drops the queued jobs; running ones end before their next write."""
        self._stop.set()
        for future in pending:
            future.cancel()
        wait(pending)


def _make_output_folder(folder):
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise OSError(e.errno, f"cannot make the output folder {folder}: {describe(e)}") from None


# --- what a killed run leaves -------------------------------------------------------------------

def is_temporary(name):
    """Whether `name` is one of hv.imwrite's temporary files."""
    return files.is_temporary(name)


def remove_stale_temporaries(plan, older_than=STALE_SECONDS):
    """Removes the temporary files of hv.imwrite under the output folder that no one
    has written to for `older_than` seconds: a killed run's leftovers. Returns how many.

    Folders of inputs inside the output folder and links to folders are not
    searched. A younger temporary file may be another run's, still writing.
    """
    inputs = {os.path.realpath(root) for root in plan.roots if os.path.isdir(root)}
    pending = [plan.out_dir]
    removed = 0
    deadline = time.time() - older_than
    while pending:
        folder = pending.pop()
        try:
            with os.scandir(folder) as it:
                entries = list(it)
        except OSError:
            continue
        for entry in entries:
            try:
                if entry.is_dir(follow_symlinks=False):
                    if os.path.realpath(entry.path) not in inputs:
                        pending.append(entry.path)
                elif is_temporary(entry.name) and entry.is_file(follow_symlinks=False) \
                        and entry.stat(follow_symlinks=False).st_mtime < deadline:
                    os.unlink(entry.path)
                    removed += 1
            except OSError:  # gone meanwhile, or not ours to remove
                continue
    return removed


# --- the allocator ------------------------------------------------------------------------------

def keep_freed_memory():
    """Tells glibc to keep freed image buffers for the next image, within bounds.

    By default glibc maps large arrays afresh and the kernel zeroes them page
    by page, and again for the next image: on two workers, a tenth of a
    batch of 1920x1080 images. Buffers under MMAP_THRESHOLD (a 1920x1080
    float32 image is 8 MiB) stay in the heap for the next image; larger ones
    are mapped and returned at once, and a heap keeps at most TRIM_THRESHOLD
    free at its top. Never returning anything (as the command once did) let
    a batch of mixed sizes up to 4000x4000 grow to 575 MiB of RSS on two
    workers and keep it; these bounds held it at 361 MiB, and glibc's own
    defaults peaked at 595. A program may choose its allocator's habits;
    the library never does.
    """
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc
        return
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, MMAP_THRESHOLD)
    mallopt(m_trim_threshold, TRIM_THRESHOLD)


MMAP_THRESHOLD = 16 * 2**20
TRIM_THRESHOLD = 64 * 2**20
