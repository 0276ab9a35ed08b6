#!/usr/bin/env python3
"""Draws the program's icon, favicon.png: a "V" and a recording dot on a
rounded square. Run it again only to change the design; the PNG is kept in
the repository. Usage: make_favicon.py OUTPUT.png [SIZE], or
make_favicon.py OUTPUT.ico for the Windows icon (16, 24, 32, 48 and 256
pixels, each a PNG image in the icon file)."""
import math
import struct
import sys
import zlib

BACKGROUND = (0x17, 0x3B, 0x51)
LETTER = (0xE8, 0xEE, 0xF5)
DOT = (0x8D, 0xC2, 0xFF)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour and coverage of one point in the unit square."""
    # Rounded square with corner radius 0.18.
    r = 0.18
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if math.hypot(x - cx, y - cy) > r:
        return None
    # Recording dot at the top right.
    if math.hypot(x - 0.76, y - 0.25) < 0.1:
        return DOT
    # The "V": two strokes meeting at the bottom.
    width = 0.075
    if (segment_distance(x, y, 0.24, 0.26, 0.47, 0.78) < width or
            segment_distance(x, y, 0.47, 0.78, 0.66, 0.40) < width):
        return LETTER
    return BACKGROUND


def draw(size, grid=4):
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            acc = [0, 0, 0]
            cover = 0
            for sj in range(grid):
                for si in range(grid):
                    c = sample((i + (si + 0.5) / grid) / size, (j + (sj + 0.5) / grid) / size)
                    if c is not None:
                        cover += 1
                        for k in range(3):
                            acc[k] += c[k]
            if cover:
                row += bytes(round(a / cover) for a in acc) + bytes([round(255 * cover / grid / grid)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(size, draw(size)) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        # A width or height of 256 is written as 0.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


if __name__ == "__main__":
    if sys.argv[1].endswith(".ico"):
        data = ico([16, 24, 32, 48, 256])
    else:
        size = int(sys.argv[2]) if len(sys.argv) > 2 else 256
        data = png(size, draw(size))
    with open(sys.argv[1], "wb") as out:
        out.write(data)
