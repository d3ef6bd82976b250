"""The whole-buffer PNG decoder against libpng's row-by-row path: the same
pixels and dtype for every layout it takes, the same result for every file
it hands over (interlaced, damaged, unusual), and the same refusals."""

import struct
import zlib

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from png_maker import chunk, chunks, png

import halvane as hv

RNG = np.random.default_rng(18)


def read_both(path, color, monkeypatch):
    """imread's result (or its error) through the fast path and through libpng."""
    results = []
    for choice in (None, "libpng"):
        if choice is None:
            monkeypatch.delenv("HALVANE_PNG_DECODER", raising=False)
        else:
            monkeypatch.setenv("HALVANE_PNG_DECODER", choice)
        try:
            results.append(hv.imread(path, color=color))
        except (ValueError, OSError) as e:
            results.append((type(e), str(e)))
    monkeypatch.delenv("HALVANE_PNG_DECODER")
    return results


def assert_same(path, color, monkeypatch):
    fast, libpng = read_both(path, color, monkeypatch)
    if isinstance(libpng, tuple):
        assert fast == libpng
    else:
        assert isinstance(fast, np.ndarray), fast
        assert fast.dtype == libpng.dtype
        np.testing.assert_array_equal(fast, libpng)
    return fast


def samples(rows, cols, colour_type, depth):
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    top = 2 ** depth
    values = RNG.integers(0, top, (rows, cols, channels))
    values[: rows // 2, : cols // 2] = values[0, 0]  # flat areas too, where the filters predict exactly
    return values


PALETTE = RNG.integers(0, 256, (256, 3))
LAYOUTS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4), (3, 8),
           (4, 8), (4, 16), (6, 8), (6, 16)]
FILTERS = {"none": (0,), "sub": (1,), "up": (2,), "average": (3,), "paeth": (4,), "mixed": (4, 0, 3, 1, 2)}


@pytest.mark.parametrize("colour_type, depth", LAYOUTS, ids=[f"type{t}-{d}bit" for t, d in LAYOUTS])
@pytest.mark.parametrize("filters", FILTERS.values(), ids=FILTERS.keys())
@pytest.mark.parametrize("size", [(9, 13), (1, 1), (4, 40)], ids=["odd", "1x1", "wide"])
@pytest.mark.parametrize("interlaced", [False, True], ids=["plain", "adam7"])
def test_every_layout_decodes_as_libpng_decodes_it(tmp_path, monkeypatch, colour_type, depth, filters, size,
                                                   interlaced):
    values = samples(*size, colour_type, depth)
    palette = PALETTE[: 2 ** depth] if colour_type == 3 else None
    path = tmp_path / "a.png"
    path.write_bytes(png(values, colour_type, depth, filters, interlaced, palette))
    for color in (False, True):
        fast = assert_same(path, color, monkeypatch)
        assert fast.dtype == (np.uint16 if depth == 16 else np.uint8)
        assert fast.shape == size + ((3,) if color else ())


@pytest.mark.parametrize("colour_type, depth", [(0, 8), (2, 8), (4, 16), (6, 16)])
def test_samples_come_out_as_written(tmp_path, colour_type, depth):
    values = samples(7, 11, colour_type, depth)
    path = tmp_path / "a.png"
    path.write_bytes(png(values, colour_type, depth, (4, 3, 1, 2, 0)))
    expected = values[..., :3] if colour_type in (2, 6) else np.dstack([values[..., 0]] * 3)
    np.testing.assert_array_equal(hv.imread(path, color=True), expected)


# Chunks that change how libpng turns colour into gray (gamma), and others that change nothing.
GAMMA = {
    "none": [],
    "gamma 1/2.2": [(b"gAMA", struct.pack(">I", 45455))],
    "gamma near 1": [(b"gAMA", struct.pack(">I", 96000))],
    "gamma 2": [(b"gAMA", struct.pack(">I", 200000))],
    "gamma tiny": [(b"gAMA", struct.pack(">I", 16))],
    "gamma out of range": [(b"gAMA", struct.pack(">I", 0))],
    "sRGB": [(b"sRGB", b"\0")],
    "sRGB and gamma": [(b"sRGB", b"\0"), (b"gAMA", struct.pack(">I", 45455))],
    "sRGB too long": [(b"sRGB", b"\0\0\0")],  # libpng ignores this chunk and the next
    "sRGB of an unknown intent": [(b"sRGB", b"\4")],
    "two gammas": [(b"gAMA", struct.pack(">I", 45455)), (b"gAMA", struct.pack(">I", 100000))],
    "chromaticities": [(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))],
    "invalid chromaticities, and sRGB": [(b"cHRM", struct.pack(">8I", *[0] * 8)), (b"sRGB", b"\0")],
    "odd chromaticities and gamma": [(b"cHRM", struct.pack(">8I", 34570, 35850, 73470, 26530, 15950, 84230, 3660, 100)),
                                     (b"gAMA", struct.pack(">I", 45455))],
    "text and time": [(b"tEXt", b"Comment\0made by hand"), (b"tIME", b"\x07\xea\x0c\x11\x14\x00\x00")],
    "transparency": [(b"tRNS", b"\0\x10\0\x20\0\x30")],
    "private": [(b"prVt", b"anything")],
}


