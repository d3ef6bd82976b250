"""Calls a hostile program makes: each case runs in a child process, which
must raise the expected exception and live on (no abort, no hang, no exit
from inside a library)."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import _ombrix as om
from conftest import DISPLAY_VARIABLES, Xvfb
from support import cast_error

HELPERS = """
import json, os, sys, threading

def report(**fields):
    print(json.dumps(fields), flush=True)

def outcome(call):
    try:
        call()
    except BaseException as e:
        report(raised=type(e).__name__, message=str(e))
    else:
        report(raised=None, message=None)
"""
PRELUDE = HELPERS + "import _ombrix as om\n"


class Child:
    """A Python child running a prelude and `body`; reports its outcome as JSON on stdout."""

    def __init__(self, body, env=None, prelude=PRELUDE):
        self.process = subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(body)], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.seen = b""

    def wait_for_line(self, line, timeout=60):
        """Reads the child's output until it prints `line`."""
        fd = self.process.stdout.fileno()
        deadline = time.monotonic() + timeout
        while (line + "\n").encode() not in self.seen:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(fd, 4096) if ready else b""
            if not chunk:
                self.fail(f"never printed {line!r}")
            self.seen += chunk

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def finish(self, timeout=60):
        """The last report of the child, which must have ended by itself with status 0."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"still running after {timeout} s")
        err = err.decode(errors="replace")[-3000:]
        if self.process.returncode < 0:
            pytest.fail(f"child killed by {signal.Signals(-self.process.returncode).name}; stderr:\n{err}")
        assert self.process.returncode == 0, f"child ended with status {self.process.returncode}:\n{err}"
        return json.loads((self.seen + out).decode().splitlines()[-1])

    def fail(self, reason):
        self.process.kill()
        _, err = self.process.communicate()
        pytest.fail(f"child {reason}; stderr:\n{err.decode(errors='replace')[-3000:]}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


def run(body, env=None, timeout=60, prelude=PRELUDE):
    child = Child(body, env, prelude)
    try:
        return child.finish(timeout)
    finally:
        child.kill()


def expect(reported, raised, message=None):
    assert reported["raised"] == raised, reported
    if message is not None:
        assert reported["message"] == message


# --- the class binding -------------------------------------------------------------------------

NO_BASE_INSTANCE = "cannot create 'pybind11_object' instances"

BINDING_CASES = {
    "pickle-protocol-0": ("import pickle; pickle.dumps(om.Tensor(2, 2), protocol=0)", NO_BASE_INSTANCE),
    "reduce-ex-0": ("om.Tensor(2, 2).__reduce_ex__(0)", NO_BASE_INSTANCE),
    "base-called": ("type(om.Tensor(2, 2)).__mro__[1]()", NO_BASE_INSTANCE),
    "base-new": ("base = om.Tensor.__mro__[1]; base.__new__(base)", NO_BASE_INSTANCE),
    "subclass-of-base": ("type('Sub', (om.Tensor.__mro__[1],), {})()", "cannot create 'Sub' instances"),
    "rank-of-none": ("om.Tensor.rank.fget(None)", None),
    "length-of-none": ("om.Tensor.length.fget(None)", None),
}


@pytest.mark.parametrize("code, message", BINDING_CASES.values(), ids=BINDING_CASES.keys())
def test_binding_refuses_with_type_error(code, message):
    # Tensor.__new__ still makes tensors afterwards: the guard lets bound classes through.
    reported = run(f"""
        outcome(lambda: exec({code!r}))
        t = om.Tensor.__new__(om.Tensor)
        om.Tensor.__init__(t, 2, 3)
        assert (t.rank, t.length) == (2, 6)
    """)
    expect(reported, "TypeError", message)


# --- values that fail while being converted ----------------------------------------------------
# In this process: a conversion cannot crash, and the exceptions are the point.

class Raises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


RAISES_CAST = cast_error("<class 'test_hostile.Raises'>")

CONVERSION_CASES = {
    "set-keyboard-interrupt": (lambda: om.Tensor(2, 2).set(0, 1, Raises(KeyboardInterrupt())), KeyboardInterrupt),
    "set-scalar-memory-error": (lambda: om.scalar(0).set(Raises(MemoryError())), MemoryError),
    "set-system-exit": (lambda: om.Tensor(3).set(1, Raises(SystemExit(3))), SystemExit),
    "set-own-error": (lambda: om.Tensor(3).set(1, Raises(ZeroDivisionError())), ZeroDivisionError),
    "list-keyboard-interrupt": (lambda: om.from_list([1.0, Raises(KeyboardInterrupt())]), KeyboardInterrupt),
    "rows-memory-error": (lambda: om.from_list([[1.0], [Raises(MemoryError())]]), MemoryError),
}


@pytest.mark.parametrize("call, raised", CONVERSION_CASES.values(), ids=CONVERSION_CASES.keys())
def test_conversion_keeps_the_values_own_exception(call, raised):
    with pytest.raises(raised):
        call()


@pytest.mark.parametrize("call, message", [
    (lambda: om.Tensor(3).set(1, Raises(TypeError())), RAISES_CAST),
    (lambda: om.from_list([Raises(ValueError())]), RAISES_CAST),
    (lambda: om.from_list([2 ** 2000]), cast_error("<class 'int'>")),
], ids=["set-type-error", "list-value-error", "list-overflow"])
def test_conversion_without_a_float_form_keeps_the_cast_error(call, message):
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        call()


# --- files that are no pictures ----------------------------------------------------------------

def fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe.png")
    return tmp_path / "pipe.png"


def link_to_fifo(tmp_path):
    (tmp_path / "link.png").symlink_to(fifo(tmp_path))
    return tmp_path / "link.png"


def socket_file(tmp_path):
    path = tmp_path / "socket.png"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
        bound.bind(str(path))  # the file stays when the socket closes
    return path


def cut_jpeg(tmp_path):
    """The first 3000 bytes of a JPEG of about 60 KB."""
    if shutil.which("convert") is None:
        pytest.skip("ImageMagick is not installed (scripts/setup.sh installs it)")
    whole = tmp_path / "whole.jpg"
    subprocess.run(["convert", "-size", "400x300", "-seed", "7", "plasma:", "-quality", "95", str(whole)],
                   check=True, timeout=60)
    data = whole.read_bytes()
    assert len(data) > 30_000
    (tmp_path / "cut.jpg").write_bytes(data[:3000])
    return tmp_path / "cut.jpg"


FILE_CASES = {
    "fifo": (fifo, "not a regular file"),
    "link-to-fifo": (link_to_fifo, "not a regular file"),
    "socket": (socket_file, "not a regular file"),
    "device": (lambda tmp_path: "/dev/zero", "not a regular file"),
    "jpeg-cut-short": (cut_jpeg, "image data is cut short"),
}


@pytest.mark.parametrize("make, what", FILE_CASES.values(), ids=FILE_CASES.keys())
def test_imread_refuses_what_is_no_picture(tmp_path, make, what):
    path = str(make(tmp_path))
    reported = run(f"outcome(lambda: om.imread({path!r}))")
    expect(reported, "RuntimeError", f"read_gray: {what}: {path}")


# --- sub-interpreters --------------------------------------------------------------------------

@pytest.mark.parametrize("package, module", [("_ombrix", "_ombrix"), ("halvane", "halvane._core")],
                         ids=["ombrix", "halvane"])
@pytest.mark.parametrize("main_first", [False, True], ids=["first-import", "after-main"])
def test_sub_interpreter_import_is_refused(package, module, main_first):
    reported = run(f"""
        import _xxsubinterpreters as si
        if {main_first}:
            import {package}
        try:
            si.run_string(si.create(), "import {package}")
            report(raised=None)
        except si.RunFailedError as e:
            report(raised="RunFailedError", message=str(e))
    """, prelude=HELPERS)
    expect(reported, "RunFailedError", f"<class 'ImportError'>: {module}: sub-interpreters are not supported")


# --- the interpreter's exit --------------------------------------------------------------------
# Daemon threads run short calls in a loop while the interpreter exits: each
# comes back for the lock while it finalises, which must not abort the process.

EXIT_CALLS = {
    "to_tensor": "hv.to_tensor(a)",
    "quantile": "hv.quantile(a, 0.5)",
    "canny": "hv.canny(a, 1, 2)",
    "imread": "hv.imread(path)",
}


@pytest.mark.parametrize("call", EXIT_CALLS.values(), ids=EXIT_CALLS.keys())
def test_exit_while_daemon_threads_compute(tmp_path, call):
    reported = run(f"""
        import time
        import numpy as np, halvane as hv
        a = np.zeros((300, 300), np.float32)
        path = {str(tmp_path / "a.png")!r}
        hv.imwrite(path, a)
        started = threading.Event()

        def loop():
            started.set()
            while True:
                {call}

        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        report(raised=None)
    """, prelude=HELPERS)
    expect(reported, None)


# --- an array that another thread writes -------------------------------------------------------

def test_quantile_of_an_array_written_meanwhile_is_one_of_its_values():
    # Each call reads the array twice; the writer makes the two reads disagree.
    reported = run("""
        import numpy as np, halvane as hv
        a = np.ones((256, 256), np.float32)
        done = False

        def write():
            while not done:
                a[:] = 1000
                a[:] = 1

        writer = threading.Thread(target=write)
        writer.start()
        try:
            seen = {hv.quantile(a, 0.999) for _ in range(2000)}
        finally:
            done = True
            writer.join()
        report(seen=sorted(seen))
    """, prelude=HELPERS)
    assert set(reported["seen"]) <= {1.0, 1000.0}, reported


# --- windows -----------------------------------------------------------------------------------

NO_DISPLAY = "show_tensor: no display available (DISPLAY is unset or its X server does not answer)"
OTHER_THREAD = "show_tensor: windows belong to the thread that made the first one"
SERVER_GONE = ("show_tensor: the X server of the windows has gone away (it stopped or restarted); this process "
               "can show no more windows")


def no_key(platform):
    return f"show_tensor: no key can arrive on the '{platform}' platform; give delay_ms > 0"


class Scene:
    """The environment of one window case, built on demand."""

    def __init__(self, request, tmp_path):
        self.request = request
        self.tmp_path = tmp_path
        self.env = {k: v for k, v in os.environ.items() if k not in DISPLAY_VARIABLES}
        self.server = None

    def shared_x(self):
        self.env["DISPLAY"] = self.request.getfixturevalue("xvfb")

    def own_x(self):
        """An X server of this test's own, to be stopped or restarted."""
        self.server = Xvfb()
        self.request.addfinalizer(lambda: self.server.stop())
        self.env["DISPLAY"] = self.server.display

    def wayland_socket(self):
        """A compositor socket that takes connections and never says a word."""
        runtime = self.tmp_path / "runtime"
        runtime.mkdir(mode=0o700)
        self.hold(str(runtime / "wayland-0"))
        self.env["XDG_RUNTIME_DIR"] = str(runtime)

    def silent_x(self):
        """A display whose socket takes connections and never says a word."""
        for number in range(700, 800):
            # libxcb tries the abstract socket first; the file socket must not exist.
            if not os.path.exists(f"/tmp/.X11-unix/X{number}") and self.hold(f"\0/tmp/.X11-unix/X{number}"):
                self.env["DISPLAY"] = f":{number}"
                return
        pytest.skip("no free display number")

    def hold(self, address):
        """Listens on `address` (never accepting) until the test ends; False when it is taken."""
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            server.bind(address)
        except OSError:
            server.close()
            return False
        server.listen(16)
        self.request.addfinalizer(server.close)
        return True

    def interrupt_when_shown(self, child, title):
        """SIGINT once the window is on the screen, so the child is in its wait."""
        child.wait_for_line("waiting")
        deadline = time.monotonic() + 60
        while not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                                 env=self.env, capture_output=True, timeout=30).stdout.split():
            if time.monotonic() > deadline:
                child.fail(f"never showed {title!r}")
            time.sleep(0.1)
        child.process.send_signal(signal.SIGINT)

    def interrupt_while_waiting(self, child):
        child.wait_for_line("waiting")
        time.sleep(0.5)  # the wait has begun: it lasts ten minutes
        child.process.send_signal(signal.SIGINT)

    def restart_server(self, child):
        """Stops the X server under the child's first window and starts another in its place."""
        child.wait_for_line("waiting")
        number = self.server.display[1:]
        self.server.stop()
        self.server = Xvfb(number)
        child.send("go")


