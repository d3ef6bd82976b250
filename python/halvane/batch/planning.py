"""Which files a batch reads and where each result goes, checked before any work starts.

A folder given as input is searched recursively for images (by extension,
any case); its files keep their paths relative to it under the output
folder. A file given as input lands under its own name. `plan` refuses,
before any work starts, a batch in which two inputs would write one output,
an output would replace an input or the output folder is an input folder.
"""

import array
import functools
import hashlib
import os
from dataclasses import dataclass, field

import numpy as np

import halvane as hv
from halvane.batch.job import Job, Result, describe, reason_of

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
        result.problems.append(Result(path, "failed", error=describe(error), reason=reason_of(error, path)))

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