@pytest.mark.parametrize("before", GAMMA.values(), ids=GAMMA.keys())
@pytest.mark.parametrize("colour_type, depth", [(2, 8), (6, 8), (3, 8), (2, 16), (0, 8)])
def test_colour_turns_gray_as_libpng_turns_it(tmp_path, monkeypatch, before, colour_type, depth):
    rows = 64
    values = samples(rows, 64, colour_type, depth)
    if colour_type != 3:
        values[:8] = np.arange(8 * 64)[:, None].reshape(8, 64, 1) % 2 ** depth  # r == g == b rows too
    else:
        values = RNG.integers(0, 256, (rows, 64, 1))
    path = tmp_path / "a.png"
    path.write_bytes(png(values, colour_type, depth, (4, 1), palette=PALETTE if colour_type == 3 else None,
                         before=before, after=[(b"tEXt", b"after\0the data")]))
    for color in (False, True):
        assert_same(path, color, monkeypatch)


def test_palette_indices_past_the_palette_are_black(tmp_path, monkeypatch):
    path = tmp_path / "a.png"
    path.write_bytes(png(np.arange(16).reshape(2, 8), 3, 4, palette=PALETTE[:5]))
    assert_same(path, False, monkeypatch)
    rgb = assert_same(path, True, monkeypatch)
    assert (rgb.reshape(-1, 3)[5:] == 0).all()


def test_image_data_in_many_chunks(tmp_path, monkeypatch):
    path = tmp_path / "a.png"
    values = samples(30, 50, 2, 8)
    path.write_bytes(png(values, 2, 8, (4, 3), split=7))
    np.testing.assert_array_equal(assert_same(path, True, monkeypatch), values)


# --- damaged files: refused as libpng refuses them, or read as libpng reads them -------------

GOOD = png(samples(20, 30, 2, 8), 2, 8, (4, 1, 3), split=200,
           before=[(b"gAMA", struct.pack(">I", 45455))], after=[(b"tEXt", b"k\0v")])


def with_chunk_byte(data, tag, offset, value=None):
    """`data` with one byte of the first `tag` chunk changed (offset counts from the chunk's data)."""
    at = next(a for a, t in chunks(data) if t == tag) + 8 + offset
    changed = bytearray(data)
    changed[at] = (changed[at] ^ 0x5A) if value is None else value
    return bytes(changed)


