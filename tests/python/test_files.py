"""hv.imread and hv.imwrite: pixels in their own depth both ways, saturation,
atomic writes that keep a file's mode, refusals in our own words before any
pixel is decoded, silence on stderr, and Ctrl-C."""

import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import numpy as np
import pytest
from support import line_from

import _ombrix as om
import halvane as hv
from arrays_support import scene

GRAY = scene(23, 31)
RNG = np.random.default_rng(5)
LEVELS_4096 = (np.arange(64 * 64).reshape(64, 64) * 16 + 7).astype(np.uint16)  # 4096 levels, low bits set
COLOUR = RNG.integers(0, 256, (19, 27, 3)).astype(np.uint8)
COLOUR_16 = RNG.integers(0, 65536, (19, 27, 3)).astype(np.uint16)
BITS = RNG.integers(0, 2, (21, 13)).astype(bool)
# Rows of 16 pixels and more are packed 16 at a time; 53 leaves a ragged end.
WIDE_BITS = RNG.integers(0, 2, (9, 53)).astype(bool)


def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))


def png_bytes(width, height, depth=8, colour_type=0, raw=b""):
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def hand_made_png16(array):
    """A 16-bit gray PNG made without our encoder: big-endian samples, filter 0."""
    rows = b"".join(b"\0" + row.astype(">u2").tobytes() for row in array)
    return png_bytes(array.shape[1], array.shape[0], 16, 0, rows)


def png_depth(path):
    return path.read_bytes()[24]


# (written, extension, read back as what, the PNG's bit depth or None)
ROUND_TRIPS = {
    "uint8 png": (GRAY, ".png", GRAY, 8),
    "uint8 PNG": (GRAY, ".PNG", GRAY, 8),
    "uint8 bmp": (GRAY, ".bmp", GRAY, None),
    "uint8 pgm": (GRAY, ".pgm", GRAY, None),
    "uint8 tif": (GRAY, ".tif", GRAY, None),
    "uint8 tiff": (GRAY, ".tiff", GRAY, None),
    "uint16 png": (LEVELS_4096, ".png", LEVELS_4096, 16),
    "uint16 tif": (LEVELS_4096, ".tif", LEVELS_4096, None),
    "uint16 pgm": (LEVELS_4096, ".pgm", LEVELS_4096, None),
    "uint16 bmp saturates": (LEVELS_4096, ".bmp", np.minimum(LEVELS_4096, 255).astype(np.uint8), None),
    "bool png is 1-bit": (BITS, ".png", BITS * np.uint8(255), 1),
    "wide bool png is 1-bit": (WIDE_BITS, ".png", WIDE_BITS * np.uint8(255), 1),
    "bool png of bytes other than 0 and 1": (np.frombuffer((WIDE_BITS * np.uint8(7)).tobytes(), np.bool_)
                                             .reshape(WIDE_BITS.shape), ".png", WIDE_BITS * np.uint8(255), 1),
    "bool bmp": (BITS, ".bmp", BITS * np.uint8(255), None),
    "bool tif": (BITS, ".tif", BITS * np.uint8(255), None),
    "colour png": (COLOUR, ".png", COLOUR, 8),
    "colour bmp": (COLOUR, ".bmp", COLOUR, None),
    "colour tif": (COLOUR, ".tif", COLOUR, None),
    "colour uint16 png": (COLOUR_16, ".png", COLOUR_16, 16),
    "colour uint16 tif": (COLOUR_16, ".tif", COLOUR_16, None),
}


