#!/usr/bin/env python3
"""Draws the updater's icon and preview picture.

Writes src/ui/resources/lumvale.ico (16, 32, 48, 64 and 128 px as 32-bit
bitmaps, 256 px as PNG) and src/ui/resources/preview.png (177x351). Uses only
the Python standard library and is deterministic, so re-running it gives the
same bytes.

Usage: tools/artwork/make_artwork.py [output-folder]
"""

import math
import os
import random
import struct
import sys
import zlib

ACCENT = (0x00, 0xDF, 0xC8)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def over(dst, src):
    """Composite premultiplied-free RGBA `src` over `dst` (floats 0..1 alpha, 0..255 colour)."""
    sa = src[3]
    da = dst[3]
    out_a = sa + da * (1 - sa)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    rgb = tuple((src[i] * sa + dst[i] * da * (1 - sa)) / out_a for i in range(3))
    return rgb + (out_a,)


def smooth(edge0, edge1, x):
    t = clamp((x - edge0) / (edge1 - edge0))
    return t * t * (3 - 2 * t)


def hill(x, base, amp, freq, phase):
    return base - amp * (0.55 + 0.45 * math.sin(x * freq + phase)) * (0.6 + 0.4 * math.cos(x * freq * 0.37 + phase * 2))


# ---------------------------------------------------------------- icon

def icon_sample(u, v):
    """Icon in unit coordinates (0..1, y down); returns RGBA."""
    # rounded square
    r = 0.22
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    if math.hypot(dx, dy) > r:
        return (0.0, 0.0, 0.0, 0.0)
    top = (12.0, 40.0, 58.0)
    bottom = (4.0, 18.0, 28.0)
    col = mix(top, bottom, v)
    px = (col[0], col[1], col[2], 1.0)
    # glow of the light above the valley
    cx, cy = 0.5, 0.42
    d = math.hypot(u - cx, v - cy)
    glow = clamp(1.0 - d / 0.42) ** 2 * 0.55
    px = over(px, ACCENT + (glow,))
    # the light itself
    if d < 0.17:
        core = mix((220.0, 255.0, 250.0), ACCENT, clamp(d / 0.17) ** 1.5)
        px = over(px, core + (1.0,))
    # the valley: a soft bowl between two slopes, below the light
    valley_line = 0.56 + 0.2 * (1.0 - ((u - 0.5) * 2.0) ** 2)
    if v > valley_line:
        shade = mix((6.0, 60.0, 62.0), (2.0, 24.0, 30.0), clamp((v - valley_line) / 0.3))
        px = over(px, shade + (1.0,))
        # rim light along the slopes
        if v - valley_line < 0.035:
            px = over(px, ACCENT + (0.85,))
    return px


def render(width, height, sample, ss):
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / width
                    v = (y + (sy + 0.5) / ss) / height
                    c = sample(u, v)
                    a = c[3]
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                rgb = [int(round(clamp(acc[i] / acc[3] / 255.0) * 255)) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], int(round(a * 255))))
        rows.append(row)
    return rows


# ---------------------------------------------------------------- preview

PREVIEW_W, PREVIEW_H = 177, 351


def make_stars(seed, count):
    rnd = random.Random(seed)
    return [(rnd.random(), rnd.random() * 0.62, 0.004 + rnd.random() * 0.008, 0.35 + rnd.random() * 0.65)
            for _ in range(count)]


STARS = make_stars(20261216, 70)


def preview_sample(u, v):
    aspect = PREVIEW_H / PREVIEW_W
    sky = mix((7.0, 10.0, 34.0), (14.0, 58.0, 74.0), clamp(v / 0.75) ** 1.3)
    px = (sky[0], sky[1], sky[2], 1.0)
    for sx, sy, size, bright in STARS:
        d = math.hypot((u - sx), (v - sy) * aspect)
        if d < size * 2.5:
            a = clamp(1.0 - d / (size * 2.5)) ** 2 * bright
            px = over(px, (235.0, 250.0, 255.0, a))
    # the light
    cx, cy = 0.5, 0.40
    d = math.hypot(u - cx, (v - cy) * aspect)
    px = over(px, ACCENT + (clamp(1.0 - d / 0.75) ** 2.2 * 0.5,))
    if d < 0.16:
        core = mix((225.0, 255.0, 250.0), ACCENT, clamp(d / 0.16) ** 1.6)
        px = over(px, core + (1.0,))
    # layered hills forming the valley, far to near
    layers = [
        (0.63, 0.05, 9.0, 0.4, (10.0, 52.0, 66.0)),
        (0.71, 0.06, 6.0, 2.1, (6.0, 40.0, 50.0)),
        (0.80, 0.07, 4.5, 4.0, (4.0, 28.0, 36.0)),
    ]
    for base, amp, freq, phase, colour in layers:
        valley = 0.10 * (1.0 - abs(u - 0.5) * 2) ** 2
        line = hill(u, base, amp, freq, phase) + valley
        if v > line:
            edge = clamp(1.0 - (v - line) * PREVIEW_H / 2.0)
            c = mix(colour, ACCENT, edge * 0.55)
            px = over(px, c + (1.0,))
    # a river of light down the valley floor
    river_y = 0.86
    if v > river_y:
        w = 0.02 + (v - river_y) * 0.9
        d = abs(u - 0.5 - math.sin(v * 40) * 0.015)
        if d < w:
            px = over(px, ACCENT + (0.55 * (1 - d / w),))
    return px


# ---------------------------------------------------------------- encoders

def png_bytes(rows):
    height = len(rows)
    width = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def opaque_rows(rows):
    return [[(r, g, b, 255) for r, g, b, _ in row] for row in rows]


def png_rgb_bytes(rows):
    """PNG without alpha channel (colour type 2) for the opaque preview."""
    height = len(rows)
    width = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for r, g, b, _ in row:
            raw += bytes((r, g, b))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def dib_bytes(rows):
    """32-bit BI_RGB bitmap as stored in an icon: header, BGRA bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, data, is_png)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    blobs = b""
    for size, data, _ in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return out + entries + blobs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(here, "..", "..", "src", "ui", "resources")
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default_out)
    os.makedirs(out_dir, exist_ok=True)

    images = []
    for size in (16, 32, 48, 64, 128):
        ss = 4 if size <= 64 else 3
        images.append((size, dib_bytes(render(size, size, icon_sample, ss)), False))
    images.append((256, png_bytes(render(256, 256, icon_sample, 2)), True))
    with open(os.path.join(out_dir, "lumvale.ico"), "wb") as f:
        f.write(ico_bytes(images))

    preview = render(PREVIEW_W, PREVIEW_H, preview_sample, 3)
    with open(os.path.join(out_dir, "preview.png"), "wb") as f:
        f.write(png_rgb_bytes(preview))
    print("wrote", os.path.join(out_dir, "lumvale.ico"), "and", os.path.join(out_dir, "preview.png"))


if __name__ == "__main__":
    main()
