"""A batch of image files as tasks on a Dask cluster.

The jobs, their outputs and their failure rules are the local batch's
(halvane.batch, run by halvane.runner): the plan refuses a clash before any
work starts, each file is one task running batch.process, which writes
whole files or none and reports a bad file instead of raising. The workers
must see the input and output paths (a shared file system): paths are made
absolute here before they are sent, and a file counts as done only once its
outputs are seen here.
"""

import asyncio
import concurrent.futures
import dataclasses
import os
import socket
import threading
import time

from halvane import batch
from halvane.batch import runner
from halvane.options import CannyOptions

# Schemes whose addresses are host:port over TCP.
_TCP_SCHEMES = ("tcp", "tls", "ws", "wss")


def default_timeout():
    """Dask's own connection timeout (distributed.comm.timeouts.connect), in seconds."""
    import dask
    from dask.utils import parse_timedelta

    return parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="seconds")


def scheduler_address(address):
    """The address normalised ("tcp://host:port"); ValueError for what is no scheduler's address."""
    from distributed.comm import parse_address, unparse_address
    from distributed.comm.addressing import parse_host_port
    from distributed.comm.registry import get_backend

    problem = f"{address!r} is not a Dask scheduler address; give one as tcp://HOST:PORT"
    if not isinstance(address, str):
        raise TypeError(problem)
    try:
        scheme, location = parse_address(address.strip())
        get_backend(scheme)
        if scheme == "inproc":  # lives in one process: no other can reach it
            raise ValueError(scheme)
        if scheme in _TCP_SCHEMES:
            host, port = parse_host_port(location)
            if not host or not 0 < int(port) < 65536:
                raise ValueError(location)
    except ValueError:
        raise ValueError(problem) from None
    return unparse_address(scheme, location)


def connect(address, timeout=None):
    """A distributed.Client of the scheduler at `address`, within `timeout` seconds (default:
    Dask's connection timeout).

    Raises ValueError for what is no address, OSError (ConnectionError,
    TimeoutError) with a one-line message for a scheduler that cannot be
    reached or does not answer. Distributed's own timeout does not cover a
    peer that accepts the connection and never speaks, so the address is
    tried first on a thread this call stops waiting for.
    """
    import distributed

    address = scheduler_address(address)
    timeout = default_timeout() if timeout is None else float(timeout)
    _probe(address, timeout)
    try:
        return distributed.Client(address, set_as_default=False, timeout=timeout)
    except (OSError, ValueError, ImportError) as e:  # TimeoutError is an OSError
        raise ConnectionError(f"cannot connect to the Dask scheduler at {address}: {batch.describe(e)}") from None


def _probe(address, timeout):
    """Raises unless a Dask peer answers a handshake at `address` within `timeout` seconds."""
    from distributed import Security
    from distributed.comm import connect as open_comm, parse_address
    from distributed.comm.addressing import parse_host_port

    failure = []
    scheme = parse_address(address)[0]

    async def handshake():
        # With the TLS settings of Dask's configuration, as the client will have.
        comm = await open_comm(address, timeout=timeout, **Security().get_connection_args("client"))
        await comm.close()

    def attempt():
        try:
            if scheme in _TCP_SCHEMES:  # a wrong host or port fails now, not after the timeout
                socket.create_connection(parse_host_port(parse_address(address)[1]), timeout).close()
            asyncio.run(asyncio.wait_for(handshake(), timeout))
        except BaseException as e:  # told by the waiting thread
            failure.append(e)

    thread = threading.Thread(target=attempt, name="halvane-dask-probe", daemon=True)
    thread.start()
    thread.join(timeout + 1)  # the thread gives up by itself, this is in case it cannot
    if thread.is_alive() or failure and isinstance(failure[0], (TimeoutError, asyncio.TimeoutError)):
        raise TimeoutError(f"the Dask scheduler at {address} did not answer within {timeout:g} s")
    if failure:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address}: {batch.describe(failure[0])}")