def with_fixed_crcs(data):
    """Every chunk's CRC made right again."""
    fixed = bytearray(data)
    for at, tag in chunks(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        if at + 12 + length <= len(data):
            fixed[at + 8 + length:at + 12 + length] = struct.pack(">I", zlib.crc32(fixed[at + 4:at + 8 + length]))
    return bytes(fixed)


def idat_stream(tag=b"IDAT"):
    return b"".join(GOOD[a + 8:a + 8 + struct.unpack(">I", GOOD[a:a + 4])[0]] for a, t in chunks(GOOD) if t == tag)


def rebuilt(raw_rows):
    """GOOD's other chunks around a new image data stream."""
    head = GOOD[:next(a for a, t in chunks(GOOD) if t == b"IDAT")]
    return head + chunk(b"IDAT", zlib.compress(raw_rows)) + chunk(b"IEND", b"")


RAW = zlib.decompress(idat_stream())
DAMAGED = {
    "cut in the data": GOOD[: len(GOOD) // 2],
    "cut before IEND": GOOD[:-12],
    "cut in IEND": GOOD[:-3],
    "bad IDAT CRC": with_chunk_byte(GOOD, b"IDAT", 3),
    "bad IHDR CRC": with_chunk_byte(GOOD, b"IHDR", 12, 0),
    "bad tEXt CRC": with_chunk_byte(GOOD, b"tEXt", 0),
    "bad gAMA CRC": with_chunk_byte(GOOD, b"gAMA", 2),
    "corrupt deflate": with_fixed_crcs(with_chunk_byte(GOOD, b"IDAT", 40)),
    "bad zlib header": with_fixed_crcs(with_chunk_byte(GOOD, b"IDAT", 0, 0x79)),
    "bad filter type": rebuilt(b"\x07" + RAW[1:]),
    "rows missing": rebuilt(RAW[:-200]),
    "rows to spare": rebuilt(RAW + RAW[:91]),
    "no IEND": GOOD[:-12] + chunk(b"tEXt", b"k\0v"),
    "unknown critical chunk": GOOD[:33] + chunk(b"CRIT", b"x") + GOOD[33:],
    "bad chunk type": GOOD[:33] + chunk(b"a1b2", b"x") + GOOD[33:],
    "data after IEND": GOOD + b"junk after the end",
    "bad bit depth": with_fixed_crcs(with_chunk_byte(GOOD, b"IHDR", 8, 3)),
    "bad colour type": with_fixed_crcs(with_chunk_byte(GOOD, b"IHDR", 9, 5)),
    "bad compression method": with_fixed_crcs(with_chunk_byte(GOOD, b"IHDR", 10, 1)),
    "bad interlace method": with_fixed_crcs(with_chunk_byte(GOOD, b"IHDR", 12, 2)),
    "palette file without PLTE": png(np.zeros((3, 3), int), 3, 8),
    "PLTE of a gray file": png(np.zeros((3, 3), int), 0, 8, palette=PALETTE[:4]),
    "PLTE too long": png(np.zeros((3, 3), int), 3, 1, palette=PALETTE[:3]),
    "IHDR twice": GOOD[:33] + GOOD[8:33] + GOOD[33:],
    "chunk longer than the file": GOOD[:33] + struct.pack(">I", 2 ** 31 - 1) + GOOD[37:],
}


@pytest.mark.parametrize("data", DAMAGED.values(), ids=DAMAGED.keys())
@pytest.mark.parametrize("color", [False, True], ids=["gray", "rgb"])
def test_damaged_files_get_libpngs_answer(tmp_path, monkeypatch, data, color):
    path = tmp_path / "d.png"
    path.write_bytes(data)
    assert_same(path, color, monkeypatch)


@pytest.mark.parametrize("data", [DAMAGED["cut in the data"], DAMAGED["bad IDAT CRC"], DAMAGED["corrupt deflate"],
                                  DAMAGED["rows missing"]], ids=["cut", "crc", "deflate", "short"])
def test_damaged_files_are_refused_clearly(tmp_path, data):
    path = tmp_path / "d.png"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="cut short|damaged PNG data"):
        hv.imread(path)


# Mutations of a small file; CRCs made right again in most, so that the damage reaches the inflate
# and the filters rather than stopping at the first checksum.
SEEDS = [GOOD, png(samples(9, 13, 3, 4), 3, 4, (4, 2), palette=PALETTE[:16]),
         png(samples(6, 7, 4, 16), 4, 16, (3, 4)), png(samples(5, 17, 0, 1), 0, 1, (1, 2))]


@st.composite
def mutated(draw):
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(8, len(data) - 1))
        kind = draw(st.sampled_from(["flip", "cut", "insert", "delete"]))
        if kind == "flip":
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif kind == "cut":
            del data[at:]
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        else:
            del data[at:at + draw(st.integers(1, 8))]
        if len(data) < 9:
            break
    return with_fixed_crcs(bytes(data)) if draw(st.booleans()) else bytes(data)


@settings(max_examples=1500, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(data=mutated(), color=st.booleans())
def test_mutated_files_get_libpngs_answer(tmp_path, monkeypatch, data, color):
    path = tmp_path / "m.png"
    path.write_bytes(data)
    assert_same(path, color, monkeypatch)


WRITTEN = {
    "bitmap": RNG.integers(0, 2, (33, 77)).astype(bool),
    "gray": RNG.integers(0, 256, (33, 77)).astype(np.uint8),
    "16-bit": RNG.integers(0, 65536, (5, 9)).astype(np.uint16),
    "colour": RNG.integers(0, 256, (8, 21, 3)).astype(np.uint8),
}


@pytest.mark.parametrize("image", WRITTEN.values(), ids=WRITTEN.keys())
def test_files_hv_writes_read_alike_both_ways(tmp_path, monkeypatch, image):
    path = tmp_path / "w.png"
    hv.imwrite(path, image)
    back = assert_same(path, image.ndim == 3, monkeypatch)
    np.testing.assert_array_equal(back, image * np.uint8(255) if image.dtype == bool else image)
