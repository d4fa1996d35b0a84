#!/usr/bin/env python3
"""Draws the desktop icon (the badge the program draws for itself: a dark disc with three
green hoops) as a PNG, with nothing but the standard library.

    tools/make_icon.py data/murkeler.png [SIZE]
"""
import math
import struct
import sys
import zlib


def pixel(x, y, size):
    cx = cy = (size - 1) / 2
    r = math.hypot(x - cx, y - cy) / (size / 2)  # 0 at the centre, 1 at the edge
    if r > 0.97:
        return (0, 0, 0, 0)
    for inset in (0.1, 0.24, 0.38):  # the hoops, as the program draws them
        radius = 0.8 * (1 - 2 * inset)
        if abs(r - radius) < 0.055:
            return (0x9B, 0xD7, 0x70, 255)
    return (0x2D, 0x3E, 0x50, 255)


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