T = "t = om.Tensor(40, 60)\n"
SHOW_IN_THREAD = """
def in_thread(title):
    thread = threading.Thread(target=outcome, args=(lambda: om.imshow(t, title, 50),))
    thread.start()
    thread.join()
"""
SHOW_AGAIN_AFTER_SERVER = T + """
om.imshow(t, "Before", 50)
print("waiting", flush=True)
sys.stdin.readline()
outcome(lambda: om.imshow(t, "After", 50))
"""
WAIT_FOR_KEY = T + """
print("waiting", flush=True)
outcome(lambda: om.imshow(t, "Interrupted", 0))
om.imshow(t, "Interrupted", 50)  # the windows still work
"""
WAIT_TEN_MINUTES = T + """
print("waiting", flush=True)
outcome(lambda: om.imshow(t, "Interrupted", 600_000))
"""


SHOW = T + "outcome(lambda: om.imshow(t, 'W', 50))"


def platform(name, then=None):
    """A setup: QT_QPA_PLATFORM=name, after the setup `then`."""
    def setup(scene):
        if then is not None:
            then(scene)
        scene.env["QT_QPA_PLATFORM"] = name
    return setup


def case(setup, body, raised, message, meanwhile=None, window=False):
    return pytest.param(setup, body, raised, message, meanwhile, marks=[pytest.mark.window] if window else [])