@pytest.mark.parametrize("written, extension, expected, depth", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_lossless_round_trips_keep_every_value(tmp_path, written, extension, expected, depth):
    path = tmp_path / f"image{extension}"
    hv.imwrite(path, written)
    back = hv.imread(path, color=written.ndim == 3)
    assert back.dtype == expected.dtype
    np.testing.assert_array_equal(back, expected)
    if depth is not None:
        assert png_depth(path) == depth


@pytest.mark.parametrize("extension", [".jpg", ".jpeg", ".webp"])
@pytest.mark.parametrize("image", [GRAY, COLOUR], ids=["gray", "colour"])
def test_lossy_formats_keep_shape_and_depth(tmp_path, extension, image):
    path = tmp_path / f"image{extension}"
    hv.imwrite(path, image)
    back = hv.imread(path, color=image.ndim == 3)
    assert back.dtype == np.uint8 and back.shape == image.shape


def test_a_16_bit_png_made_elsewhere_keeps_its_4096_levels(tmp_path):
    path = tmp_path / "levels.png"
    path.write_bytes(hand_made_png16(LEVELS_4096))
    back = hv.imread(path)
    assert back.dtype == np.uint16 and len(np.unique(back)) == 4096
    np.testing.assert_array_equal(back, LEVELS_4096)
    np.testing.assert_array_equal(hv.imread(path, color=True), np.dstack([LEVELS_4096] * 3))


@pytest.mark.parametrize("image", [GRAY, COLOUR, LEVELS_4096], ids=["gray", "colour", "16-bit"])
def test_an_interlaced_png_gives_the_same_pixels(tmp_path, image):
    if shutil.which("convert") is None:
        pytest.skip("ImageMagick is not installed (scripts/setup.sh installs it)")
    hv.imwrite(tmp_path / "plain.png", image)
    subprocess.run(["convert", str(tmp_path / "plain.png"), "-interlace", "PNG", str(tmp_path / "adam7.png")],
                   check=True, timeout=60)
    assert (tmp_path / "adam7.png").read_bytes()[28] == 1  # the IHDR's interlace method
    np.testing.assert_array_equal(hv.imread(tmp_path / "adam7.png", color=image.ndim == 3), image)


@pytest.mark.parametrize("extension", [".jpg", ".png", ".tif", ".bmp", ".webp"])
def test_gray_pixels_are_those_of_ombrix(tmp_path, extension):
    # Colour pictures too: both convert with the same weights.
    for name, image in (("gray", GRAY), ("colour", COLOUR)):
        path = tmp_path / f"{name}{extension}"
        hv.imwrite(path, image)
        np.testing.assert_array_equal(hv.imread(path), hv.to_numpy(om.imread(str(path))).astype(np.uint8))


def with_orientation(jpeg, orientation):
    """`jpeg` with an EXIF segment saying how to turn it, right after its start."""
    tiff = b"II*\0" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + bytes(4)
    segment = b"Exif\0\0" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(segment) + 2) + segment + jpeg[2:]


@pytest.mark.parametrize("orientation", range(1, 9))
def test_a_jpeg_is_turned_as_its_exif_orientation_says(tmp_path, orientation):
    hv.imwrite(tmp_path / "plain.jpg", scene(30, 50))
    path = tmp_path / "turned.jpg"
    path.write_bytes(with_orientation((tmp_path / "plain.jpg").read_bytes(), orientation))
    gray = hv.imread(path)
    np.testing.assert_array_equal(gray, hv.to_numpy(om.imread(str(path))).astype(np.uint8))
    assert hv.imread(path, color=True).shape == gray.shape + (3,)


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_paths_of_every_kind(tmp_path, kind):
    path = kind(os.fsencode(tmp_path / "x.png")) if kind is bytes else kind(tmp_path / "x.png")
    hv.imwrite(path, GRAY)
    np.testing.assert_array_equal(hv.imread(path), GRAY)


# Floats round to nearest (ties to even) and saturate; NaN and -inf give 0.
SATURATION = [
    (np.float32, [0, 100, 255, 256, 300, 511, -1, 1442.5], [0, 100, 255, 255, 255, 255, 0, 255]),
    (np.float64, [np.nan, np.inf, -np.inf, 0.5, 1.5, 2.5, 254.5, 254.6, -0.4, 1e300],
     [0, 255, 0, 0, 2, 2, 254, 255, 0, 255]),
    (np.float16, [np.nan, np.inf, 3.5, 65504], [0, 255, 4, 255]),
    (np.int64, [-2**63, -1, 0, 77, 255, 256, 2**63 - 1], [0, 0, 0, 77, 255, 255, 255]),
    (np.uint64, [0, 255, 2**64 - 1], [0, 255, 255]),
    (np.int8, [-128, -1, 5, 127], [0, 0, 5, 127]),
]


