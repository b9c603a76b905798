#!/usr/bin/env python3
"""Draws the program icon and packs it.

The drawing is the source: a rounded green square with a white leaf and its
midrib, described by distance functions so that every size is rendered from the
same shapes with exact anti-aliased edges. Writes the nine PNG sizes, the .ico
that holds them (for the resource script and the copy built into the program)
and a C++ file with the .ico bytes.

Only the Python standard library is used.

    draw_icon.py OUT_DIR
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)

TOP = (0x33, 0xA8, 0x74)     # background gradient, top
BOTTOM = (0x17, 0x63, 0x44)  # background gradient, bottom
LEAF = (0xFF, 0xFF, 0xFF)


def rounded_box(px, py, cx, cy, half, radius):
    qx = abs(px - cx) - half + radius
    qy = abs(py - cy) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def segment(px, py, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy) - half_width


# The leaf is the lens between two circles, laid along the diagonal from the
# lower left to the upper right.
_AX, _AY = 0.24, 0.76   # leaf tip at the stem
_BX, _BY = 0.76, 0.24   # far tip
_MX, _MY = (_AX + _BX) / 2, (_AY + _BY) / 2
_HALF = math.hypot(_BX - _AX, _BY - _AY) / 2
_BULGE = 0.17                                   # half the leaf's width
_R = (_HALF * _HALF + _BULGE * _BULGE) / (2 * _BULGE)
_NX, _NY = 1 / math.sqrt(2), 1 / math.sqrt(2)  # normal of the leaf's axis
_OFF = _R - _BULGE


def leaf(px, py):
    d1 = circle(px, py, _MX + _NX * _OFF, _MY + _NY * _OFF, _R)
    d2 = circle(px, py, _MX - _NX * _OFF, _MY - _NY * _OFF, _R)
    return max(d1, d2)


def coverage(distance, size):
    # distance is in icon units; one pixel is 1/size of them.
    return min(max(0.5 - distance * size, 0.0), 1.0)


def render(size):
    rows = []
    rib_width = max(0.5 / size, 0.018)
    for y in range(size):
        row = bytearray([0])  # filter type none
        py = (y + 0.5) / size
        for x in range(size):
            px = (x + 0.5) / size
            t = py
            bg = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            a_box = coverage(rounded_box(px, py, 0.5, 0.5, 0.47, 0.2), size)
            a_leaf = coverage(leaf(px, py), size)
            a_rib = min(a_leaf, coverage(segment(px, py, _AX + 0.08, _AY - 0.08, _BX - 0.1, _BY + 0.1,
                                                 rib_width), size))
            a_stem = coverage(segment(px, py, 0.16, 0.84, _AX + 0.06, _AY - 0.06, rib_width * 1.4), size)
            colour = bg
            leaf_a = max(a_leaf - a_rib, 0.0)
            colour = [c * (1 - leaf_a) + l * leaf_a for c, l in zip(colour, LEAF)]
            colour = [c * (1 - a_stem) + l * a_stem for c, l in zip(colour, LEAF)]
            alpha = a_box
            row += bytes(int(round(c)) for c in colour) + bytes([int(round(alpha * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(size), 9)) +
            chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def cpp(data):
    lines = ["// Made by internal/brand/icon/draw_icon.py; not edited by hand.",
             '#include "internal/brand/icon.h"', "",
             "namespace fernlight::brand {", "namespace {", "",
             "constexpr unsigned char kICO[] = {"]
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(str(b) for b in data[i:i + 20]) + ",")
    lines += ["};", "", "}  // namespace", "",
              "std::string_view ICO() { return {reinterpret_cast<const char*>(kICO), sizeof kICO}; }", "",
              "}  // namespace fernlight::brand", ""]
    return "\n".join(lines)


def write(path, data):
    mode = "w" if isinstance(data, str) else "wb"
    with open(path, mode) as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_icon.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    images = []
    for size in SIZES:
        data = png(size)
        write(os.path.join(out, "icon_%d.png" % size), data)
        images.append((size, data))
    icon = ico(images)
    write(os.path.join(out, "kt-fernlight.ico"), icon)
    write(os.path.join(out, "icon_data.cpp"), cpp(icon))


if __name__ == "__main__":
    main()