class Tasks:
    """Jobs as tasks on the cluster of a distributed.Client, one task per file.

    At most `window` jobs (default: twice the cluster's threads) are on the
    cluster at once. `owned`: close the client at the end. A scheduler that
    is lost, or does not answer within `timeout` seconds when nothing has
    finished for that long, aborts the batch.
    """

    def __init__(self, client, window=None, timeout=None, owned=False):
        self.client = client
        self.window = window
        self.timeout = default_timeout() if timeout is None else timeout
        self.owned = owned
        self.address = getattr(getattr(client, "scheduler", None), "address", "?")
        self._remote = {}  # our future -> the cluster's
        self._cwd = os.getcwd()
        self._heard = time.monotonic()

    def __enter__(self):
        if self.window is None:
            try:
                threads = sum(self.client.nthreads(callback_timeout=self.timeout).values())
            except Exception as e:
                self.close()
                raise runner.Aborted(f"the Dask scheduler at {self.address} does not answer: "
                                     f"{batch.describe(e)}") from None
            self.window = 2 * max(threads, 1)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes the client if it is ours, without waiting long for a lost scheduler."""
        if self.owned:
            try:
                self.client.close(timeout=self.timeout)
            except Exception:  # a lost scheduler cannot be told goodbye
                pass

    def submit(self, job, options):
        remote = self.client.submit(batch.process, _absolute(job, self._cwd), options, pure=False)
        ours = concurrent.futures.Future()
        self._remote[ours] = remote
        remote.add_done_callback(lambda _: ours.set_result(None))
        return ours

    def outcome(self, future, job):
        """The Result of a finished task, with the paths as the user gave them. A task that
        could not run (its worker died, say) is that file's failure, not the batch's."""
        self._heard = time.monotonic()
        # abandon() may have released the task just before its callback marked it done
        remote = self._remote.pop(future, None)
        if remote is None:
            return batch.Result(job.source, "stopped", job.output, "its task was abandoned")
        if remote.status == "cancelled":
            return batch.Result(job.source, "stopped", job.output, "its task was cancelled")
        try:
            result = remote.result(timeout=self.timeout)
        except (Exception, asyncio.CancelledError) as e:
            # Without its scheduler, a finished file's result cannot be fetched: the file is not to blame.
            status = "failed" if self.client.status == "running" else "stopped"
            return batch.Result(job.source, status, job.output, batch.describe(e), reason=type(e).__name__)
        sent, error = _absolute(job, self._cwd), result.error
        for there, here in zip([sent.source, *sent.outputs()], [job.source, *job.outputs()]):
            error = error.replace(there, here)  # the paths as the user gave them, as a local batch says
        result = dataclasses.replace(result, source=job.source, output=job.output, error=error)
        if result.status in ("done", "skipped"):
            missing = [path for path in job.outputs() if not os.path.isfile(path)]
            if missing:
                reason = "not written where this process sees it: do the workers share its file system?"
                return dataclasses.replace(result, status="failed", reason=reason,
                                           error=f"{missing[0]} {reason}")
        return result

    def check(self):
        """Raises runner.Aborted when the scheduler is gone or, after a quiet while, does not answer."""
        status = self.client.status
        if status != "running":
            raise runner.Aborted(f"lost the connection to the Dask scheduler at {self.address}")
        if time.monotonic() - self._heard > self.timeout:
            try:
                self.client.sync(self.client.scheduler.identity, n_workers=0, callback_timeout=self.timeout)
            except Exception as e:
                self.close()
                raise runner.Aborted(f"the Dask scheduler at {self.address} does not answer: "
                                     f"{batch.describe(e)}") from None
            self._heard = time.monotonic()

    def abandon(self, pending):
        """Releases the tasks not finished, so the scheduler drops them; one that is
        running ends its file, written whole. Never blocks on the scheduler."""
        for future in pending:
            remote = self._remote.get(future)
            if remote is not None and not future.done():
                del self._remote[future]
                try:
                    remote.release()
                except Exception:
                    pass


def _absolute(job, cwd):
    """The job with absolute paths: a worker's working folder is not ours. Not normalised,
    so "link/.." still means what it meant here."""
    def here(path):
        return os.path.join(cwd, path)
    return batch.Job(here(job.source), here(job.output),
                     tuple((stage, here(path)) for stage, path in job.stage_outputs))


def _client(scheduler):
    """(client, whether we opened it) for a Client, a scheduler address or None (the current client)."""
    import distributed  # only here: the array functions need dask alone

    if scheduler is None:
        return distributed.get_client(), False
    if isinstance(scheduler, distributed.Client):
        return scheduler, False
    return connect(scheduler), True


def edges_files(paths, out_dir, low=40.0, high=100.0, times=1, *, suppression="gradient", scale="absolute",
                border="reflect", stages=False, fmt="png", skip_existing=False, keep_extension=False,
                scheduler=None, report=None):
    """Edge maps of image files and folders, each file a task on a Dask cluster.

    Outputs mirror the inputs under `out_dir` exactly as `halvane edges`
    writes them (`keep_extension`: a.jpg gives a.jpg.png), with the options
    and defaults of `hv.canny`. `scheduler` is a
    distributed.Client, a scheduler address ("tcp://host:8786") or None for
    the current client. `report`, if given, is called with each file's
    batch.Result as it finishes. Relative paths are taken from this
    process's working folder; the workers must see the same files.

    Returns a runner.Summary: `summary["done"]`, `summary["failed"]` and
    `summary["skipped"]` count the files, `summary.failures` holds the
    Result of each failed one with its `error`, and `summary.reasons()`
    counts the reasons. A folder that could not be searched counts as
    failed, as in `halvane edges`.

    Raises batch.PlanError (a missing input, two inputs with one output, an
    output that would replace an input), the threshold errors of hv.canny,
    ValueError for what is no scheduler address and OSError for a scheduler
    that cannot be reached, before any file is touched; a file that fails
    does not stop the others. A scheduler lost on the way raises
    ConnectionError (its `summary` says what was done). Ctrl-C cancels what
    has not started and raises KeyboardInterrupt.
    """
    chain = CannyOptions(low, high, times, suppression, scale, border)
    plan = batch.plan(paths, out_dir, fmt, stages, keep_extension)
    client, opened = _client(scheduler)
    options = batch.Options(chain, stages, skip_existing)
    summary = runner.run(plan, options, Tasks(client, owned=opened), report=report)
    if summary.interrupted:
        raise KeyboardInterrupt
    if summary.aborted:
        error = ConnectionError(f"{summary.aborted}; {summary.done} done, {summary.failed} failed, "
                                f"{summary.skipped} skipped, {summary.not_done} not done")
        error.summary = summary
        raise error
    return summary
