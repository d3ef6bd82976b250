"""PNG files made by hand, to any layout: every colour type and depth, a
chosen filter per row, Adam7 interlacing, extra chunks and split IDATs."""

import struct
import zlib

import numpy as np

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
# Adam7: (first row, first column, row step, column step) of each pass.
PASSES = [(0, 0, 8, 8), (0, 4, 8, 8), (4, 0, 8, 4), (0, 2, 4, 4), (2, 0, 4, 2), (0, 1, 2, 2), (1, 0, 2, 1)]


def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))


def row_bytes(samples, depth):
    """One row of samples (ints) as PNG bytes: packed high bit first below 8 bits."""
    if depth == 16:
        return samples.astype(">u2").tobytes()
    if depth == 8:
        return samples.astype(np.uint8).tobytes()
    per_byte = 8 // depth
    padded = np.zeros(-(-len(samples) // per_byte) * per_byte, np.uint16)
    padded[:len(samples)] = samples
    shifts = depth * np.arange(per_byte - 1, -1, -1)
    return (padded.reshape(-1, per_byte) << shifts).sum(axis=1).astype(np.uint8).tobytes()


def paeth(a, b, c):
    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
    return np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))


def filtered(raw, prior, kind, bpp):
    x, b = raw.astype(np.int16), prior.astype(np.int16)
    a = np.concatenate([np.zeros(bpp, np.int16), x[:-bpp]])
    c = np.concatenate([np.zeros(bpp, np.int16), b[:-bpp]])
    predictor = [0 * x, a, b, (a + b) >> 1, paeth(a, b, c)][kind]
    return bytes([kind]) + ((x - predictor) & 0xFF).astype(np.uint8).tobytes()


def image_data(samples, colour_type, depth, filters):
    """The filtered rows of `samples` (rows x cols x channels), filter types cycling through `filters`."""
    rows, cols = samples.shape[:2]
    bpp = max(1, CHANNELS[colour_type] * depth // 8)
    out, prior = [], None
    for r in range(rows):
        raw = np.frombuffer(row_bytes(samples[r].reshape(-1), depth), np.uint8)
        prior = np.zeros_like(raw) if prior is None else prior
        out.append(filtered(raw, prior, filters[r % len(filters)], bpp))
        prior = raw
    return b"".join(out)


def png(samples, colour_type=0, depth=8, filters=(0,), interlaced=False, palette=None, before=(), after=(),
        split=None, level=6):
    """A PNG of `samples` (rows x cols or rows x cols x channels): raw sample values, palette indices for
    colour type 3. `before` and `after` are extra (tag, data) chunks around the image data; `split`
    cuts the compressed stream into IDAT chunks of that many bytes."""
    samples = np.asarray(samples).reshape(samples.shape[0], samples.shape[1], -1)
    rows, cols = samples.shape[:2]
    if interlaced:
        parts = [samples[r0::dr, c0::dc] for r0, c0, dr, dc in PASSES]
        raw = b"".join(image_data(p, colour_type, depth, filters) for p in parts if p.size)
    else:
        raw = image_data(samples, colour_type, depth, filters)
    stream = zlib.compress(raw, level)
    split = split or len(stream)
    header = struct.pack(">IIBBBBB", cols, rows, depth, colour_type, 0, 0, int(interlaced))
    parts = [chunk(b"IHDR", header)] + [chunk(tag, data) for tag, data in before]
    if palette is not None:
        parts.append(chunk(b"PLTE", np.asarray(palette, np.uint8).tobytes()))
    parts += [chunk(b"IDAT", stream[i:i + split]) for i in range(0, len(stream), split)]
    parts += [chunk(tag, data) for tag, data in after] + [chunk(b"IEND", b"")]
    return SIGNATURE + b"".join(parts)


def chunks(data):
    """The (offset, tag) of each chunk of a PNG file."""
    at, found = 8, []
    while at + 8 <= len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        found.append((at, data[at + 4:at + 8]))
        at += 12 + length
    return found
