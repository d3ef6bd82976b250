"""Draws the demo's test scene, examples/scene.png, with the standard library only.

The scene has edges of several kinds for the detector to find: a bright
rectangle, a dark disc, a triangle, a ring and a bar with soft sides, on a
background that brightens slowly from left to right, with a little seeded
noise on top. Run it again to regenerate the same file byte for byte.
"""

import math
import pathlib
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 320, 240
NOISE = 4  # uniform noise of +-NOISE gray levels
SEED = 2026


def write_png(path, rows):
    """Writes rows of 8-bit gray values (0..255) as a gray PNG."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 0, 0, 0, 0)  # 8-bit gray
    raw = b"".join(b"\0" + bytes(row) for row in rows)  # filter type 0 on each row
    pathlib.Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                                   + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def inside_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def scene_value(x, y):
    """Gray level at pixel (x, y) before noise; later shapes cover earlier ones."""
    value = 50 + 40 * x / (WIDTH - 1)  # slow gradient: no edge
    if 30 <= x < 130 and 30 <= y < 110:
        value = 200
    if math.hypot(x - 215, y - 75) < 45:
        value = 25
    if inside_triangle(x, y, (40, 215), (120, 130), (160, 225)):
        value = 150
    if 24 <= math.hypot(x - 255, y - 180) < 40:
        value = 235
    if 170 <= x < 200 and 140 <= y < 230:  # soft-sided bar: a ramp 8 pixels wide
        ramp = min(x - 170, 199 - x, 8) / 8
        value = value + (120 - value) * ramp
    return value


def make_scene():
    rng = random.Random(SEED)
    return [[max(0, min(255, round(scene_value(x, y) + rng.uniform(-NOISE, NOISE))))
             for x in range(WIDTH)] for y in range(HEIGHT)]


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("scene.png")
    write_png(out, make_scene())
    print(f"wrote {out} ({WIDTH} x {HEIGHT})")


if __name__ == "__main__":
    main()
