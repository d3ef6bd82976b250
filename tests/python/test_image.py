import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import _ombrix as om
from support import values

# A 3 x 5 picture (not square, so rows and columns cannot be swapped
# unnoticed) with both ends of the 8-bit range.
GRAY = [[0, 13, 26, 39, 255], [80, 93, 106, 119, 132], [160, 173, 186, 199, 254]]
NO_IMAGE_DATA = "read_gray: No image data"
NO_DISPLAY = "show_tensor: no display available (DISPLAY is unset or its X server does not answer)"
BAD_RANK = "tensor2mat: unsupported image format"


# --- image files, written by hand ----------------------------------------------------------

def write_png(path, rows, colour=False):
    """8-bit PNG, gray or RGB (pixels as (r, g, b) tuples), one IDAT chunk."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    flat = [[v for px in row for v in px] if colour else row for row in rows]
    raw = b"".join(b"\0" + bytes(row) for row in flat)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2 if colour else 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
                     + chunk(b"IEND", b""))
    return path


def write_pnm(path, rows, colour=False):
    """Binary PGM (P5) or PPM (P6)."""
    flat = [v for row in rows for px in row for v in (px if colour else (px,))]
    path.write_bytes(f"{'P6' if colour else 'P5'}\n{len(rows[0])} {len(rows)}\n255\n".encode() + bytes(flat))
    return path


def write_text(path, text):
    path.write_text(text)
    return path


def write_jpeg(path, rows):
    if shutil.which("convert") is None:
        pytest.skip("ImageMagick is not installed (scripts/setup.sh installs it)")
    source = write_pnm(path.with_suffix(".ppm"), rows, colour=True)
    subprocess.run(["convert", str(source), str(path)], check=True, timeout=30)
    return path


def as_gray_rgb(rows):
    return [[(v, v, v) for v in row] for row in rows]


# --- imread --------------------------------------------------------------------------------

@pytest.mark.parametrize("write, rows", [
    (lambda p, rows: write_png(p / "g.png", rows), GRAY),
    (lambda p, rows: write_pnm(p / "g.pgm", rows), GRAY),
    # Colour pixels with equal channels convert to exactly that gray.
    (lambda p, rows: write_png(p / "c.png", as_gray_rgb(rows), colour=True), GRAY),
    (lambda p, rows: write_png(p / "one.png", rows), [[200]]),
], ids=["png-gray", "pgm", "png-rgb", "png-1x1"])
def test_imread_reads_lossless_pixels_exactly(tmp_path, write, rows):
    t = om.imread(str(write(tmp_path, rows)))
    assert (t.rank, t.dims) == (2, [len(rows), len(rows[0])])
    assert values(t) == [[float(v) for v in row] for row in rows]


@pytest.mark.parametrize("write", [
    lambda p, rows: write_png(p / "c.png", rows, colour=True),
    lambda p, rows: write_jpeg(p / "c.jpg", rows),
], ids=["png", "jpeg"])
def test_imread_turns_colour_pictures_into_gray(tmp_path, write):
    rows = [[(255 * (c % 2), 40 * r, 255 - 30 * c) for c in range(7)] for r in range(4)]
    t = om.imread(str(write(tmp_path, rows)))
    assert (t.rank, t.dims) == (2, [4, 7])
    assert all(v == int(v) and 0 <= v <= 255 for row in values(t) for v in row)


@pytest.mark.parametrize("make_path", [
    lambda p: str(write_pnm(p / "g.pgm", GRAY)).encode(),
    lambda p: bytearray(str(write_pnm(p / "g.pgm", GRAY)).encode()),
    # Bytes reach the file system as they are, even when they are not UTF-8.
    lambda p: os.fsencode(write_pnm(p / os.fsdecode(b"\xff\xfe.pgm"), GRAY)),
    lambda p: str(write_pnm(p / "grau_\u00fc\u00df.pgm", GRAY)),
], ids=["bytes", "bytearray", "bytes-not-utf8", "str-not-ascii"])
def test_imread_takes_every_kind_of_path(tmp_path, make_path):
    assert values(om.imread(make_path(tmp_path))) == [[float(v) for v in row] for row in GRAY]


@pytest.mark.parametrize("make_path, message", [
    (lambda p: "", "imread: path is empty"),
    (lambda p: b"", "imread: path is empty"),
    (lambda p: str(p / "missing.png"), NO_IMAGE_DATA),
    (lambda p: str(p), NO_IMAGE_DATA),
    (lambda p: str(write_text(p / "notes.png", "not a picture\n")), NO_IMAGE_DATA),
    (lambda p: str(write_text(p / "empty.pgm", "")), NO_IMAGE_DATA),
    # The part before the null byte names a real picture: it must not be read.
    (lambda p: str(write_pnm(p / "g.pgm", GRAY)) + "\0.txt", "read_gray: path contains a null byte"),
], ids=["empty-str", "empty-bytes", "missing", "directory", "text-file", "empty-file", "null-byte"])
def test_imread_refuses(tmp_path, make_path, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        om.imread(make_path(tmp_path))


# --- argument conversion ------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: om.imread(None),
    lambda: om.imread(3),
    lambda: om.imread(pathlib.Path("g.png")),
    lambda: om.imshow(None),
    lambda: om.imshow([[1.0, 2.0]]),
    lambda: om.imshow(om.Tensor(2, 2), 5),
    lambda: om.imshow(om.Tensor(2, 2), "t", 1.5),
    lambda: om.imshow(om.Tensor(2, 2), "t", 2**31),
], ids=["path-none", "path-int", "path-pathlib", "tensor-none", "tensor-list", "title-int",
        "delay-float", "delay-beyond-int32"])
def test_arguments_of_the_wrong_type_are_refused(no_display, call):
    # Without a display, a call that got through by mistake fails cleanly.
    with pytest.raises(TypeError):
        call()


# --- imshow, in child processes: the window backend can end the process -----------------

CHILD_PRELUDE = """
import json, subprocess, time
import _ombrix as om

