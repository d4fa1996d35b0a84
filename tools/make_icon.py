#!/usr/bin/env python3
"""Draws the desktop icon (the badge the program draws for itself: a dark disc with three
green hoops) as a PNG, with nothing but the standard library. The build draws it in every
size the icon themes look for (data/CMakeLists.txt); data/murkeler.svg is the same picture.

    tools/make_icon.py OUT.png [SIZE]
"""
import math
import struct
import sys
import zlib


DISC = (0x2D, 0x3E, 0x50)
HOOP = (0x9B, 0xD7, 0x70)
GRID = 4  # samples per pixel and axis: the small sizes need smooth edges to stay legible


def colour_at(x, y, size):
    """The colour at a point of the picture (pixel units, 0..size), None outside the disc."""
    r = math.hypot(x - size / 2, y - size / 2) / (size / 2)  # 0 at the centre, 1 at the edge
    if r > 0.97:
        return None
    for inset in (0.1, 0.24, 0.38):  # the hoops, as the program draws them
        radius = 0.8 * (1 - 2 * inset)
        if abs(r - radius) < 0.055:
            return HOOP
    return DISC


def pixel(x, y, size):
    samples = [colour_at(x + (i + 0.5) / GRID, y + (j + 0.5) / GRID, size) for i in range(GRID) for j in range(GRID)]
    inside = [c for c in samples if c is not None]
    if not inside:
        return (0, 0, 0, 0)
    # Colour averaged over the covered samples, coverage as opacity (straight alpha).
    rgb = tuple(round(sum(c[k] for c in inside) / len(inside)) for k in range(3))
    return rgb + (round(255 * len(inside) / len(samples)),)


def png(size):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as out:
        out.write(png(int(sys.argv[2]) if len(sys.argv) == 3 else 64))
