"""A batch of image files as tasks on a Dask cluster.

The jobs, their outputs and their failure rules are the local batch's
(halvane.batch): the plan refuses a clash before any work starts, each file
is one task running batch.process, which writes whole files or none and
reports a bad file instead of raising. The workers must see the input and
output paths (a shared file system).
"""

import os
from collections import Counter

from halvane import batch
from halvane._inputs import as_thresholds, as_times
from halvane.options import CannyOptions


def _client(scheduler):
    """(client, whether we opened it) for a Client, a scheduler address or None (the current client)."""
    import distributed  # only here: the array functions need dask alone

    if scheduler is None:
        return distributed.get_client(), False
    if isinstance(scheduler, distributed.Client):
        return scheduler, False
    return distributed.Client(scheduler, set_as_default=False), True


def _outcome(future, job):
    """The Result of a finished task; a task that could not run (its worker died,
    say) is that file's failure, not the batch's."""
    try:
        return future.result()
    except Exception as e:
        return batch.Result(job.source, "failed", job.output, batch.describe(e))


def run_jobs(jobs, options, client, report, window=None):
    """Runs batch.process over jobs as tasks on client's cluster and calls
    report(result) for each, in the order they finish.

    At most `window` jobs (default: twice the cluster's threads) are on the
    cluster at once, so memory stays flat however many files there are. On
    Ctrl-C the jobs not yet started are cancelled (a running one finishes
    its file, written whole) and True is returned.
    """
    import distributed

    if window is None:
        window = 2 * max(sum(client.nthreads().values()), 1)
    running = {}
    finished = distributed.as_completed(loop=client.loop)
    try:
        for job in jobs:
            if len(running) >= window:
                future = next(finished)
                report(_outcome(future, running.pop(future)))
            future = client.submit(batch.process, job, options, pure=False)
            running[future] = job
            finished.add(future)
        for future in finished:
            report(_outcome(future, running.pop(future)))
        return False
    except KeyboardInterrupt:
        client.cancel(list(running))
        for future, job in running.items():
            if future.status == "finished":
                report(future.result())
        return True


def edges_files(paths, out_dir, low=20.0, high=60.0, times=1, *, stages=False, fmt="png",
                skip_existing=False, scheduler=None, report=None):
    """Edge maps of image files and folders, each file a task on a Dask cluster.

    Outputs mirror the inputs under `out_dir` exactly as `halvane edges`
    writes them. `scheduler` is a distributed.Client, a scheduler address
    ("tcp://host:8786") or None for the current client. `report`, if given,
    is called with each file's batch.Result as it finishes. Returns the
    count of files per status ("done", "failed", "skipped"); a folder that
    could not be searched counts as failed, as in `halvane edges`.

    Raises batch.PlanError (a missing input, two inputs with one output, an
    output that would replace an input) and the threshold errors of
    hv.canny before any file is touched; a file that fails does not stop
    the others. Ctrl-C cancels what has not started and raises
    KeyboardInterrupt.
    """
    low, high = as_thresholds(low, high)
    times = as_times(times)
    plan = batch.plan(paths, out_dir, fmt, stages)
    client, opened = _client(scheduler)
    counts = Counter({"failed": len(plan.problems)})

    def count(result):
        counts[result.status] += 1
        if report is not None:
            report(result)

    try:
        os.makedirs(out_dir, exist_ok=True)
        options = batch.Options(CannyOptions(low, high, times), stages, skip_existing)
        if run_jobs(plan.jobs(), options, client, count):
            raise KeyboardInterrupt
    finally:
        if opened:
            client.close()
    return counts
