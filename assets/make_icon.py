#!/usr/bin/env python3
"""Draws Quillet's window icon: a rounded tile with log lines and a quill stroke, 128 x 128 RGBA PNG.

Usage: make_icon.py [output.png]   (standard library only)
"""
import math
import struct
import sys
import zlib

SIZE = 128


def rounded_rect_alpha(x, y, x0, y0, x1, y1, r):
    """Coverage (0..1) of pixel centre (x, y) by a rounded rectangle, with one pixel of anti-aliasing."""
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    d = math.hypot(x - cx, y - cy) - r
    return max(0.0, min(1.0, 0.5 - d))


def segment_alpha(x, y, ax, ay, bx, by, w):
    """Coverage of a round-capped segment of width w."""
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    d = math.hypot(x - (ax + t * vx), y - (ay + t * vy)) - w / 2
    return max(0.0, min(1.0, 0.5 - d))


def blend(dst, src, a):
    return tuple(int(round(d * (1 - a) + s * a)) for d, s in zip(dst, src))


def draw():
    tile_top = (32, 86, 140)
    tile_bottom = (16, 52, 92)
    line_colours = [(236, 240, 244), (236, 240, 244), (255, 186, 73), (236, 240, 244), (236, 240, 244)]
    line_lengths = [64, 48, 70, 40, 56]
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            x, y = px + 0.5, py + 0.5
            a = rounded_rect_alpha(x, y, 4, 4, 124, 124, 22)
            if a <= 0:
                row += b"\0\0\0\0"
                continue
            t = py / (SIZE - 1)
            rgb = tuple(int(tile_top[i] * (1 - t) + tile_bottom[i] * t) for i in range(3))
            for i, (colour, length) in enumerate(zip(line_colours, line_lengths)):
                ly = 34 + i * 15
                rgb = blend(rgb, colour, segment_alpha(x, y, 24, ly, 24 + length, ly, 7))
            # The quill: a diagonal stroke with a nib, over the lines.
            rgb = blend(rgb, (255, 255, 255), segment_alpha(x, y, 76, 104, 108, 40, 6))
            rgb = blend(rgb, (255, 186, 73), segment_alpha(x, y, 72, 112, 77, 102, 4))
            row += bytes(rgb) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    return rows


def png(rows):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "icon.png"
    with open(out, "wb") as f:
        f.write(png(draw()))
