"""Writes the fuzzer's seed corpus to the folder given: small PNG files of
every colour type and depth, each filter type, interlaced or not, with the
chunks the decoders look at (some deflated without compression, so that
mutations reach the samples and the filter types), and small JPEG, TIFF,
BMP and PGM files from ImageMagick, some JPEG files with an EXIF orientation."""

import pathlib
import struct
import subprocess
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from png_maker import CHANNELS, png  # noqa: E402

RNG = np.random.default_rng(7)
LAYOUTS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2), (3, 4), (3, 8),
           (4, 8), (4, 16), (6, 8), (6, 16)]
FILTERS = [(0,), (1,), (2,), (3,), (4,), (4, 0, 3, 1, 2)]


def samples(rows, cols, colour_type, depth):
    values = RNG.integers(0, 2 ** depth, (rows, cols, CHANNELS[colour_type]))
    values[: rows // 2, : cols // 2] = values[0, 0]  # flat areas, where the filters predict exactly
    return values


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    palette = RNG.integers(0, 256, (256, 3))
    gamma = (b"gAMA", struct.pack(">I", 45455))
    for colour_type, depth in LAYOUTS:
        for f, filters in enumerate(FILTERS):
            for interlaced in (False, True):
                size = (5, 7) if f % 2 else (9, 13)
                data = png(samples(*size, colour_type, depth), colour_type, depth, filters, interlaced,
                           palette=palette[: 2 ** min(depth, 8)] if colour_type == 3 else None,
                           before=[gamma] if f == 3 else [], split=40 if f == 5 else None,
                           level=0 if f in (1, 4) else 6)
                name = f"t{colour_type}-{depth}bit-f{''.join(map(str, filters))}{'-adam7' if interlaced else ''}"
                (out / f"{name}.png").write_bytes(data)
    extra = {
        "srgb": [(b"sRGB", b"\0")],
        "srgb-gamma": [(b"sRGB", b"\0"), gamma],
        "iccp": [(b"iCCP", b"p\0\0" + bytes(8))],
        "chrm-gamma": [(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)), gamma],
        "text": [(b"tEXt", b"k\0v")],
    }
    for name, before in extra.items():
        (out / f"rgb-{name}.png").write_bytes(png(samples(6, 6, 2, 8), 2, 8, (4,), before=before))
    (out / "short-palette.png").write_bytes(png(samples(4, 4, 3, 4), 3, 4, (1,), palette=palette[:3]))
    (out / "wide.png").write_bytes(png(samples(2, 70, 6, 16), 6, 16, (4, 3)))

    source = out / "source.png"
    source.write_bytes(png(samples(12, 20, 2, 8), 2, 8, (0,)))
    made = {
        "gray.jpg": ["-colorspace", "Gray"], "colour.jpg": [], "progressive.jpg": ["-interlace", "Plane"],
        "cmyk.jpg": ["-colorspace", "CMYK"], "restarts.jpg": ["-define", "jpeg:restart-interval=1"],
        "image.tif": [], "image.bmp": [], "image.pgm": [],
    }
    for name, options in made.items():
        subprocess.run(["convert", str(source), *options, "-quality", "80", str(out / name)], check=True)
    source.unlink()
    plain = (out / "colour.jpg").read_bytes()
    for orientation in range(2, 9):
        tiff = b"II*\0" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0)
        segment = b"Exif\0\0" + tiff + bytes(4)
        turned = plain[:2] + b"\xff\xe1" + struct.pack(">H", len(segment) + 2) + segment + plain[2:]
        (out / f"orientation{orientation}.jpg").write_bytes(turned)


if __name__ == "__main__":
    main(sys.argv[1])
