"""Edge maps for many files: which files, where each result goes, and one file's work.

    plan = batch.plan(["shots/", "more/a.png"], "out/", fmt="png", stages=False)
    for job in plan.jobs():
        result = batch.process(job, batch.Options(CannyOptions(low=40, high=100)))

A folder given as input is searched recursively for images (by extension,
any case); its files keep their paths relative to it under the output
folder. A file given as input lands under its own name. `plan` refuses,
before any work starts, a batch in which two inputs would write one output,
an output would replace an input or the output folder is an input folder.

`process` is a plain function of picklable records, so any pool or cluster
can map it over `plan.jobs()`; it never raises for a bad file, it returns a
`Result` that says what happened.
"""

import array
import functools
import hashlib
import os
import time
from dataclasses import dataclass, field

import numpy as np

import halvane as hv
from halvane._inputs import as_array, padded_image
from halvane.options import CannyOptions, quantile_threshold

# Extensions found when searching a folder, and the formats we can write.
IMAGE_SUFFIXES = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".pgm", ".ppm", ".webp"})
FORMATS = tuple(extension[1:] for extension in hv.files.WRITABLE_EXTENSIONS)

# Stage images written beside the edge map with --stages, in the order they
# are computed; the edge map itself is the hysteresis stage. double_threshold
# is not on canny's path, but it shows which pixels each threshold marks.
STAGES = ("gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold")


class PlanError(ValueError):
    """The batch cannot start: a missing input, a clash of outputs, an output that is an input.

    `problems` lists every reason, one line each (str() joins them); `clashes`
    is true when two inputs of different names would write one output, which
    keeping the inputs' extensions in the outputs' names would avoid.
    """

    def __init__(self, problems, clashes=False):
        self.problems = [problems] if isinstance(problems, str) else list(problems)
        self.clashes = clashes
        super().__init__("\n".join(self.problems))


@dataclass(frozen=True)
class Options:
    canny: CannyOptions = CannyOptions()  # every option of the edge chain
    stages: bool = False
    skip_existing: bool = False
    # Threads of one image's chain: 1 where files already run side by side
    # (-j N, Dask), None for hv.canny's choice.
    threads: int | None = 1


@dataclass(frozen=True)
class Job:
    source: str
    output: str
    stage_outputs: tuple = ()  # (stage name, path) pairs, written before the edge map

    def outputs(self):
        return [path for _, path in self.stage_outputs] + [self.output]


@dataclass(frozen=True)
class Result:
    source: str
    status: str  # "done", "failed", "skipped" or "stopped" (abandoned on request, nothing half written)
    output: str = ""
    error: str = ""
    pixels: int = 0
    seconds: float = 0.0
    reason: str = ""  # why it failed, without the paths: what failures have in common


# --- one file ---------------------------------------------------------------------------------

def process(job, options, stop=None):
    """Reads job.source, finds its edges and writes job.output (and the stages).

    `stop`, if given, is a callable asked between steps; once it returns true
    the job ends before its next write. Every file is written whole or not at
    all (hv.imwrite writes a temporary file and renames it), and the edge map
    last, so a job that ended early has no edge map and is redone by
    --skip-existing.
    """
    start = time.perf_counter()

    def result(status, error="", pixels=0, reason=""):
        return Result(job.source, status, job.output, error, pixels, time.perf_counter() - start, reason)

    if options.skip_existing and all(os.path.isfile(path) for path in job.outputs()):
        return result("skipped")
    stopped = stop if stop is not None else (lambda: False)
    pixels = 0
    try:
        if stopped():
            return result("stopped")
        image = hv.imread(job.source)
        pixels = image.size
        _make_folder(os.path.dirname(job.output))
        c = options.canny
        # An edge map holds two values: as bool it is written as a 1-bit PNG,
        # which reads back as the same 0 and 255 and is several times quicker.
        dtype = np.bool_ if os.path.splitext(job.output)[1].lower() == ".png" else c.dtype
        if options.stages:
            edges = _write_stages(image, job, c, stopped, dtype)
        else:
            edges = hv.canny(image, c.low, c.high, c.times, suppression=c.suppression, scale=c.scale,
                             border=c.border, dtype=dtype, threads=options.threads)
        if edges is None or stopped():
            return result("stopped", pixels=pixels)
        _write(job.output, edges)
    except Exception as e:  # one bad file must not end a batch of a million
        return result("failed", describe(e), pixels, _reason(e, job.source))
    return result("done", pixels=pixels)