nan = float("nan")

def tensor(rows):
    t = om.Tensor(len(rows), len(rows[0]))
    for r, row in enumerate(rows):
        for c, v in enumerate(row):
            t.set(r, c, v)
    return t

def snapshot(t):  # repr keeps NaN comparable
    return [repr(t.get(r, c)) for r in range(t.dims[0]) for c in range(t.dims[1])]

def report(**fields):
    print(json.dumps(fields), flush=True)
"""


def start_child(body):
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_child(child, timeout=30):
    """Waits for the child and returns what it reported; a hang or a crash fails."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"imshow child still running after {timeout} s; stderr:\n{err}")
    if child.returncode < 0:
        pytest.fail(f"imshow child killed by {signal.Signals(-child.returncode).name}; stderr:\n{err}")
    assert child.returncode == 0, err
    return json.loads(out.splitlines()[-1])


def run_child(body, timeout=30):
    return finish_child(start_child(body), timeout)


def xdotool(*args, timeout=30):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout,
                          check=True).stdout


def find_window(title, child, timeout=30):
    """Id of the visible window named exactly `title`, once it appears."""
    deadline = time.monotonic() + timeout
    while child.poll() is None and time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                               capture_output=True, text=True, timeout=30).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    child.kill()
    pytest.fail(f"no window {title!r} (child exit status {child.wait()}); stderr:\n{child.communicate()[1]}")


def press_key(window):
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--window", window, "space")


