"""Ctrl-C stops every long computation, in both layers, and the process
goes on. Each call would run for minutes; the stop is checked between bands
of rows, so the interrupt comes long before that (no time is asserted)."""

import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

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


def line_from(child, limit=60):
    """The child's next line; a child that says nothing for `limit` seconds is stuck."""
    ready, _, _ = select.select([child.stdout], [], [], limit)
    assert ready, f"no line from the child in {limit} s"
    return child.stdout.readline().strip()


@pytest.mark.parametrize("setup, call", CALLS.values(), ids=CALLS.keys())
def test_ctrl_c_stops_the_call(setup, call):
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(setup=setup, call=textwrap.indent(call, "    ").strip())],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert line_from(child) == "ready"
        time.sleep(0.5)  # well inside the call
        child.send_signal(signal.SIGINT)
        line = line_from(child)
        while line == "gaussian_blur":  # the progress lines of _ombrix's blur
            line = line_from(child)
        assert line == "interrupted"
        assert line_from(child) == "alive"
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