@pytest.mark.parametrize("dtype, values, expected", SATURATION, ids=[np.dtype(d).name for d, _, _ in SATURATION])
@pytest.mark.parametrize("extension", [".png", ".bmp"])
def test_other_dtypes_round_and_saturate_to_8_bits(tmp_path, dtype, values, expected, extension):
    with np.errstate(invalid="ignore", over="ignore"):
        image = np.array([values], dtype=dtype)
    hv.imwrite(tmp_path / f"s{extension}", image)
    back = hv.imread(tmp_path / f"s{extension}")
    assert back.dtype == np.uint8 and back.tolist() == [expected]


def test_colour_floats_saturate_channel_by_channel(tmp_path):
    image = np.array([[[-5.0, 127.5, 300.0], [np.nan, 128.5, 0.49]]])
    hv.imwrite(tmp_path / "c.png", image)
    assert hv.imread(tmp_path / "c.png", color=True).tolist() == [[[0, 128, 255], [0, 128, 0]]]


@pytest.mark.parametrize("fmt, depth", [("png", 1), ("tif", None)])
@pytest.mark.parametrize("stages", [False, True], ids=["edges", "stages"])
def test_the_command_writes_png_edge_maps_as_bitmaps(tmp_path, fmt, depth, stages):
    from halvane import batch
    hv.imwrite(tmp_path / "in.png", scene(37, 45))
    job, = batch.plan([str(tmp_path / "in.png")], str(tmp_path / "out"), fmt=fmt, stages=stages).jobs()
    assert batch.process(job, batch.Options()).status == "done"
    back = hv.imread(job.output)
    assert back.dtype == np.uint8
    options = batch.Options().canny
    np.testing.assert_array_equal(back, hv.canny(scene(37, 45), options.low, options.high))
    if depth is not None:
        assert png_depth(pathlib.Path(job.output)) == depth


def test_a_failed_write_leaves_the_old_file_and_no_litter(tmp_path):
    path = tmp_path / "keep.png"
    hv.imwrite(path, GRAY)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="cannot write an empty image"):
        hv.imwrite(path, np.zeros((0, 5)))
    with pytest.raises(ValueError, match="a .pgm file holds gray pixels only"):
        hv.imwrite(tmp_path / "keep.pgm", COLOUR)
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


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_a_replaced_file_keeps_its_mode(tmp_path, mode):
    path = tmp_path / "private.png"
    hv.imwrite(path, GRAY)
    path.chmod(mode)
    hv.imwrite(path, COLOUR)
    assert path.stat().st_mode & 0o777 == mode
    np.testing.assert_array_equal(hv.imread(path, color=True), COLOUR)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root may give a file to another user")
def test_a_replaced_file_keeps_its_owner(tmp_path):
    path = tmp_path / "theirs.png"
    hv.imwrite(path, GRAY)
    os.chown(path, 65534, 65534)
    hv.imwrite(path, GRAY)
    assert (path.stat().st_uid, path.stat().st_gid) == (65534, 65534)


@pytest.mark.parametrize("length", [240, 251], ids=["240", "255 bytes"])
def test_names_as_long_as_the_file_system_takes(tmp_path, length):
    path = tmp_path / ("L" * length + ".png")
    hv.imwrite(path, GRAY)
    np.testing.assert_array_equal(hv.imread(path), GRAY)
    assert os.listdir(tmp_path) == [path.name]


def test_writers_on_one_path_never_tear_a_file(tmp_path):
    path = tmp_path / "shared.png"
    images = [np.full((40, 50), 30 * i, np.uint8) for i in range(8)]
    failures = []

    def write(image):
        try:
            for _ in range(15):
                hv.imwrite(path, image)
                back = hv.imread(path)
                assert any(np.array_equal(back, i) for i in images)
        except BaseException as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=write, args=(image,)) for image in images]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert os.listdir(tmp_path) == ["shared.png"]


def fifo(tmp_path):
    path = tmp_path / "pipe.png"
    os.mkfifo(path)
    return path