def _write_stages(image, job, c, stopped, dtype):
    """Writes every stage's image; returns the edge map in `dtype`, or None when asked to stop.

    The stages are those of hv.canny with the options `c`: on the image
    padded once, so the edge map is hv.canny's, bit for bit. The blur is cut
    to the image's size; the Sobel image is scaled to 0..255 whatever the
    scale, and the suppression and its classes are on the thresholds' scale.
    """
    blurred = hv.gaussian_blur(padded_image(as_array(image), c.shrink, c.border), c.times, border="valid")
    gx, gy, magnitude = hv.sobel(blurred, border="valid")
    gradient = hv.sobel_operator(blurred, border="valid")
    if c.suppression == "gradient":
        thin = hv.non_max_suppression(gradient if c.scale == "relative" else magnitude, "gradient", gx=gx, gy=gy)
    else:
        thin = hv.non_max_suppression(gradient if c.scale == "relative" else magnitude)
    low, high = c.low, c.high
    if c.scale == "quantile":
        low, high = (quantile_threshold(hv.quantile(magnitude, q)) for q in (c.low, c.high))
    inside = slice(None) if c.border == "valid" else slice(1, -1)
    computed = {
        "gaussian_blur": blurred[inside, inside],
        "sobel_operator": gradient,
        "non_max_suppression": thin,
        "double_threshold": hv.double_threshold(thin, low, high),
    }
    for stage, path in job.stage_outputs:
        if stopped():
            return None
        _write(path, computed[stage])
    edges = hv.hysteresis(thin, low, high)
    return edges > 0 if dtype == np.bool_ else edges.astype(dtype)


def _make_folder(folder):
    try:
        os.makedirs(folder or ".", exist_ok=True)
    except FileExistsError as e:
        raise OSError(e.errno, f"cannot make the folder {folder}: a file has that name") from None
    except OSError as e:
        raise OSError(e.errno, f"cannot make the folder {folder}: {e.strerror or e}") from None


def _write(path, image):
    # The error from a failed write may name the temporary file; the user
    # knows the output's name only.
    try:
        hv.imwrite(path, image)
    except OSError as e:
        raise OSError(e.errno, f"cannot write {path}: {e.strerror or e}") from None


def describe(error):
    """The reason a file failed, in one line."""
    if isinstance(error, OSError) and error.strerror:
        reason = error.strerror
        if error.filename is not None:
            reason += f": {os.fsdecode(error.filename)}"
        return reason
    text = str(error) or type(error).__name__
    return " ".join(text.split())


def _reason(error, source):
    if isinstance(error, OSError) and error.errno:
        return os.strerror(error.errno)
    text = describe(error)
    for form in (repr(source), source):
        text = text.replace(form, "")
    return text.strip(" :") or type(error).__name__


# --- planning ---------------------------------------------------------------------------------

@dataclass
class Plan:
    """A checked batch: `count` files, and `problems`, the failed Result of each
    folder or entry that could not be searched."""
    roots: list
    out_dir: str
    fmt: str
    stages: bool
    keep_extension: bool = False  # out/a.jpg.png rather than out/a.png
    count: int = 0
    problems: list = field(default_factory=list)
    _sources: np.ndarray = None  # sorted digests of the planned inputs

    def jobs(self):
        """Yields the jobs, walking the inputs again rather than holding them all.

        A file that appeared after planning was not checked for clashes, so it
        is left out.
        """
        for root in self.roots:
            for source, location, relative in _walk(root, self.out_dir, None):
                digest = _digest(location)
                at = np.searchsorted(self._sources, digest)
                if at < len(self._sources) and self._sources[at] == digest:
                    yield self._job(source, relative)

    def _job(self, source, relative):
        stem = os.path.join(self.out_dir, relative if self.keep_extension else os.path.splitext(relative)[0])
        stages = tuple((stage, f"{stem}.{stage}.{self.fmt}") for stage in STAGES) if self.stages else ()
        return Job(source, f"{stem}.{self.fmt}", stages)


