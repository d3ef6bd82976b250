"""Edge maps for many files: which files, where each result goes, and one file's work.

    plan = batch.plan(["shots/", "more/a.png"], "out/", fmt="png", stages=False)
    for job in plan.jobs():
        result = batch.process(job, batch.Options(CannyOptions(low=40, high=100)))

A folder given as input is searched recursively for images (by extension,
any case); its files keep their paths relative to it under the output
folder. A file given as input lands under its own name. `plan` refuses,
before any work starts, a batch in which two inputs would write one output
or an output would replace an input.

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
from halvane.options import CannyOptions

# Extensions found when searching a folder, and the formats we can write.
IMAGE_SUFFIXES = frozenset({".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".pgm", ".ppm", ".webp"})
FORMATS = tuple(extension[1:] for extension in hv.files.WRITABLE_EXTENSIONS)

# Stage images written beside the edge map with --stages, in the order they
# are computed; the edge map itself is the hysteresis stage. double_threshold
# is not on canny's path, but it shows which pixels each threshold marks.
STAGES = ("gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold")


class PlanError(ValueError):
    """The batch cannot start: a missing input, a clash of outputs, an output that is an input."""


@dataclass(frozen=True)
class Options:
    canny: CannyOptions = CannyOptions()  # every option of the edge chain
    stages: bool = False
    skip_existing: bool = False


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

    def result(status, error="", pixels=0):
        return Result(job.source, status, job.output, error, pixels, time.perf_counter() - start)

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
        if options.stages:
            edges = _write_stages(image, job, c, stopped)
        else:
            edges = hv.canny(image, c.low, c.high, c.times, suppression=c.suppression, scale=c.scale,
                             border=c.border, dtype=c.dtype)
        if edges is None or stopped():
            return result("stopped", pixels=pixels)
        _write(job.output, edges)
    except Exception as e:  # one bad file must not end a batch of a million
        return result("failed", describe(e), pixels)
    return result("done", pixels=pixels)


def _write_stages(image, job, c, stopped):
    """Writes every stage's image; returns the edge map, or None when asked to stop.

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
    if c.scale == "quantile":  # as hv.canny: a quantile of 0 lets only magnitudes above 0 pass
        low, high = (hv.quantile(magnitude, q) or float(np.nextafter(np.float32(0), np.float32(1)))
                     for q in (c.low, c.high))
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
    return edges > 0 if c.dtype == np.bool_ else edges.astype(c.dtype)


def _make_folder(folder):
    try:
        os.makedirs(folder or ".", exist_ok=True)
    except FileExistsError:
        raise OSError(f"cannot make the folder {folder}: a file has that name") from None
    except OSError as e:
        raise OSError(f"cannot make the folder {folder}: {e.strerror or e}") from None


def _write(path, image):
    # The error from a failed write may name the temporary file; the user
    # knows the output's name only.
    try:
        hv.imwrite(path, image)
    except OSError as e:
        raise OSError(f"cannot write {path}: {e.strerror or e}") from None


def describe(error):
    """The reason a file failed, in one line."""
    if isinstance(error, OSError) and error.strerror:
        reason = error.strerror
        if error.filename is not None:
            reason += f": {os.fsdecode(error.filename)}"
        return reason
    text = str(error) or type(error).__name__
    return " ".join(text.split())


# --- planning ---------------------------------------------------------------------------------

@dataclass
class Plan:
    """A checked batch: `count` files and the folders that could not be searched."""
    roots: list
    out_dir: str
    fmt: str
    stages: bool
    count: int = 0
    problems: list = field(default_factory=list)  # "folder: reason" lines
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
        stem = os.path.join(self.out_dir, os.path.splitext(relative)[0])
        stages = tuple((stage, f"{stem}.{stage}.{self.fmt}") for stage in STAGES) if self.stages else ()
        return Job(source, f"{stem}.{self.fmt}", stages)


def plan(inputs, out_dir, fmt="png", stages=False):
    """Finds the inputs' images and checks that every output is distinct and no input.

    Raises PlanError. Keeps 16 bytes per file (two 64-bit digests), not the
    paths; a digest match is confirmed on the paths before it is reported.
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
        roots.append(name)
    result = Plan(roots, out_dir, fmt, stages)

    source_digests, output_digests = array.array("Q"), array.array("Q")
    for root in roots:
        for source, location, relative in _walk(root, out_dir, result.problems.append):
            source_digests.append(_digest(location))
            for path in result._job(source, relative).outputs():
                output_digests.append(_digest(_location(path)))
            result.count += 1
    sources = np.sort(np.frombuffer(source_digests, np.uint64))
    outputs = np.sort(np.frombuffer(output_digests, np.uint64))
    result._sources = sources

    repeated = outputs[1:][outputs[1:] == outputs[:-1]]
    for digest in np.unique(repeated):
        _refuse_clash(result, int(digest))
    for digest in np.intersect1d(outputs, sources):
        _refuse_overwrite(result, int(digest))
    return result


def _every_output(plan_):
    """(source, source location, output, output location) for every output, walking again."""
    for root in plan_.roots:
        for source, location, relative in _walk(root, plan_.out_dir, None):
            for path in plan_._job(source, relative).outputs():
                yield source, location, path, _location(path)


def _refuse_clash(plan_, digest):
    writers = [(source, path) for source, _, path, at in _every_output(plan_) if _digest(at) == digest]
    by_output = {}
    for source, path in writers:
        by_output.setdefault(_location(path), []).append((source, path))
    for same in by_output.values():
        if len(same) > 1:
            (first, path), (second, _) = same[0], same[1]
            if first == second:
                raise PlanError(f"{first} is given twice")
            raise PlanError(f"{first} and {second} would both be written to {path}")


def _refuse_overwrite(plan_, digest):
    inputs = {location: source for root in plan_.roots
              for source, location, _ in _walk(root, plan_.out_dir, None) if _digest(location) == digest}
    for source, location, path, at in _every_output(plan_):
        if at == location:
            raise PlanError(f"{source} would be replaced by its own edge map; choose another output folder")
        if at in inputs:
            raise PlanError(f"the output {path} of {source} would replace the input {inputs[at]}")


def _walk(root, out_dir, on_problem):
    """Yields (path, location, path relative to root) for the images under root.

    `location` names the file by its folder's real path and its own name: two
    paths with one location are one file, and writing to either replaces it.
    The output folder is not searched, nor are links to folders inside a folder.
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
                on_problem(f"{folder}: {describe(e)}")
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
                    on_problem(f"{entry.path}: {describe(e)}")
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