def cut(tmp_path, extension, image=GRAY):
    whole = tmp_path / f"whole{extension}"
    hv.imwrite(whole, image)
    part = tmp_path / f"part{extension}"
    part.write_bytes(whole.read_bytes()[:len(whole.read_bytes()) // 2])
    return part


def write(name, data):
    def make(tmp_path):
        (tmp_path / name).write_bytes(data)
        return tmp_path / name
    return make


def sparse(tmp_path):
    path = tmp_path / "zeros.png"
    with open(path, "wb") as file:
        file.truncate(3 << 30)  # 3 GiB of holes: were it read, the test would take long
    return path


# A JPEG header of 326 bytes claiming 32768 x 32768 (start, JFIF, frame header, nothing more).
JPEG_BOMB = (b"\xff\xd8\xff\xe0" + struct.pack(">H", 16) + b"JFIF\0\1\1\0\0\1\0\1\0\0" + b"\xff\xc0"
             + struct.pack(">HBHHB", 11, 8, 32768, 32768, 1) + b"\1\x11\0").ljust(326, b"\0")
# A small PNG of zeros claiming 32768 x 32768.
PNG_BOMB = png_bytes(32768, 32768, raw=bytes(64 << 10))


def webp_vp8l(width, height):
    data = b"\x2f" + struct.pack("<I", (width - 1) | ((height - 1) << 14)) + bytes(8)
    return b"RIFF" + struct.pack("<I", 12 + len(data)) + b"WEBPVP8L" + struct.pack("<I", len(data)) + data


def webp_vp8x(width, height):
    data = bytes(4) + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 12 + len(data)) + b"WEBPVP8X" + struct.pack("<I", len(data)) + data


TOO_BIG = "pixels is larger than the limit of 268435456 pixels; raise it with imread(path, max_pixels=N) " \
          "or the environment variable HALVANE_MAX_IMAGE_PIXELS"

READ_ERRORS = {
    "missing": (lambda p: p / "none.png", FileNotFoundError, "No such file or directory: '{p}/none.png'"),
    "folder": (lambda p: p, IsADirectoryError, "Is a directory"),
    "fifo": (fifo, ValueError, "is not a regular file; imread reads image files only"),
    "text": (write("t.png", b"no image\n"), ValueError, "not an image file this library can decode"),
    "empty": (write("e.png", b""), ValueError, "not an image file this library can decode"),
    "3 GiB of zeros": (sparse, ValueError, "not an image file this library can decode"),
    "null byte": (lambda p: "a\0b.png", ValueError, "path contains a null byte"),
    "cut-short JPEG": (lambda p: cut(p, ".jpg", scene(200, 300)), ValueError, "image data is cut short"),
    "cut-short PNG": (lambda p: cut(p, ".png", scene(200, 300)), ValueError, "image data is cut short"),
    "cut-short TIFF": (lambda p: cut(p, ".tif"), ValueError, "image data is cut short"),
    "cut-short PGM": (lambda p: cut(p, ".pgm"), ValueError, "image data is cut short"),
    "cut-short BMP": (lambda p: cut(p, ".bmp"), ValueError, "image data is cut short"),
    "damaged PNG": (write("d.png", png_bytes(4, 4, raw=b"\0" * 5)), ValueError, "image data is cut short"),
    "PNG bomb": (write("bomb.png", PNG_BOMB), ValueError, "image of 32768 x 32768 " + TOO_BIG),
    "JPEG bomb": (write("bomb.jpg", JPEG_BOMB), ValueError, "image of 32768 x 32768 " + TOO_BIG),
    "WebP bomb": (write("bomb.webp", webp_vp8x(20000, 20000)), ValueError, "image of 20000 x 20000 " + TOO_BIG),
}


@pytest.mark.parametrize("make, error, text", READ_ERRORS.values(), ids=READ_ERRORS.keys())
def test_imread_refusals_name_the_problem(tmp_path, make, error, text):
    with pytest.raises(error, match=re.escape(text.format(p=tmp_path))):
        hv.imread(make(tmp_path))


# Bytes that pass the pixel limit once it is raised: the decoders' own
# failures still come in our words, never as OpenCV's assertion text.
RAISED_LIMIT = {
    "JPEG header over 2**30 pixels": (JPEG_BOMB, "image data is cut short"),
    "WebP header of 16383^2": (webp_vp8l(16383, 16383), "cannot decode the WebP data"),
    "PNG of zeros over 2**30 pixels": (PNG_BOMB, "image data is cut short"),
}


@pytest.mark.parametrize("data, text", RAISED_LIMIT.values(), ids=RAISED_LIMIT.keys())
def test_raised_limits_still_fail_in_our_words(tmp_path, data, text):
    path = tmp_path / "big"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=re.escape(text)):
        hv.imread(path, max_pixels=2**31)


