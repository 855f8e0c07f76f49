#!/usr/bin/env python3
"""Draws the Quiblo brand mark: a round little creature with two leaf-tipped
antennae, on a fully transparent 320 x 320 ground. Writes an RGBA PNG marked
sRGB. Run: python3 draw_quiblo_mark.py quiblo_mark.png"""

import math
import struct
import sys
import zlib

SIZE = 320
SUB = 4  # supersamples per axis for smooth edges


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def capsule(x0, y0, x1, y1, r):
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        px, py = x0 + t * dx - x, y0 + t * dy - y
        return px * px + py * py <= r * r
    return inside


def smile(cx, cy, r, w):
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        return abs(d - r) <= w and y > cy + r * 0.45
    return inside


OUTLINE = (28, 44, 66)
BODY = (94, 178, 196)
BELLY = (198, 236, 226)
LEAF = (104, 176, 84)
WHITE = (255, 255, 255)
PUPIL = (28, 36, 52)
BLUSH = (240, 140, 150)

# Painted in order; later shapes cover earlier ones.
LAYERS = [
    (capsule(124, 96, 104, 58, 8), OUTLINE),
    (capsule(188, 96, 208, 58, 8), OUTLINE),
    (ellipse(100, 56, 16, 11), OUTLINE),
    (ellipse(212, 56, 16, 11), OUTLINE),
    (ellipse(100, 56, 12, 7), LEAF),
    (ellipse(212, 56, 12, 7), LEAF),
    (ellipse(118, 238, 28, 17), OUTLINE),
    (ellipse(194, 238, 28, 17), OUTLINE),
    (ellipse(156, 164, 98, 84), OUTLINE),
    (ellipse(68, 176, 12, 22), OUTLINE),
    (ellipse(244, 176, 12, 22), OUTLINE),
    (ellipse(68, 176, 7, 17), BODY),
    (ellipse(244, 176, 7, 17), BODY),
    (ellipse(118, 238, 23, 12), BODY),
    (ellipse(194, 238, 23, 12), BODY),
    (ellipse(156, 164, 92, 78), BODY),
    (ellipse(156, 196, 58, 40), BELLY),
    (ellipse(126, 148, 22, 25), WHITE),
    (ellipse(186, 148, 22, 25), WHITE),
    (ellipse(130, 153, 11, 13), PUPIL),
    (ellipse(190, 153, 11, 13), PUPIL),
    (ellipse(134, 147, 4, 4), WHITE),
    (ellipse(194, 147, 4, 4), WHITE),
    (ellipse(98, 184, 12, 7), BLUSH),
    (ellipse(214, 184, 12, 7), BLUSH),
    (smile(156, 166, 24, 3.5), PUPIL),
]


def sample(x, y):
    colour = None
    for inside, c in LAYERS:
        if inside(x, y):
            colour = c
    return colour


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c is not None:
                        hits += 1
                        for k in range(3):
                            acc[k] += c[k]
            if hits == 0:
                row += bytes(4)
            else:
                row += bytes([round(a / hits) for a in acc] + [round(255 * hits / (SUB * SUB))])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main(out):
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"sRGB", b"\x00")
    png += chunk(b"IDAT", zlib.compress(render(), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
