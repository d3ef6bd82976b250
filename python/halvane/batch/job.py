"""One file's work: read it, find its edges, write the edge map (and the stages).

`process` is a plain function of picklable records, so any pool or cluster
can map it over `plan.jobs()`; it never raises for a bad file, it returns a
`Result` that says what happened.
"""

import os
import time
from dataclasses import dataclass

import numpy as np

import halvane as hv
from halvane._inputs import as_array, padded_image
from halvane.options import CannyOptions, quantile_threshold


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
    except KeyboardInterrupt:  # Ctrl-C stopped a computation on this thread; nothing was half written
        return result("stopped", pixels=pixels)
    except Exception as e:  # one bad file must not end a batch of a million
        return result("failed", describe(e), pixels, reason_of(e, job.source))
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


def reason_of(error, source):
    """Why a file failed, without its path: what failures have in common, for the summary."""
    if isinstance(error, OSError) and error.errno:
        return os.strerror(error.errno)
    text = describe(error)
    for form in (repr(source), source):
        text = text.replace(form, "")
    return text.strip(" :") or type(error).__name__