# Each header's size, as the refusal at a limit of one pixel tells it.
HEADERS = {
    "PNG": (png_bytes(7, 3), "7 x 3"),
    "JPEG after an APP segment": (JPEG_BOMB, "32768 x 32768"),
    "WebP VP8L": (webp_vp8l(300, 20), "300 x 20"),
    "WebP VP8X": (webp_vp8x(1000, 50), "1000 x 50"),
    "WebP VP8": (b"RIFF\0\0\0\0WEBPVP8 \0\0\0\0\0\0\0\x9d\x01\x2a" + struct.pack("<HH", 640 | 0xC000, 480),
                 "640 x 480"),
    "TIFF little-endian, LONG": (b"II*\0\x08\0\0\0\x02\0" + struct.pack("<HHII", 256, 4, 1, 70000)
                                 + struct.pack("<HHIHH", 257, 3, 1, 9, 0) + bytes(4), "70000 x 9"),
    "TIFF big-endian, SHORT": (b"MM\0*\0\0\0\x08\0\x02" + struct.pack(">HHIHH", 257, 3, 1, 5, 0)
                               + struct.pack(">HHIHH", 256, 3, 1, 6, 0) + bytes(4), "6 x 5"),
    "BigTIFF": (b"II+\0\x08\0\0\0" + struct.pack("<Q", 16) + struct.pack("<Q", 2)
                + struct.pack("<HHQQ", 256, 16, 1, 2**33) + struct.pack("<HHQQ", 257, 3, 1, 3), "8589934592 x 3"),
    "BMP top-down": (b"BM" + bytes(8) + struct.pack("<II", 54, 40) + struct.pack("<iiHHI", 11, -4, 1, 8, 0), "11 x 4"),
    "BMP core header": (b"BM" + bytes(8) + struct.pack("<II", 26, 12) + struct.pack("<HHHH", 12, 13, 1, 24), "12 x 13"),
    "PGM with comments": (b"P5\n# made by hand\n 17 # width\n5\n255\n", "17 x 5"),
    "PBM": (b"P4 9 2\n", "9 x 2"),
    "PAM": (b"P7\nWIDTH 4\nHEIGHT 6\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", "4 x 6"),
}


@pytest.mark.parametrize("data, size", HEADERS.values(), ids=HEADERS.keys())
def test_the_size_comes_from_the_header_before_any_decoding(tmp_path, data, size):
    path = tmp_path / "header"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=f"image of {size} pixels is larger than the limit of 1 pixels"):
        hv.imread(path, max_pixels=1)


def test_the_limit_can_be_raised_or_lowered(tmp_path, monkeypatch):
    path = tmp_path / "g.png"
    hv.imwrite(path, GRAY)  # 713 pixels
    assert hv.imread(path, max_pixels=713).shape == GRAY.shape
    with pytest.raises(ValueError, match="limit of 712 pixels"):
        hv.imread(path, max_pixels=712)
    monkeypatch.setenv("HALVANE_MAX_IMAGE_PIXELS", "712")
    with pytest.raises(ValueError, match="limit of 712 pixels"):
        hv.imread(path)
    assert hv.imread(path, max_pixels=10**30).shape == GRAY.shape  # the argument wins