# Two bands of four 64-pixel blocks. Every value is one that rounding,
# clamping or scaling would show differently from truncating to the low byte.
BLOCK = 64
BAND_ROWS = 32
TOP = [12.9, 256.0, -1.0, 300.0]
BOTTOM = [254.7, -300.0, float("nan"), 128.5]
TOP_PIXELS = [12, 0, 255, 44]
BOTTOM_PIXELS = [254, 212, 0, 128]
PATTERN = [[band[c // BLOCK] for c in range(4 * BLOCK)] for band in (TOP, BOTTOM) for _ in range(BAND_ROWS)]


def gray_runs(ppm):
    """Rows of the screenshot as runs [gray or None, length, x]."""
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
    width, height, maxval = map(int, m.groups())
    assert maxval == 255
    pixels = ppm[m.end():]
    rows = []
    for y in range(height):
        runs = []
        line = pixels[3 * width * y:3 * width * (y + 1)]
        for x in range(width):
            r, g, b = line[3 * x:3 * x + 3]
            v = r if r == g == b else None
            if runs and runs[-1][0] == v:
                runs[-1][1] += 1
            else:
                runs.append([v, 1, x])
        rows.append(runs)
    return rows


def band_rows(rows, pixels):
    """(y, x, block width) of every row that shows the four blocks of `pixels` side by side."""
    found = []
    for y, runs in enumerate(rows):
        for i in range(len(runs) - 3):
            window = runs[i:i + 4]
            widths = [run[1] for run in window]
            if [run[0] for run in window] == pixels and max(widths) - min(widths) <= 1 and min(widths) >= 16:
                found.append((y, window[0][2], widths[0]))
    return found


def shown_bands(window, timeout=15):
    """Rows of the top and bottom band in a screenshot, once the window is painted."""
    deadline = time.monotonic() + timeout
    while True:
        ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], capture_output=True,
                             timeout=30, check=True).stdout
        rows = gray_runs(ppm)
        top, bottom = band_rows(rows, TOP_PIXELS), band_rows(rows, BOTTOM_PIXELS)
        if (top and bottom) or time.monotonic() > deadline:
            return top, bottom
        time.sleep(0.2)


@pytest.mark.window
@pytest.mark.parametrize("args, title", [
    ("", "Halvane"),
    (", 'Edges [1/2] *', -1", "Edges [1/2] *"),
    (", title=b'Bytes title', delay_ms=0", "Bytes title"),
], ids=["defaults", "title-and-negative-delay", "bytes-title"])
def test_imshow_shows_truncated_pixels_until_a_key(display, args, title):
    child = start_child(f"""
        t = tensor({PATTERN!r})
        before = snapshot(t)
        result = om.imshow(t{args})
        report(result=repr(result), unchanged=snapshot(t) == before)
    """)
    try:
        window = find_window(title, child)
        top, bottom = shown_bands(window)
        time.sleep(0.5)
        waiting = child.poll() is None
        press_key(window)
        reported = finish_child(child)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert waiting, "imshow returned before a key was pressed"
    assert reported == {"result": "None", "unchanged": True}
    # Both bands are shown whole, at one scale (the window may scale the
    # image), the bottom band right under the top one, left edges aligned.
    assert top and bottom, "the pixels shown do not follow the truncation rule"
    assert min(len(top), len(bottom)) >= BAND_ROWS and abs(len(top) - len(bottom)) <= 1
    assert [y for y, _, _ in top + bottom] == list(range(top[0][0], top[0][0] + len(top) + len(bottom)))
    assert {(x, w) for _, x, w in top} == {(x, w) for _, x, w in bottom}


@pytest.mark.window
def test_imshow_with_a_delay_returns_without_a_key(display):
    reported = run_child("""
        start = time.monotonic()
        result = om.imshow(tensor([[1.0, 2.0], [3.0, 4.0]]), "Timed", 300)
        report(result=repr(result), seconds=time.monotonic() - start)
    """)
    assert reported["result"] == "None"
    assert 0.25 <= reported["seconds"] < 20


@pytest.mark.window
@pytest.mark.parametrize("make, title", [
    ("om.Tensor(5)", "Rank one"),
    ("om.Tensor(2, 3, 4)", "Rank three"),
], ids=["rank-1", "rank-3"])
def test_imshow_refuses_other_ranks_after_making_the_window(display, make, title):
    reported = run_child(f"""
        try:
            om.imshow({make}, {title!r})
            message = None
        except RuntimeError as e:
            message = str(e)
        windows = subprocess.run(["xdotool", "search", "--name", "^{title}$"],
                                 capture_output=True, text=True, timeout=30).stdout.split()
        report(message=message, windows=len(windows))
    """)
    assert reported == {"message": BAD_RANK, "windows": 1}


def free_display_number():
    """A display number no X server listens on."""
    return next(n for n in range(500, 600)
                if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"))


@pytest.mark.parametrize("env", [
    {},
    {"DISPLAY": ""},
    {"DISPLAY": "dead"},
    {"QT_QPA_PLATFORM": "xcb"},
    {"QT_QPA_PLATFORM": "wayland"},
], ids=["unset", "empty", "no-server", "xcb-unset", "wayland-no-compositor"])
def test_imshow_without_a_display_raises_and_the_process_lives(no_display, monkeypatch, env):
    for name, value in env.items():
        monkeypatch.setenv(name, f":{free_display_number()}" if value == "dead" else value)
    reported = run_child("""
        t = tensor([[1.0, 2.0]])
        try:
            om.imshow(t, "Nowhere", 50)
            message = None
        except RuntimeError as e:
            message = str(e)
        report(message=message)
    """)
    assert reported == {"message": NO_DISPLAY}


@pytest.mark.parametrize("platform", ["offscreen", "minimal", "xcb;offscreen"])
def test_imshow_draws_without_a_display_on_a_headless_platform(no_display, monkeypatch, platform):
    monkeypatch.setenv("QT_QPA_PLATFORM", platform)
    reported = run_child("""
        report(result=repr(om.imshow(tensor([[1.0, 2.0]]), "Offscreen", 50)))
    """)
    assert reported == {"result": "None"}


# --- the demo ------------------------------------------------------------------------------

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_demo(*args, cwd=None):
    return subprocess.run([sys.executable, str(EXAMPLES / "demo.py"), *args], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def test_shipped_scene_is_what_its_generator_draws(tmp_path):
    subprocess.run([sys.executable, str(EXAMPLES / "make_scene.py"), str(tmp_path / "scene.png")],
                   check=True, capture_output=True, timeout=120)
    assert (tmp_path / "scene.png").read_bytes() == (EXAMPLES / "scene.png").read_bytes()


def test_demo_writes_every_stage_without_a_display(no_display, tmp_path):
    done = run_demo("--out", str(tmp_path))
    assert done.returncode == 0, done.stderr
    sizes = {"1_imread": [240, 320], "2_gaussian_blur": [240, 320], "3_sobel_operator": [240, 320],
             "4_non_max_suppression": [240, 320], "5_hysteresis": [240, 320]}
    stages = {name: om.imread(str(tmp_path / f"{name}.png")) for name in sizes}
    assert {name: t.dims for name, t in stages.items()} == sizes
    # The first stage's file holds exactly the pixels read from the scene.
    assert values(stages["1_imread"]) == values(om.imread(str(EXAMPLES / "scene.png")))
    assert {v for row in values(stages["5_hysteresis"]) for v in row} == {0.0, 255.0}
    assert "cannot show windows" in done.stdout and "instead" not in done.stdout


def test_demo_without_a_display_or_out_writes_the_stages_and_says_where(no_display, tmp_path):
    done = run_demo(cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"writing every stage to {tmp_path / 'demo-out'} instead" in done.stdout
    assert sorted(p.name for p in (tmp_path / "demo-out").iterdir()) == [
        "1_imread.png", "2_gaussian_blur.png", "3_sobel_operator.png", "4_non_max_suppression.png",
        "5_hysteresis.png"]
