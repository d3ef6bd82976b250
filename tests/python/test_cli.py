"""The `halvane` command, run for real in a child process on small generated images."""

import fcntl
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

import numpy as np
import pytest

import halvane as hv
from halvane import batch
from halvane.batch.progress import printable

STAGES = ("gaussian_blur", "sobel_operator", "non_max_suppression", "double_threshold")
SUMMARY = re.compile(r"halvane: (\d+) done, (\d+) failed, (\d+) skipped in [\d.]+ s, [\d.]+ megapixels/s\n\Z")


def edges(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "halvane", "edges", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def picture(rows, cols, seed):
    """Bright and dark boxes on a ramp with noise: edges of every direction."""
    rng = np.random.default_rng(seed)
    img = np.linspace(0, 60, cols)[None, :] + np.zeros((rows, 1))
    for _ in range(6):
        r, c = rng.integers(0, rows - 4), rng.integers(0, cols - 4)
        img[r:r + rng.integers(4, rows // 2), c:c + rng.integers(4, cols // 2)] = rng.integers(0, 256)
    return np.clip(img + rng.normal(0, 3, img.shape), 0, 255).astype(np.uint8)


def make(path, rows=40, cols=56, seed=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    hv.imwrite(path, picture(rows, cols, seed))
    return path


def as_8_bit(a):
    """What hv.imwrite stores: rounded to nearest, saturated to 0..255, NaN as 0."""
    a = np.nan_to_num(np.asarray(a, np.float64), nan=0.0)
    return np.clip(np.rint(a), 0, 255).astype(np.float32)


def chain_stages(image, low, high, times, suppression="gradient", scale="absolute", border="reflect"):
    """The stage images --stages promises: those of hv.canny's chain on the image padded once."""
    padded = image
    if border != "valid":
        padded = np.pad(image, 2 * times + 1, mode={"replicate": "edge"}.get(border, border))
    blurred = hv.gaussian_blur(padded, times, border="valid")
    gx, gy, m = hv.sobel(blurred, border="valid")
    gradient = hv.sobel_operator(blurred, border="valid")
    gradients = {"gx": gx, "gy": gy} if suppression == "gradient" else {}
    thin = hv.non_max_suppression(gradient if scale == "relative" else m, suppression, **gradients)
    at = (hv.quantile(m, low), hv.quantile(m, high)) if scale == "quantile" else (low, high)
    return {"gaussian_blur": hv.gaussian_blur(image, times, border=border), "sobel_operator": gradient,
            "non_max_suppression": thin, "double_threshold": hv.double_threshold(thin, *at),
            None: hv.canny(image, low, high, times, suppression=suppression, scale=scale, border=border)}


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def counts(stderr):
    found = SUMMARY.search(stderr)
    assert found, stderr
    return tuple(int(n) for n in found.groups())


@pytest.fixture
def shots(tmp_path):
    """A folder with images at two depths, an upper-case extension and a file that is no image."""
    folder = tmp_path / "shots"
    for i, name in enumerate(["a.png", "b.PNG", "deep/er/c.tif", "deep/d.bmp"]):
        make(folder / name, seed=i)
    (folder / "notes.txt").write_text("not an image")
    return folder


# --- what gets written --------------------------------------------------------------------

@pytest.mark.parametrize("options, low, high, times, chain, fmt", [
    ([], 40, 100, 1, {}, "png"),
    (["--low", "30", "--high", "90", "--times", "2", "--format", "TIFF", "-j", "1", "--suppression", "lines",
      "--scale", "relative", "--border", "valid"], 30, 90, 2,
     {"suppression": "lines", "scale": "relative", "border": "valid"}, "tiff"),
])
def test_edge_maps_mirror_the_inputs_and_equal_canny(tmp_path, shots, options, low, high, times, chain, fmt):
    single = make(tmp_path / "single" / "e.jpeg", seed=9)
    done = edges(shots, single, "-o", tmp_path / "out", *options)
    assert done.returncode == 0, done.stderr
    expected = {"a": "a.png", "b": "b.PNG", "deep/er/c": "deep/er/c.tif", "deep/d": "deep/d.bmp", "e": None}
    assert files(tmp_path / "out") == sorted(f"{stem}.{fmt}" for stem in expected)
    for stem, source in expected.items():
        image = hv.imread(shots / source if source else single)
        written = hv.imread(tmp_path / "out" / f"{stem}.{fmt}")
        np.testing.assert_array_equal(written, as_8_bit(hv.canny(image, low, high, times, **chain)))
    assert counts(done.stderr) == (5, 0, 0)


@pytest.mark.parametrize("low, high, chain", [
    (25, 70, {}),
    (0.5, 0.9, {"suppression": "lines", "scale": "quantile", "border": "edge"}),
    (20, 60, {"suppression": "lines", "scale": "relative", "border": "valid"}),
])
def test_stages_are_written_beside_the_edge_map(tmp_path, low, high, chain):
    source = make(tmp_path / "in" / "p.png", rows=30, cols=44)
    options = [a for name, value in chain.items() for a in (f"--{name}", value)]
    done = edges(source, "-o", tmp_path / "out", "--stages", "--low", low, "--high", high, "--times", "2", *options)
    assert done.returncode == 0, done.stderr
    assert files(tmp_path / "out") == sorted(["p.png"] + [f"p.{stage}.png" for stage in STAGES])
    image = hv.imread(source)
    expected = chain_stages(image, low, high, 2, **chain)
    for stage, values in expected.items():
        written = hv.imread(tmp_path / "out" / (f"p.{stage}.png" if stage else "p.png"))
        np.testing.assert_array_equal(written, as_8_bit(values), err_msg=str(stage))
    assert set(np.unique(as_8_bit(expected["double_threshold"]))) <= {0, 50, 255}


def test_output_folder_inside_the_input_is_not_searched(tmp_path, shots):
    for _ in range(2):  # the second run must not take the first run's outputs for inputs
        done = edges(shots, "-o", shots / "edges", "--quiet")
        assert done.returncode == 0, done.stderr
    assert files(shots / "edges") == ["a.png", "b.png", "deep/d.png", "deep/er/c.png"]


def test_keep_extension_gives_inputs_of_one_name_outputs_of_their_own(tmp_path, shots):
    make(shots / "a.jpg", seed=7)
    done = edges(shots, "-o", tmp_path / "out", "--keep-extension", "--stages")
    assert done.returncode == 0, done.stderr
    sources = ["a.jpg", "a.png", "b.PNG", "deep/d.bmp", "deep/er/c.tif"]
    assert files(tmp_path / "out") == sorted(f"{source}.{kind}png" for source in sources
                                             for kind in ["", *(f"{stage}." for stage in STAGES)])
    for source in sources:
        np.testing.assert_array_equal(hv.imread(tmp_path / "out" / f"{source}.png"),
                                      as_8_bit(hv.canny(hv.imread(shots / source), 40, 100)), err_msg=source)


# --- failures -------------------------------------------------------------------------------

def test_a_corrupt_file_fails_alone(tmp_path, shots):
    (shots / "deep" / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n but nothing after")
    done = edges(shots, "-o", tmp_path / "out")
    assert done.returncode == 1
    assert re.search(r"halvane: .*deep/broken\.png", done.stderr)
    assert files(tmp_path / "out") == ["a.png", "b.png", "deep/d.png", "deep/er/c.png"]
    assert counts(done.stderr) == (4, 1, 0)


def test_an_output_that_cannot_be_written_fails_alone(tmp_path, shots):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "deep").write_text("a file where a folder must go")
    done = edges(shots, "-o", tmp_path / "out")
    assert done.returncode == 1
    assert len(re.findall(r"halvane: .*deep/.*\.(bmp|tif)", done.stderr)) == 2, done.stderr
    assert "cannot make the folder" in done.stderr
    assert files(tmp_path / "out") == ["a.png", "b.png", "deep"]
    assert counts(done.stderr) == (2, 2, 0)


def test_an_output_folder_that_cannot_be_made(tmp_path, shots):
    (tmp_path / "file").write_text("")
    done = edges(shots, "-o", tmp_path / "file" / "out")
    assert done.returncode == 1
    assert "cannot make the output folder" in done.stderr and "Not a directory" in done.stderr


@pytest.fixture
def read_only_folder(tmp_path):
    """A folder no one may write into; for root, whom modes do not stop, an immutable one."""
    folder = tmp_path / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    immutable = False
    if os.access(folder, os.W_OK):
        made = shutil.which("chattr") and subprocess.run(["chattr", "+i", folder], capture_output=True).returncode == 0
        if not made:
            pytest.skip("this user writes into read-only folders and cannot make one immutable")
        immutable = True
    yield folder
    if immutable:
        subprocess.run(["chattr", "-i", folder], check=True)
    folder.chmod(0o755)


def test_a_read_only_output_folder(shots, read_only_folder):
    done = edges(shots, "-o", read_only_folder)
    assert done.returncode == 1
    assert files(read_only_folder) == []
    assert len(re.findall(rf"halvane: .*: cannot (write|make the folder) {read_only_folder}/", done.stderr)) == 4
    assert counts(done.stderr) == (0, 4, 0)


@pytest.mark.parametrize("made, args, message", [
    (["a.jpg"], ["shots/a.png", "shots/a.jpg", "-o", "out"],
     "shots/a.png and shots/a.jpg would both be written to out/a.png"),
    (["deep/er/d.png"], ["shots/deep", "shots/deep/er", "-o", "out"],
     "shots/deep/d.bmp and shots/deep/er/d.png would both be written to out/d.png"),
    ([], ["shots", "shots/a.png", "-o", "out"], "shots/a.png is given twice"),
    ([], ["shots/a.png", "-o", "shots"], "shots/a.png would be replaced by its own edge map"),
    ([], ["shots", "-o", "shots"], "the output folder shots is the input folder shots"),
    (["other/er/c.png"], ["shots/other", "shots/deep/er", "-o", "shots/deep", "--format", "tif"],
     "the output shots/deep/er/c.tif of shots/other/er/c.png would replace the input shots/deep/er/c.tif"),
    ([], ["shots", "missing", "-o", "out"], "missing: no such file or folder"),
])
def test_refused_before_any_work(tmp_path, shots, made, args, message):
    for i, name in enumerate(made):
        make(shots / name, seed=10 + i)
    before = files(tmp_path)
    done = edges(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert files(tmp_path) == before


def test_every_clash_is_named(tmp_path, shots):
    for name in ["a.jpg", "b.bmp", "b.tif", "deep/er/c.png"]:
        make(shots / name)
    done = edges("shots", "-o", "out", "--stages", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "halvane: shots/a.jpg and shots/a.png would both be written to out/a.png",
        "halvane: shots/b.PNG, shots/b.bmp and shots/b.tif would all be written to out/b.png",
        "halvane: shots/deep/er/c.png and shots/deep/er/c.tif would both be written to out/deep/er/c.png",
        "halvane: --keep-extension names the outputs after the whole input name (a.jpg.png, a.png.png) "
        "and tells them apart"]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("out", ["same", "same/.", "link"])
def test_an_input_folder_is_never_the_output_folder(tmp_path, out):
    """Refused on the first run, which would have written beside the inputs, and on any later one."""
    same = tmp_path / "same"
    make(same / "a.jpg")
    make(same / "deep" / "c.tif", seed=1)
    (tmp_path / "link").symlink_to("same")
    message = f"halvane: the output folder {out} is the input folder same; choose another output folder"
    for earlier in [[], ["a.png", "deep/c.png"]]:  # what the first run would have left
        for name in earlier:
            make(same / name, seed=5)
        before = files(tmp_path)
        for skip in [[], ["--skip-existing"]]:
            done = edges("same", "-o", out, *skip, cwd=tmp_path)
            assert done.returncode == 2
            assert done.stderr.startswith(message), done.stderr
            assert files(tmp_path) == before


@pytest.mark.parametrize("args, message", [
    (["shots"], "the following arguments are required: -o"),
    (["shots", "-o", "out", "--low", "70", "--high", "60"], "error: --low must be <= --high, got --low=70.0"),
    (["shots", "-o", "out", "--low", "nan"], "error: --low must be a number, got NaN"),
    (["shots", "-o", "out", "--scale", "relative", "--high", "300"], "use --scale absolute for raw magnitudes"),
    (["shots", "-o", "out", "--scale", "quantile"], "error: --low must be a quantile in [0, 1], got 40.0"),
    (["shots", "-o", "out", "--border", "wrap"], "invalid choice: 'wrap'"),
    (["shots", "-o", "out", "-j", "0"], "must be at least 1"),
    (["shots", "-o", "out", "--times", "x"], "not a whole number"),
    (["shots", "-o", "out", "--format", "gif"], "invalid choice: 'gif'"),
    (["shots", "-o", "shots/a.png"], "is a file, not a folder"),
])
def test_usage_errors(tmp_path, shots, args, message):
    done = edges("edges", *args, cwd=tmp_path) if args else None
    assert done.returncode == 2
    assert message in done.stderr
    assert not (tmp_path / "out").exists()


# --- resuming and stopping ------------------------------------------------------------------

def test_skip_existing_does_only_what_is_missing(tmp_path, shots):
    out = tmp_path / "out"
    assert edges(shots, "-o", out).returncode == 0
    (out / "deep" / "d.png").unlink()
    hv.imwrite(out / "a.png", np.zeros((2, 2)))  # stands in for a finished file: must stay as it is
    done = edges(shots, "-o", out, "--skip-existing")
    assert done.returncode == 0, done.stderr
    assert counts(done.stderr) == (1, 0, 3)
    assert hv.imread(out / "a.png").shape == (2, 2)
    np.testing.assert_array_equal(hv.imread(out / "deep" / "d.png"),
                                  as_8_bit(hv.canny(hv.imread(shots / "deep" / "d.bmp"), 40, 100)))


def leftover(folder, age, name=None):
    """A temporary file as hv.imwrite makes one (or named `name`), last written `age` seconds ago."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / (name or hv.files.temporary_name())
    path.write_bytes(b"half an image")
    os.utime(path, (time.time() - age,) * 2)
    return path


def test_a_run_removes_the_temporary_files_a_killed_run_left(tmp_path, shots):
    out = tmp_path / "out"
    stale = [leftover(out, 120), leftover(out / "deep" / "er", 86400)]
    kept = [leftover(out, 1),  # maybe another run's, writing it now
            leftover(out, 120, ".notes.txt.k3j9x0qa.part"),  # not named as ours
            leftover(out / "more", 120),  # in an input folder
            leftover(out, 120, "x.png.part")]
    done = edges(shots, out / "more", "-o", out, "--skip-existing")
    assert done.returncode == 0, done.stderr
    assert "halvane: removed 2 temporary files that an earlier run left in" in done.stderr
    assert [os.path.exists(path) for path in stale + kept] == [False] * len(stale) + [True] * len(kept)
    assert counts(done.stderr) == (4, 0, 0)


def test_sigint_in_a_batch_leaves_only_complete_files(tmp_path):
    source = make(tmp_path / "one.png", rows=400, cols=500)
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(300):
        shutil.copyfile(source, folder / f"{i:03}.png")
    out = tmp_path / "out"
    with subprocess.Popen([sys.executable, "-m", "halvane", "edges", folder, "-o", out, "-j", "2", "--stages"],
                          stderr=subprocess.PIPE, text=True) as child:
        try:
            assert child.stderr.readline().startswith("[1/300]")
            child.send_signal(signal.SIGINT)
            _, rest = child.communicate(timeout=60)
        finally:
            child.kill()  # a child that hangs must not outlive the test
    assert child.returncode == 130, rest
    assert "halvane: interrupted: " in rest

    stages = chain_stages(hv.imread(source), 40, 100, 1)
    expected = {"png" if stage is None else f"{stage}.png": values for stage, values in stages.items()}
    written = files(out)
    assert 0 < len(written) < 300 * len(expected)
    for name in written:  # no temporary files; each one whole
        number, kind = name.split(".", 1)
        assert re.fullmatch(r"\d{3}", number) and kind in expected, name
        np.testing.assert_array_equal(hv.imread(out / name), as_8_bit(expected[kind]), err_msg=name)

    # A job writes its edge map last: those with one are whole and are skipped.
    finished = sum(name.count(".") == 1 for name in written)
    resumed = edges(folder, "-o", out, "--stages", "--skip-existing")
    assert resumed.returncode == 0, resumed.stderr
    assert counts(resumed.stderr) == (300 - finished, 0, finished)
    assert len(files(out)) == 300 * len(expected)


def test_ctrl_c_is_taken_between_the_waits_of_a_batch_not_where_it_lands(tmp_path):
    # Raised wherever the main thread is, KeyboardInterrupt can cut a callback
    # or the futures' own locking half way (a batch once hung so).
    folder = tmp_path / "many"
    for i in range(40):
        make(folder / f"{i:02}.png")
    seen = []

    def report(result):
        if not seen:
            signal.raise_signal(signal.SIGINT)
        seen.append(result.status)

    summary = batch.run(batch.plan([str(folder)], str(tmp_path / "out")), batch.Options(), batch.Threads(2),
                        report=report)
    assert summary.interrupted and 0 < summary.done < 40
    assert len(seen) == summary.seen  # every report made whole
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


# --- what the user sees ---------------------------------------------------------------------

def test_quiet_prints_nothing_on_success_and_lines_otherwise(tmp_path, shots):
    quiet = edges(shots, "-o", tmp_path / "quiet", "-q")
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")
    loud = edges(shots, "-o", tmp_path / "loud")
    lines = loud.stderr.splitlines()
    assert loud.stdout == "" and len(lines) == 5
    assert sorted(re.sub(r"^\[\d/4\] ", "", line) for line in lines[:4]) == sorted(
        f"{shots / a} -> {tmp_path / 'loud' / b}"
        for a, b in [("a.png", "a.png"), ("b.PNG", "b.png"), ("deep/er/c.tif", "deep/er/c.png"),
                     ("deep/d.bmp", "deep/d.png")])


def on_terminal(*args, columns=80):
    """(exit status, what the command showed) with standard error on a terminal `columns` wide."""
    main, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    done = subprocess.run([sys.executable, "-m", "halvane", "edges", *map(str, args)],
                          stderr=child, stdout=subprocess.PIPE, timeout=120)
    os.close(child)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other side is closed and drained
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    return done.returncode, shown.decode()


def test_progress_bar_on_a_terminal(tmp_path, shots):
    status, text = on_terminal(shots, "-o", tmp_path / "out")
    assert status == 0
    assert re.search(r"\r4/4 \[#+\] [\d.]+ images/s, 0:00 left", text), text
    assert counts(text.replace("\r\n", "\n").split("\r\x1b[K")[-1]) == (4, 0, 0)


@pytest.fixture
def loops(shots):
    """shots with two entries that cannot be searched: links in a loop, with image names."""
    (shots / "loop1.png").symlink_to("loop2.png")
    (shots / "deep" / "loop2.png").symlink_to("../loop1.png")
    (shots / "loop2.png").symlink_to("deep/loop2.png")
    return shots


def test_what_cannot_be_searched_counts_among_the_files(tmp_path, loops):
    done = edges(loops, "-o", tmp_path / "out")
    assert done.returncode == 1
    seen = [tuple(map(int, found)) for found in re.findall(r"^\[(\d+)/(\d+)\]", done.stderr, re.M)]
    assert [total for _, total in seen] == [7] * 4 and max(seen) <= (7, 7), done.stderr
    assert "halvane: why 3 failed: Too many levels of symbolic links (3)" in done.stderr
    assert counts(done.stderr) == (4, 3, 0)

    status, text = on_terminal(loops, "-o", tmp_path / "bar", columns=50)
    assert status == 1
    drawn = [part.replace("\x1b[K", "") for part in re.split(r"\r\n|\r|\n", text)]
    assert re.search(r"^7/7 \[#+\] ", "\n".join(drawn), re.M), text
    assert all(len(line) < 50 for line in drawn if re.match(r"\d+/\d+ ", line)), text


@pytest.mark.parametrize("text, shown", [
    ("evil\nhalvane: 9 done\r.png", "evil\\nhalvane: 9 done\\r.png"),
    ("bad\x1b[2K\x1b[1A\x7f\x9b.png", "bad\\x1b[2K\\x1b[1A\\x7f\\x9b.png"),
    (os.fsdecode(b"caf\xe9\xff.png"), "caf\\xe9\\xff.png"),
    ("\u202egnp.exe\u2028", "\\u202egnp.exe\\u2028"),
    ("lone \ud800", "lone \\ud800"),
    ("café, 写真, tab\there", "café, 写真, tab\\there"),
])
def test_printable_escapes_what_a_terminal_would_obey(text, shown):
    assert printable(text) == shown


def test_file_names_cannot_forge_lines_or_move_the_cursor(tmp_path):
    folder = tmp_path / "names"
    names = [b"evil\nhalvane: 9 done, 0 failed, 0 skipped in 0.00 s, 0.0 megapixels/s\n.png",
             b"bad\x1b[2K\x1b[1A\r.png", b"x\xff.png"]
    for i, name in enumerate(names):
        make(folder / os.fsdecode(name), seed=i)
    (folder / os.fsdecode(b"broken\x1b]0;title\x07.png")).write_bytes(b"no image")
    done = subprocess.run([sys.executable, "-m", "halvane", "edges", folder, "-o", tmp_path / "out"],
                          capture_output=True, timeout=120)
    assert done.returncode == 1
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", done.stderr), done.stderr
    text = done.stderr.decode()
    assert len(text.splitlines()) == 5 and counts(text) == (3, 1, 0)
    assert "evil\\nhalvane: 9 done, 0 failed, 0 skipped in 0.00 s, 0.0 megapixels/s\\n.png -> " in text
    assert "bad\\x1b[2K\\x1b[1A\\r.png -> " in text and "x\\xff.png -> " in text
    assert "halvane: " in text and "broken\\x1b]0;title\\x07.png" in text


@pytest.fixture(params=["/dev/full", "closed pipe"])
def failing_stream(request):
    """A file descriptor that fails every write."""
    if request.param == "closed pipe":
        read_end, fd = os.pipe()
        os.close(read_end)
    elif os.path.exists(request.param):
        fd = os.open(request.param, os.O_WRONLY)
    else:
        pytest.skip(f"no {request.param} here")
    yield fd
    os.close(fd)


@pytest.mark.parametrize("broken, status", [(False, 0), (True, 1)])
def test_a_failing_standard_error_stops_no_file(tmp_path, shots, failing_stream, broken, status):
    if broken:
        (shots / "broken.png").write_bytes(b"no image")
    done = subprocess.run([sys.executable, "-m", "halvane", "edges", shots, "-o", tmp_path / "out", "-j", "2"],
                          stderr=failing_stream, timeout=120)
    assert done.returncode == status
    assert files(tmp_path / "out") == ["a.png", "b.png", "deep/d.png", "deep/er/c.png"]


@pytest.mark.parametrize("stdout, status, message", [
    ("closed pipe", 141, ""),
    ("/dev/full", 1, "halvane: cannot write to standard output: No space left on device\n"),
])
def test_info_on_a_failing_standard_output(stdout, status, message):
    if stdout == "closed pipe":
        read_end, fd = os.pipe()
        os.close(read_end)
    elif os.path.exists(stdout):
        fd = os.open(stdout, os.O_WRONLY)
    else:
        pytest.skip(f"no {stdout} here")
    try:
        done = subprocess.run([sys.executable, "-m", "halvane", "info"], stdout=fd, stderr=subprocess.PIPE,
                              text=True, timeout=60)
    finally:
        os.close(fd)
    assert (done.returncode, done.stderr) == (status, message)


def test_the_command_is_installed_and_tells_about_itself():
    command = shutil.which("halvane", path=os.path.dirname(sys.executable))
    assert command is not None
    done = subprocess.run([command, "info"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(":", 1) for line in done.stdout.splitlines())
    assert {name: value.strip() for name, value in lines.items() if name not in ("OpenCV", "cores")} == {
        "halvane": hv.__version__, "SIMD path": hv.simd()}
    assert re.fullmatch(r"\d+\.\d+\.\d+", lines["OpenCV"].strip())
    assert lines["cores"].split()[0] == str(len(os.sched_getaffinity(0)))
