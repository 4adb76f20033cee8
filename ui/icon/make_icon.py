#!/usr/bin/env python3
"""Draws the application icon: writes orlix-deru.svg and orlix-deru-SIZE.png for every size the
desktop and the package install, into the folder given (default: this script's folder).

The outputs are committed; run this again only when the artwork changes. The PNGs are rasterised
here from the same shapes as the SVG (box-filtered supersampling, no graphics library), so that
building the program needs no display and no SVG renderer.

Drawn on a 256-unit square: a rounded tile in teal, a white speech bubble, and three nodes joined
by a line for a network without a centre.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)

TILE = (8.0, 8.0, 240.0, 240.0, 56.0)  # x, y, width, height, corner radius
TILE_FROM = (0x16, 0xA0, 0x85)  # gradient colour at (0, 0)
TILE_TO = (0x0C, 0x54, 0x6E)  # at (256, 256)
BUBBLE = (40.0, 56.0, 176.0, 120.0, 44.0)
TAIL = ((78.0, 160.0), (62.0, 212.0), (130.0, 170.0))
WHITE = (0xFF, 0xFF, 0xFF)
NODE = TILE_TO
LINE = ((84.0, 116.0), (172.0, 116.0), 10.0)  # from, to, width (round caps)
NODES = ((84.0, 116.0), (128.0, 116.0), (172.0, 116.0))
NODE_RADIUS = 17.0


def hex_colour(c):
    return "#%02x%02x%02x" % c


def svg():
    x, y, w, h, r = TILE
    bx, by, bw, bh, br = BUBBLE
    (lx0, ly0), (lx1, ly1), lw = LINE
    tail = " ".join("%g,%g" % p for p in TAIL)
    nodes = "".join(
        '  <circle cx="%g" cy="%g" r="%g" fill="%s"/>\n' % (nx, ny, NODE_RADIUS, hex_colour(NODE))
        for nx, ny in NODES
    )
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">\n'
        "  <defs>\n"
        '    <linearGradient id="tile" x1="0" y1="0" x2="256" y2="256" '
        'gradientUnits="userSpaceOnUse">\n'
        '      <stop offset="0" stop-color="%s"/>\n'
        '      <stop offset="1" stop-color="%s"/>\n'
        "    </linearGradient>\n"
        "  </defs>\n"
        '  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="url(#tile)"/>\n'
        '  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>\n'
        '  <polygon points="%s" fill="%s"/>\n'
        '  <line x1="%g" y1="%g" x2="%g" y2="%g" stroke="%s" stroke-width="%g" '
        'stroke-linecap="round"/>\n'
        "%s"
        "</svg>\n"
        % (
            hex_colour(TILE_FROM), hex_colour(TILE_TO),
            x, y, w, h, r,
            bx, by, bw, bh, br, hex_colour(WHITE),
            tail, hex_colour(WHITE),
            lx0, ly0, lx1, ly1, hex_colour(NODE), lw,
            nodes,
        )
    )


def in_rounded_rect(px, py, rect):
    x, y, w, h, r = rect
    if px < x or px > x + w or py < y or py > y + h:
        return False
    cx = min(max(px, x + r), x + w - r)
    cy = min(max(py, y + r), y + h - r)
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def in_triangle(px, py, tri):
    (ax, ay), (bx, by), (cx, cy) = tri
    d1 = (px - bx) * (ay - by) - (ax - bx) * (py - by)
    d2 = (px - cx) * (by - cy) - (bx - cx) * (py - cy)
    d3 = (px - ax) * (cy - ay) - (cx - ax) * (py - ay)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def near_segment(px, py, line):
    (x0, y0), (x1, y1), width = line
    dx, dy = x1 - x0, y1 - y0
    t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy)))
    qx, qy = x0 + t * dx - px, y0 + t * dy - py
    return qx * qx + qy * qy <= (width / 2) ** 2


def colour_at(px, py):
    """The topmost shape's colour at a point of the 256-unit square, or None outside the tile."""
    if not in_rounded_rect(px, py, TILE):
        return None
    if near_segment(px, py, LINE) or any(
        (px - nx) ** 2 + (py - ny) ** 2 <= NODE_RADIUS**2 for nx, ny in NODES
    ):
        return NODE
    if in_rounded_rect(px, py, BUBBLE) or in_triangle(px, py, TAIL):
        return WHITE
    t = max(0.0, min(1.0, (px + py) / 512.0))
    return tuple(a + (b - a) * t for a, b in zip(TILE_FROM, TILE_TO))


def raster(size):
    """RGBA rows (straight alpha) of the icon at size x size pixels."""
    n = 4 if size >= 128 else 8  # samples per pixel along each axis
    scale = 256.0 / size
    offsets = [(i + 0.5) / n for i in range(n)]
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            r = g = b = covered = 0.0
            for oy in offsets:
                for ox in offsets:
                    c = colour_at((x + ox) * scale, (y + oy) * scale)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        covered += 1
            if covered == 0:
                row += b"\0\0\0\0"
                continue
            row += bytes(
                (
                    round(r / covered),
                    round(g / covered),
                    round(b / covered),
                    round(255 * covered / (n * n)),
                )
            )
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    pixels = b"".join(b"\0" + row for row in rows)  # filter "none" on every row
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(pixels, 9))
        + chunk(b"IEND", b"")
    )


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(folder, "orlix-deru.svg"), "w") as f:
        f.write(svg())
    for size in SIZES:
        with open(os.path.join(folder, "orlix-deru-%d.png" % size), "wb") as f:
            f.write(png(size, raster(size)))


if __name__ == "__main__":
    main()
