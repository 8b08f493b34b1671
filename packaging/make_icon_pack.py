#!/usr/bin/env python3
"""Writes the icon pack the application bundle ships, drawn here rather than
taken from anywhere: make_icon_pack.py OUT_FOLDER

OUT_FOLDER becomes "Shapes.iconmerepack": en.lproj/Info.plist (name
"Shapes", version 1) and one 128 x 128 PNG per shape, each a filled figure
in its own colour on a transparent ground, with a darker rim. Only the
standard library is used (zlib for the PNG stream)."""
import math
import os
import shutil
import struct
import sys
import zlib
from xml.sax.saxutils import escape

SIDE = 128


def png(pixels):
    """PNG bytes of SIDE x SIDE RGBA rows (lists of 4-tuples)."""
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def draw(distance, colour):
    """A figure given by distance(x, y): negative inside, in pixels from the
    edge. The rim is the outer 6 pixels, in a darker shade."""
    rim = tuple(int(c * 0.55) for c in colour)
    rows = []
    for y in range(SIDE):
        row = []
        for x in range(SIDE):
            d = distance(x + 0.5, y + 0.5)
            if d > 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((*(rim if d > -6 else colour), 255))
        rows.append(row)
    return rows


C = SIDE / 2


def circle(x, y):
    return math.hypot(x - C, y - C) - 54


def square(x, y):
    return max(abs(x - C), abs(y - C)) - 50


def diamond(x, y):
    return (abs(x - C) + abs(y - C) - 60) / math.sqrt(2)


def triangle(x, y):
    # Apex at the top, base at the bottom: inside all three half-planes.
    top, bottom, half = 14, 112, 56
    edges = []
    for (ax, ay), (bx, by) in (((C, top), (C + half, bottom)), ((C + half, bottom), (C - half, bottom)),
                               ((C - half, bottom), (C, top))):
        nx, ny = by - ay, ax - bx
        length = math.hypot(nx, ny)
        edges.append(((x - ax) * nx + (y - ay) * ny) / length)
    return max(edges)


SHAPES = [
    ("Circle", circle, (220, 70, 60)),
    ("Square", square, (60, 130, 220)),
    ("Triangle", triangle, (60, 170, 90)),
    ("Diamond", diamond, (230, 170, 40)),
]


def main(out):
    pack = os.path.join(out, "Shapes.iconmerepack")
    shutil.rmtree(pack, ignore_errors=True)
    os.makedirs(os.path.join(pack, "en.lproj"))
    icons = ""
    for name, distance, colour in SHAPES:
        with open(os.path.join(pack, name + ".png"), "wb") as f:
            f.write(png(draw(distance, colour)))
        icons += ("<dict><key>name</key><string>%s</string><key>path</key><string>%s.png</string></dict>"
                  % (escape(name), escape(name)))
    with open(os.path.join(pack, "en.lproj", "Info.plist"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
                '<plist version="1.0"><dict>'
                '<key>name</key><string>Shapes</string>'
                '<key>description</key><string>Plain figures in four colours.</string>'
                '<key>version</key><integer>1</integer>'
                '<key>icons</key><array>' + icons + '</array>'
                '</dict></plist>\n')
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
