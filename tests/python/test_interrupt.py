"""Ctrl-C stops every long computation, in both layers, and the process
goes on. Each call would run for minutes; the stop is checked between bands
of rows, so the interrupt comes long before that (no time is asserted)."""

import contextlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from support import line_from

# Each child prepares its input, says "ready", then runs a call that takes
# minutes; the parent sends SIGINT and waits for the KeyboardInterrupt.
CALLS = {
    "_ombrix gaussian_blur": ("import _ombrix as om; t = om.Tensor(3000, 3000)",
                              "for _ in range(100): om.gaussian_blur(t, 700)"),
    "_ombrix hysterisis": ("import _ombrix as om, halvane as hv, numpy as np\n"
                           "a = np.full((6000, 6000), 60, np.float32); a[-1, -1] = 200; t = hv.to_tensor(a)",
                           "for _ in range(1000): om.hysterisis(t, 50, 100)"),
    "halvane canny": ("import halvane as hv, numpy as np; a = np.zeros((4000, 4000), np.float32)",
                      "for _ in range(100): hv.canny(a, 1, 2, times=400)"),
    "halvane hysteresis": ("import halvane as hv, numpy as np\n"
                           "a = np.full((6000, 6000), 60, np.float32); a[-1, -1] = 200",
                           "for _ in range(1000): hv.hysteresis(a, 50, 100)"),
}

CHILD = """\
import sys, time
{setup}
print("ready", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    print("alive", flush=True)
else:
    print("finished", flush=True)
"""


@contextlib.contextmanager
def interrupted_when_ready(code):
    """A child running `code`, sent SIGINT once it says "ready"; it must end with status 0."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert line_from(child) == "ready"
        time.sleep(0.5)  # well inside the call
        child.send_signal(signal.SIGINT)
        yield child
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()


@pytest.mark.parametrize("setup, call", CALLS.values(), ids=CALLS.keys())
def test_ctrl_c_stops_the_call(setup, call):
    with interrupted_when_ready(CHILD.format(setup=setup, call=textwrap.indent(call, "    ").strip())) as child:
        line = line_from(child)
        while line == "gaussian_blur":  # the progress lines of _ombrix's blur
            line = line_from(child)
        assert line == "interrupted"
        assert line_from(child) == "alive"


# Calls off the main thread: each blur takes seconds, and the threads go on
# until a call is interrupted or the program asks them to stop.
THREADS = """\
import os, queue, signal, sys, threading
import numpy as np, halvane as hv
a = np.zeros((2000, 2000), np.float32)
stopped = threading.Event()
outcomes = queue.Queue()


def blur():
    try:
        while not stopped.is_set():
            hv.gaussian_blur(a, 300)
    except KeyboardInterrupt:
        outcomes.put("interrupted")
    else:
        outcomes.put("finished")


def in_threads(count):
    for _ in range(count):
        threading.Thread(target=blur).start()
    print("ready", flush=True)
    # Not Thread.join: on Python 3.11, a join that KeyboardInterrupt cuts
    # short takes the thread for ended.
    seen = []
    while len(seen) < count:
        try:
            seen.append(outcomes.get())
        except KeyboardInterrupt:
            stopped.set()
    print(*seen, flush=True)
"""

# The profile of the child's calls tells whether the interrupt stopped the
# call or came once it had returned (so the call would have run to its end).
FORK_IN_THREAD = """
child = None
signal.signal(signal.SIGINT, lambda *_: child and os.kill(child, signal.SIGINT))  # passed on to the child


def fork():
    global child
    child = os.fork()
    if child == 0:  # this thread is the child's main thread now
        signal.signal(signal.SIGINT, signal.default_int_handler)
        events = []
        sys.setprofile(lambda frame, event, arg: arg is hv._core.gaussian_blur and events.append(event))
        print("ready", flush=True)
        try:
            while True:
                hv.gaussian_blur(a, 300)
        except KeyboardInterrupt:
            sys.setprofile(None)
            print("in the call" if events[-1] == "c_exception" else "after the call", flush=True)
        os._exit(0)


thread = threading.Thread(target=fork)
thread.start()
thread.join()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""

THREAD_CASES = {
    # Ctrl-C raises KeyboardInterrupt in every thread that is computing.
    "two-threads": ("in_threads(2)", "interrupted interrupted"),
    # A program that handles Ctrl-C its own way keeps its threads computing.
    "own-handler": ("signal.signal(signal.SIGINT, lambda *_: stopped.set())\nin_threads(2)", "finished finished"),
    # A child forked by a thread: that thread is its main thread.
    "fork-in-thread": (FORK_IN_THREAD, "in the call"),
}


@pytest.mark.parametrize("code, outcomes", THREAD_CASES.values(), ids=THREAD_CASES.keys())
def test_ctrl_c_off_the_main_thread(code, outcomes):
    with interrupted_when_ready(THREADS + code) as child:
        assert line_from(child) == outcomes
