"""Ctrl-C stops every long computation within a fraction of a second, in
both layers, and the process goes on."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each child prepares its input, says "ready", then runs a call that takes
# many seconds; the parent sends SIGINT and times the KeyboardInterrupt.
CALLS = {
    "_ombrix gaussian_blur": ("import _ombrix as om; t = om.Tensor(3000, 3000)",
                              "om.gaussian_blur(t, 700)"),
    "_ombrix hysterisis": ("import _ombrix as om, halvane as hv, numpy as np\n"
                           "a = np.full((6000, 6000), 60, np.float32); a[-1, -1] = 200; t = hv.to_tensor(a)",
                           "for _ in range(1000): om.hysterisis(t, 50, 100)"),
    "halvane canny": ("import halvane as hv, numpy as np; a = np.zeros((4000, 4000), np.float32)",
                      "hv.canny(a, 1, 2, times=400)"),
    "halvane hysteresis": ("import halvane as hv, numpy as np\n"
                           "a = np.full((6000, 6000), 60, np.float32); a[-1, -1] = 200",
                           "for _ in range(1000): hv.hysteresis(a, 50, 100)"),
}

CHILD = """\
import sys, time
{setup}
print("ready", flush=True)
start = time.monotonic()
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    print("alive", flush=True)
else:
    print("finished", flush=True)
"""


@pytest.mark.parametrize("setup, call", CALLS.values(), ids=CALLS.keys())
def test_ctrl_c_stops_the_call_quickly(setup, call):
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(setup=setup, call=textwrap.indent(call, "    ").strip())],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well inside the call
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        while line == "gaussian_blur":  # the progress lines of _ombrix's blur
            line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        assert line == "interrupted"
        assert waited < 1.0, f"KeyboardInterrupt came {waited:.2f} s after the signal"
        assert child.stdout.readline().strip() == "alive"
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
