"""The `halvane` command, run for real in a child process on small generated images."""

import os
import pty
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

import halvane as hv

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
    """What hv.imwrite stores: truncated toward zero, low 8 bits."""
    a = np.asarray(a, np.float64)
    inside = np.abs(a) < 2**31
    return (np.trunc(np.where(inside, a, 0)).astype(np.int64) & 0xFF).astype(np.float32)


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
    ([], ["shots", "-o", "shots"], "shots/a.png would be replaced by its own edge map"),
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


def test_sigint_in_a_batch_leaves_only_complete_files(tmp_path):
    source = make(tmp_path / "one.png", rows=400, cols=500)
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(300):
        shutil.copyfile(source, folder / f"{i:03}.png")
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "halvane", "edges", folder, "-o", out, "-j", "2", "--stages"],
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stderr.readline().startswith("[1/300]")
        child.send_signal(signal.SIGINT)
        _, rest = child.communicate(timeout=60)
    finally:
        child.kill()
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


def test_progress_bar_on_a_terminal(tmp_path, shots):
    main, child = pty.openpty()
    done = subprocess.run([sys.executable, "-m", "halvane", "edges", shots, "-o", tmp_path / "out"],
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
    assert done.returncode == 0
    text = shown.decode()
    assert re.search(r"\r4/4 \[#+\] [\d.]+ images/s, 0:00 left", text), text
    assert counts(text.replace("\r\n", "\n").split("\r\x1b[K")[-1]) == (4, 0, 0)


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
