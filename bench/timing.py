"""Timing helpers shared by the benchmarks. Figures only: nothing here asserts a time."""

import resource
import statistics
import subprocess
import time


def median_pair(ours, theirs, repeats, clock=time.process_time, rest=0.0):
    """Medians of alternating runs of ours and theirs (None: ours alone),
    after one warm-up call of each.

    The default clock is the process's CPU time (user and system, so the
    kernel's page faults count): on a machine shared with other work, wall
    time would count the waits for a core as well. Pass time.perf_counter
    where the wall time is the point (threads on several cores). With
    `rest` seconds of sleep before each call, neither side starts while
    the other's threads still wait actively for work.
    """
    ours()
    if theirs:
        theirs()
    t_ours, t_theirs = [], []
    for _ in range(repeats):
        if rest:
            time.sleep(rest)
        start = clock()
        ours()
        t_ours.append(clock() - start)
        if theirs:
            if rest:
                time.sleep(rest)
            start = clock()
            theirs()
            t_theirs.append(clock() - start)
    return statistics.median(t_ours), (statistics.median(t_theirs) if theirs else None)


def best_of(call, repeats):
    """The shortest wall time of `repeats` calls, after one warm-up call."""
    call()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def run_timed(command):
    """Runs a command; its wall seconds and the CPU seconds (user and
    system) of the child and every process it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
