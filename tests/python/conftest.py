import os
import select
import shutil
import subprocess
import tempfile
import time

import pytest

# Variables that choose where a window goes; window tests set their own.
DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")


@pytest.fixture(scope="session")
def xvfb():
    """A private X server for the whole session; yields its DISPLAY value."""
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/setup.sh installs it)")
    # -displayfd: the server picks a free display number and writes it once
    # it accepts connections. -noreset: without it the server resets each
    # time its last client leaves and drops connections that arrive meanwhile.
    read_end, write_end = os.pipe()
    log = tempfile.TemporaryFile()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
    os.close(write_end)

    def fail(reason):
        server.kill()
        server.wait()
        log.seek(0)
        pytest.fail(f"{reason}: {log.read().decode(errors='replace')}")

    try:
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        display = f":{int(number)}"
        env = dict(os.environ, DISPLAY=display)
        while subprocess.run(["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
                             timeout=10).returncode != 0:
            if time.monotonic() > deadline:
                fail(f"Xvfb on {display} does not answer")
            time.sleep(0.1)
        yield display
    finally:
        os.close(read_end)
        log.close()
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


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