def plan(inputs, out_dir, fmt="png", stages=False, keep_extension=False):
    """Finds the inputs' images and checks that every output is distinct and no input.

    Raises PlanError, listing every clash. Keeps 16 bytes per file (two
    64-bit digests), not the paths; a digest match is confirmed on the paths
    before it is reported.
    """
    _real_folder.cache_clear()  # the file system may have changed since the last plan
    fmt = fmt.lower().lstrip(".")
    if fmt not in FORMATS:
        raise PlanError(f"unknown output format {fmt!r}; choose one of {', '.join(FORMATS)}")
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise PlanError(f"the output {out_dir} is a file, not a folder")
    roots = []
    for name in inputs:
        if not os.path.exists(name):
            raise PlanError(f"{name}: no such file or folder")
        if os.path.isdir(name) and os.path.realpath(name) == os.path.realpath(out_dir):
            # Searched, it would yield this run's outputs as the next run's inputs.
            raise PlanError(f"the output folder {out_dir} is the input folder {name}; choose another output "
                            f"folder (one inside {name} is fine: it is never searched)")
        roots.append(name)
    result = Plan(roots, out_dir, fmt, stages, keep_extension)

    def problem(path, error):
        result.problems.append(Result(path, "failed", error=describe(error), reason=_reason(error, path)))

    source_digests, output_digests = array.array("Q"), array.array("Q")
    for root in roots:
        for source, location, relative in _walk(root, out_dir, problem):
            source_digests.append(_digest(location))
            for path in result._job(source, relative).outputs():
                output_digests.append(_digest(_location(path)))
            result.count += 1
    sources = np.sort(np.frombuffer(source_digests, np.uint64))
    outputs = np.sort(np.frombuffer(output_digests, np.uint64))
    result._sources = sources

    clashing = {int(digest) for digest in outputs[1:][outputs[1:] == outputs[:-1]]}
    replacing = {int(digest) for digest in np.intersect1d(outputs, sources)}
    if clashing or replacing:
        _refuse(result, clashing | replacing)
    return result


def _refuse(plan_, suspects):
    """Raises PlanError naming every clash among the outputs whose digests are in `suspects`
    (digests may collide: only paths confirm a clash)."""
    writers = {}  # output location -> [(source, source location, output path)]
    inputs = {}  # source location -> source, for the inputs an output may replace
    for root in plan_.roots:
        for source, location, relative in _walk(root, plan_.out_dir, None):
            if _digest(location) in suspects:
                inputs.setdefault(location, source)
            job = plan_._job(source, relative)
            for path in [job.output] + [path for _, path in job.stage_outputs]:  # the edge map named first
                at = _location(path)
                if _digest(at) in suspects:
                    writers.setdefault(at, []).append((source, location, path))
    problems, named, clashes = [], set(), False
    for at, same in writers.items():
        for source, location, path in same:
            if at == location:
                problems.append(f"{source} would be replaced by its own edge map; choose another output folder")
            elif at in inputs:
                problems.append(f"the output {path} of {source} would replace the input {inputs[at]}")
        if len(same) < 2 or tuple(location for _, location, _ in same) in named:
            continue
        named.add(tuple(location for _, location, _ in same))  # one line for a job's edge map and stages
        named_as = {}  # source location -> the name it was first found under
        for source, location, _ in same:
            if location in named_as:
                problems.append(f"{named_as[location]} is given twice")
            named_as.setdefault(location, source)
        if len(named_as) < 2:
            continue
        *first, last = named_as.values()
        problems.append(f"{', '.join(first)} and {last} would {'all' if len(first) > 1 else 'both'} "
                        f"be written to {same[0][2]}")
        clashes = clashes or len({os.path.basename(source) for source in named_as.values()}) > 1
    if problems:
        raise PlanError(list(dict.fromkeys(problems)), clashes)


def _walk(root, out_dir, on_problem):
    """Yields (path, location, path relative to root) for the images under root.

    `location` names the file by its folder's real path and its own name: two
    paths with one location are one file, and writing to either replaces it.
    The output folder is not searched, nor are links to folders inside a folder.
    on_problem(path, error) hears of what could not be searched.
    """
    if not os.path.isdir(root):
        yield root, _location(root), os.path.basename(root)
        return
    skip = os.path.realpath(out_dir)
    pending = [("", os.path.realpath(root))]
    while pending:
        relative_dir, real_dir = pending.pop()
        folder = os.path.join(root, relative_dir)
        try:
            with os.scandir(folder) as it:
                entries = sorted(it, key=lambda entry: entry.name)
        except OSError as e:
            if on_problem is not None:
                on_problem(folder, e)
            continue
        subfolders = []
        for entry in entries:
            relative = os.path.join(relative_dir, entry.name)
            try:
                if entry.is_dir(follow_symlinks=False):
                    real = os.path.join(real_dir, entry.name)
                    if real != skip:
                        subfolders.append((relative, real))
                elif os.path.splitext(entry.name)[1].lower() in IMAGE_SUFFIXES and entry.is_file():
                    yield entry.path, os.path.join(real_dir, entry.name), relative
            except OSError as e:
                if on_problem is not None:
                    on_problem(entry.path, e)
        pending.extend(reversed(subfolders))  # depth first, in name order


@functools.lru_cache(maxsize=4096)
def _real_folder(folder):
    return os.path.realpath(folder or ".")


def _location(path):
    folder, name = os.path.split(path)
    return os.path.join(_real_folder(folder), name)


def _digest(location):
    data = os.fsencode(location)
    return int.from_bytes(hashlib.blake2b(data, digest_size=8).digest(), "little")