WINDOW_CASES = {
    "thread-after-main": case(Scene.shared_x, T + SHOW_IN_THREAD + "om.imshow(t, 'Main', 50)\nin_thread('Thread')",
                              "RuntimeError", OTHER_THREAD, window=True),
    "main-after-thread": case(Scene.shared_x, T + SHOW_IN_THREAD + "in_thread('Thread')\n"
                              "outcome(lambda: om.imshow(t, 'Main', 50))", "RuntimeError", OTHER_THREAD, window=True),
    # Without Qt's Wayland plugin, or with it and a compositor that never answers.
    "wayland-silent": case(platform("wayland", Scene.wayland_socket), SHOW, "RuntimeError", NO_DISPLAY),
    "platform-semicolon": case(platform(";", Scene.shared_x), SHOW, "RuntimeError", NO_DISPLAY, window=True),
    "platform-colon": case(platform(":", Scene.shared_x), SHOW, "RuntimeError", NO_DISPLAY, window=True),
    "x-server-restarts": case(Scene.own_x, SHOW_AGAIN_AFTER_SERVER, "RuntimeError", SERVER_GONE,
                              meanwhile=Scene.restart_server, window=True),
    "x-server-silent": case(Scene.silent_x, SHOW, "RuntimeError", NO_DISPLAY),
    "interrupt-key-wait": case(Scene.shared_x, WAIT_FOR_KEY, "KeyboardInterrupt", "",
                               meanwhile=lambda s, child: s.interrupt_when_shown(child, "Interrupted"), window=True),
    "interrupt-offscreen-wait": case(platform("offscreen"), WAIT_TEN_MINUTES, "KeyboardInterrupt", "",
                                     meanwhile=Scene.interrupt_while_waiting),
    "offscreen-key-wait": case(platform("offscreen"), T + "outcome(lambda: om.imshow(t))", "RuntimeError",
                               no_key("offscreen")),
}


@pytest.mark.parametrize("setup, body, raised, message, meanwhile", WINDOW_CASES.values(), ids=WINDOW_CASES.keys())
def test_window_faults_raise_and_the_process_lives(request, tmp_path, setup, body, raised, message, meanwhile):
    scene = Scene(request, tmp_path)
    setup(scene)
    child = Child(body, scene.env)
    try:
        if meanwhile is not None:
            meanwhile(scene, child)
        reported = child.finish()
    finally:
        child.kill()
    expect(reported, raised, message)
