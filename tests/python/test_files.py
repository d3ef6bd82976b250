"""hv.imread and hv.imwrite: the same pixels as _ombrix, the formats, atomic
writes, and every refusal naming the path."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import _ombrix as om
import halvane as hv
from arrays_support import scene

GRAY = scene(23, 31)


@pytest.mark.parametrize("extension", [".png", ".PNG", ".bmp", ".pgm", ".tif", ".tiff", ".webp"])
def test_lossless_formats_round_trip(tmp_path, extension):
    path = tmp_path / f"image{extension}"
    hv.imwrite(path, GRAY)
    back = hv.imread(path)
    assert back.dtype == np.float32 and back.shape == GRAY.shape
    if extension != ".webp":  # lossy by default: only its shape is checked
        assert np.array_equal(back, GRAY)


@pytest.mark.parametrize("extension", [".jpg", ".jpeg", ".png"])
def test_imread_gives_the_pixels_of_ombrix(tmp_path, extension):
    path = tmp_path / f"image{extension}"
    hv.imwrite(path, GRAY)
    assert np.array_equal(hv.to_numpy(om.imread(str(path))), hv.imread(path))


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_paths_of_every_kind(tmp_path, kind):
    path = tmp_path / "x.png"
    hv.imwrite(kind(os.fsencode(path)) if kind is bytes else kind(path), GRAY)
    assert np.array_equal(hv.imread(kind(os.fsencode(path)) if kind is bytes else kind(path)), GRAY)


def test_pixels_are_truncated_as_imshow_shows_them(tmp_path):
    values = np.array([[0, 255, 300.7, -1.5, np.nan, 2.0**31, 255.99, -256.5]], np.float32)
    hv.imwrite(tmp_path / "t.png", values)
    assert hv.imread(tmp_path / "t.png").tolist() == [[0, 255, 44, 255, 0, 0, 255, 0]]


def test_a_failed_write_leaves_the_old_file_and_no_litter(tmp_path):
    path = tmp_path / "keep.png"
    hv.imwrite(path, GRAY)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="cannot write an empty image"):
        hv.imwrite(path, np.zeros((0, 5)))
    (tmp_path / "folder.png").mkdir()
    with pytest.raises(IsADirectoryError):
        hv.imwrite(tmp_path / "folder.png", GRAY)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.png", "keep.png"]


def test_a_new_file_has_the_usual_permissions(tmp_path):
    old = os.umask(0o022)
    try:
        hv.imwrite(tmp_path / "p.png", GRAY)
    finally:
        os.umask(old)
    assert (tmp_path / "p.png").stat().st_mode & 0o777 == 0o644


def fifo(tmp_path):
    path = tmp_path / "pipe.png"
    os.mkfifo(path)
    return path


def cut_short_jpeg(tmp_path):
    whole, part = tmp_path / "whole.jpg", tmp_path / "part.jpg"
    hv.imwrite(whole, scene(200, 300))
    part.write_bytes(whole.read_bytes()[:1500])
    return part


READ_ERRORS = [
    ("missing", lambda p: p / "none.png", FileNotFoundError, "none.png"),
    ("folder", lambda p: p, IsADirectoryError, "Is a directory"),
    ("fifo", fifo, ValueError, "is not a regular file; imread reads image files only"),
    ("text", lambda p: (p / "t.png").write_text("no image") and p / "t.png", ValueError, "not an image file this library can decode"),
    ("empty", lambda p: (p / "e.png").write_bytes(b"") or p / "e.png", ValueError, "not an image file this library can decode"),
    ("null byte", lambda p: "a\0b.png", ValueError, "path contains a null byte"),
    ("cut-short JPEG", lambda p: cut_short_jpeg(p), ValueError, "image data is cut short"),
]


@pytest.mark.parametrize("make, error, text", [e[1:] for e in READ_ERRORS], ids=[e[0] for e in READ_ERRORS])
def test_imread_refusals_name_the_problem(tmp_path, make, error, text):
    with pytest.raises(error, match=re.escape(text)):
        hv.imread(make(tmp_path))


def test_imread_of_a_fifo_never_blocks(tmp_path):
    # In a child: were the FIFO opened for reading, the child would wait for ever.
    path = fifo(tmp_path)
    code = f"import halvane as hv\ntry:\n    hv.imread({str(path)!r})\nexcept ValueError:\n    print('refused')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "refused"


WRITE_ERRORS = [
    ("extension", lambda p: p / "x.gif", ValueError, "unknown image extension '.gif'; use one of .png, .jpg"),
    ("no extension", lambda p: p / "x", ValueError, "unknown image extension ''"),
    ("missing folder", lambda p: p / "no" / "x.png", FileNotFoundError, "No such file or directory"),
]


@pytest.mark.parametrize("make, error, text", [e[1:] for e in WRITE_ERRORS], ids=[e[0] for e in WRITE_ERRORS])
def test_imwrite_refusals_name_the_problem(tmp_path, make, error, text):
    with pytest.raises(error, match=re.escape(text)):
        hv.imwrite(make(tmp_path), GRAY)


def test_imwrite_refuses_what_is_not_an_image(tmp_path):
    with pytest.raises(ValueError, match=re.escape("image must be a 2-D array")):
        hv.imwrite(tmp_path / "c.png", np.zeros((4, 4, 3)))
