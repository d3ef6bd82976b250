import os
import select
import shutil
import subprocess
import tempfile
import time

import pytest

# Variables that choose where a window goes; window tests set their own.
DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")


class Xvfb:
    """A private X server; `display` is its DISPLAY value once it answers."""

    def __init__(self, number=None):
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                pytest.skip(f"{tool} is not installed (scripts/setup.sh installs it)")
        # -displayfd: the server writes its display number once it accepts
        # connections (without a number given, it picks a free one).
        # -noreset: without it the server resets each time its last client
        # leaves and drops connections that arrive meanwhile.
        read_end, write_end = os.pipe()
        self.log = tempfile.TemporaryFile()
        where = [] if number is None else [f":{number}"]
        self.server = subprocess.Popen(
            ["Xvfb", *where, "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=self.log)
        os.close(write_end)
        try:
            self.display = self._wait_until_ready(read_end)
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)

    def _wait_until_ready(self, read_end):
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                self.fail("Xvfb did not start")
            number += chunk
        display = f":{int(number)}"
        env = dict(os.environ, DISPLAY=display)
        while subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
                             timeout=10).returncode != 0:
            if time.monotonic() > deadline:
                self.fail(f"Xvfb on {display} does not answer")
            time.sleep(0.1)
        return display

    def fail(self, reason):
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")
        self.stop()
        pytest.fail(f"{reason}: {text}")

    def stop(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.log.close()


@pytest.fixture(scope="session")
def xvfb():
    """A private X server for the whole session; yields its DISPLAY value."""
    server = Xvfb()
    try:
        yield server.display
    finally:
        server.stop()


@pytest.fixture
def display(xvfb, monkeypatch):
    """Points this test, and the processes it starts, at the private X server."""
    for name in DISPLAY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("DISPLAY", xvfb)
    return xvfb


@pytest.fixture
def no_display(monkeypatch):
    """Removes every variable that could lead a window to a display."""
    for name in DISPLAY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
