"""Edge maps for many files: which files, where each result goes, one file's work, and running them all.

    plan = batch.plan(["shots/", "more/a.png"], "out/", fmt="png", stages=False)
    for job in plan.jobs():
        result = batch.process(job, batch.Options(CannyOptions(low=40, high=100)))

    summary = batch.run(plan, batch.Options(), batch.Threads(2), batch.Progress(sys.stderr, "lines"))

`planning` finds the inputs and refuses a batch whose outputs clash before
any work starts; `job` is one file's work (`process`, a plain function of
picklable records that any pool or cluster can map over `plan.jobs()`);
`runner` works through a plan on a backend (`Threads` here,
`halvane.dask.files.Tasks` on a cluster), and `progress` tells the user.
The `halvane` command and `halvane.dask.edges_files` are both `run`.
"""

from halvane.batch import job, planning, progress, runner
from halvane.batch.job import Job, Options, Result, describe, process
from halvane.batch.planning import FORMATS, IMAGE_SUFFIXES, STAGES, Plan, PlanError, plan
from halvane.batch.progress import Progress
from halvane.batch.runner import Aborted, Summary, Threads, keep_freed_memory, remove_stale_temporaries, run

__all__ = ["job", "planning", "progress", "runner", "Job", "Options", "Result", "describe", "process", "FORMATS",
           "IMAGE_SUFFIXES", "STAGES", "Plan", "PlanError", "plan", "Progress", "Aborted", "Summary", "Threads",
           "keep_freed_memory", "remove_stale_temporaries", "run"]