@pytest.mark.parametrize("setting, error, text", [
    ({"max_pixels": 0}, ValueError, "max_pixels must be >= 1, got 0"),
    ({"max_pixels": 2.5}, TypeError, "max_pixels must be an integer, got float"),
    ({"max_pixels": True}, TypeError, "max_pixels must be an integer, got bool"),
    ({"env": "lots"}, ValueError, "HALVANE_MAX_IMAGE_PIXELS must be a whole number >= 1, got 'lots'"),
    ({"env": "-5"}, ValueError, "HALVANE_MAX_IMAGE_PIXELS must be a whole number >= 1, got '-5'"),
])
def test_bad_limits_are_refused(tmp_path, monkeypatch, setting, error, text):
    hv.imwrite(tmp_path / "g.png", GRAY)
    if "env" in setting:
        monkeypatch.setenv("HALVANE_MAX_IMAGE_PIXELS", setting["env"])
    with pytest.raises(error, match=re.escape(text)):
        hv.imread(tmp_path / "g.png", **{k: v for k, v in setting.items() if k != "env"})


def test_failures_print_nothing(tmp_path):
    # In a child, whose stderr is the codecs' own: many failing calls, not a word.
    for name, (make, _, _) in READ_ERRORS.items():
        if name not in ("fifo", "3 GiB of zeros"):
            make(tmp_path)
    for name, (data, _) in RAISED_LIMIT.items():
        (tmp_path / f"{name}.raised").write_bytes(data)
    code = textwrap.dedent(f"""
        import os, halvane as hv
        folder = {str(tmp_path)!r}
        for _ in range(20):
            for name in sorted(os.listdir(folder)) + ["missing.png"]:
                try:
                    hv.imread(os.path.join(folder, name), max_pixels=2**31 if name.endswith(".raised") else None)
                except (OSError, ValueError):
                    pass
                else:
                    if not name.startswith("whole"):
                        raise SystemExit(name + " was read")
        print("done")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert (result.stdout, result.stderr) == ("done\n", "")


def test_imread_of_a_fifo_never_blocks(tmp_path):
    # In a child: were the FIFO opened for reading, the child would wait for ever.
    path = fifo(tmp_path)
    code = f"import halvane as hv\ntry:\n    hv.imread({str(path)!r})\nexcept ValueError:\n    print('refused')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "refused"


def test_an_unreadable_folder_is_permission_denied(tmp_path):
    # In a child that gives up root's right to read anything, where it has it.
    locked = tmp_path / "locked"
    locked.mkdir()
    hv.imwrite(locked / "x.png", GRAY)
    locked.chmod(0)
    code = textwrap.dedent(f"""
        import os, halvane as hv, numpy as np
        if os.geteuid() == 0:
            os.setgid(65534); os.setuid(65534)
        for call in (lambda p: hv.imread(p), lambda p: hv.imwrite(p, np.zeros((2, 2), np.uint8))):
            try:
                call({str(locked / "x.png")!r})
            except PermissionError as error:
                print(error.filename)
    """)
    try:
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    finally:
        locked.chmod(0o700)
    assert result.stdout.split() == [str(locked / "x.png")] * 2, result.stderr


WRITE_ERRORS = [
    ("extension", lambda p: p / "x.gif", ValueError, "unknown image extension '.gif'; use one of .png, .jpg"),
    ("no extension", lambda p: p / "x", ValueError, "unknown image extension ''"),
    ("missing folder", lambda p: p / "no" / "x.png", FileNotFoundError, "No such file or directory: '{p}/no/x.png'"),
    ("name too long", lambda p: p / ("L" * 252 + ".png"), OSError, "File name too long: '{p}/" + "L" * 252 + ".png'"),
    ("not a folder", lambda p: p / "f.png" / "x.png", NotADirectoryError, "Not a directory: '{p}/f.png/x.png'"),
]


@pytest.mark.parametrize("make, error, text", [e[1:] for e in WRITE_ERRORS], ids=[e[0] for e in WRITE_ERRORS])
def test_imwrite_refusals_name_the_users_path(tmp_path, make, error, text):
    hv.imwrite(tmp_path / "f.png", GRAY)
    with pytest.raises(error, match=re.escape(text.format(p=tmp_path))):
        hv.imwrite(make(tmp_path), GRAY)
    assert os.listdir(tmp_path) == ["f.png"]


@pytest.mark.parametrize("image, error, text", [
    (np.zeros((4, 4, 2)), ValueError, "image must be a 2-D array (rows, columns) or an RGB array (rows, columns, 3)"),
    (np.zeros(4), ValueError, "got shape (4,)"),
    (np.zeros((2, 2), complex), TypeError, "image must hold real numbers or booleans, got complex numbers"),
    ([["a"]], TypeError, "image must hold real numbers or booleans"),
])
def test_imwrite_refuses_what_is_not_an_image(tmp_path, image, error, text):
    with pytest.raises(error, match=re.escape(text)):
        hv.imwrite(tmp_path / "c.png", image)


# Each child makes a large picture, says "ready", and runs the call; the parent
# sends SIGINT during it. An interrupted call writes nothing: the folder must
# hold what it held before.
CTRL_C = {
    "imwrite png": ("a = np.random.default_rng(0).integers(0, 256, (12000, 12000), np.uint8)",
                    "hv.imwrite(os.path.join(folder, 'out.png'), a)"),
    "imwrite tif": ("a = np.random.default_rng(0).integers(0, 256, (12000, 12000), np.uint8)",
                    "hv.imwrite(os.path.join(folder, 'out.tif'), a)"),
    "imread png": ("hv.imwrite(os.path.join(folder, 'in.png'), np.random.default_rng(0).integers(0, 256, "
                   "(12000, 12000), np.uint8))", "hv.imread(os.path.join(folder, 'in.png'))"),
    # Small enough for one inflate of the whole file, which Ctrl-C waits for.
    "imread png inflated whole": ("hv.imwrite(os.path.join(folder, 'in.png'), np.random.default_rng(0).integers("
                                  "0, 256, (4000, 4000), np.uint8))", "hv.imread(os.path.join(folder, 'in.png'))"),
    "imread tif": ("hv.imwrite(os.path.join(folder, 'in.tif'), np.random.default_rng(0).integers(0, 256, "
                   "(12000, 12000), np.uint8))", "hv.imread(os.path.join(folder, 'in.tif'))"),
}

CHILD = """\
import os, sys, numpy as np, halvane as hv
folder = sys.argv[1]
{setup}
before = sorted(os.listdir(folder))
print("ready", flush=True)
try:
    for _ in range(50):
        {call}
except KeyboardInterrupt:
    print("interrupted", sorted(os.listdir(folder)) == before, flush=True)
else:
    print("finished", flush=True)
"""


@pytest.mark.parametrize("setup, call", CTRL_C.values(), ids=CTRL_C.keys())
def test_ctrl_c_stops_reading_and_writing(tmp_path, setup, call):
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(setup=setup, call=call), str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert line_from(child, 120) == "ready"
        time.sleep(0.5)  # well inside the call
        child.send_signal(signal.SIGINT)
        assert line_from(child) == "interrupted True"
        assert child.wait(timeout=60) == 0
        assert child.stderr.read() == ""
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()


# (side, seconds before the signal, whether a part of the image is written by then)
STOPPED_WRITES = {"streamed": (8000, 0.2, True), "deflated whole": (7000, 0.05, False)}


@pytest.mark.parametrize("side, seconds, partly", STOPPED_WRITES.values(), ids=STOPPED_WRITES.keys())
def test_a_png_write_stops_midway(tmp_path, side, seconds, partly):
    # The signal handler looks at the temporary file while the call runs: a
    # write stopped between rows has written a part of the image, one that
    # ran to its end would have written all of it. An image small enough to
    # deflate in one call is written only once deflated: nothing of it yet.
    code = textwrap.dedent(f"""
        import os, signal, sys, numpy as np, halvane as hv
        folder = sys.argv[1]
        a = np.random.default_rng(0).integers(0, 256, ({side}, {side}), np.uint8)
        hv.imwrite(os.path.join(folder, "whole.png"), a)
        whole = os.path.getsize(os.path.join(folder, "whole.png"))
        seen = []
        def look(signum, frame):
            seen.extend(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder) if n.endswith(".part"))
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, look)
        signal.setitimer(signal.ITIMER_REAL, {seconds})
        try:
            hv.imwrite(os.path.join(folder, "out.png"), a)
        except KeyboardInterrupt:
            print(len(seen) == 1 and (0 < seen[0] < whole if {partly} else seen[0] == 0), sorted(os.listdir(folder)))
    """)
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert result.stdout.strip() == "True ['whole.png']", result.stderr
