#!/usr/bin/env python3
"""Draws the program's icons: the tray's letter M, white on a rounded teal tile, at every size the
configuration lists, and writes them as PNG, ICO and ICNS files, plus the 32 x 32 RGBA window icon
as a C++ array. Plain Python (zlib and struct), so the images are the same wherever it runs.

    native/config/icons/make_icons.py      (from the repository root; rewrites the files)
"""
import struct
import sys
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
TEAL = (0x0F, 0x76, 0x6E)  # the page's theme colour
WHITE = (0xFF, 0xFF, 0xFF)

# The tray's M on its 32-unit grid (native/src/tray/tray_icon_png.cpp), clockwise from the top left.
M_OUTLINE = [
    (4, 5), (12, 5), (16, 12.5), (20, 5), (28, 5), (28, 27), (23, 27), (23, 12),
    (18.5, 20.5), (13.5, 20.5), (9, 12), (9, 27), (4, 27),
]
TILE_RADIUS = 6  # corner radius on the same grid
LETTER_SCALE = 0.7  # the letter's size on the tile, around the centre
SUBROWS = 8  # vertical samples per pixel; coverage across a row is exact


def spans(polygon, y):
    """The x ranges inside the polygon on the horizontal line y (even-odd rule)."""
    xs = []
    for (x0, y0), (x1, y1) in zip(polygon, polygon[1:] + polygon[:1]):
        if (y0 <= y < y1) or (y1 <= y < y0):
            xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    xs.sort()
    return list(zip(xs[0::2], xs[1::2]))


def tile_span(y, size):
    """The x range of the rounded tile (the whole square, corners cut by circles) on line y."""
    r = TILE_RADIUS * size / 32
    dy = max(r - y, y - (size - r), 0)
    if dy > r:
        return []
    inset = r - (r * r - dy * dy) ** 0.5
    return [(inset, size - inset)]


def add_coverage(row, a, b, weight):
    """Adds weight times the covered fraction of each pixel between a and b."""
    a, b = max(a, 0.0), min(b, float(len(row)))
    if b <= a:
        return
    first, last = int(a), min(int(b), len(row) - 1)
    for x in range(first, last + 1):
        row[x] += weight * (min(b, x + 1) - max(a, x))


def render(size):
    """RGBA bytes, rows top to bottom, of the icon at size x size pixels."""
    scale = size / 32
    letter = [((16 + (x - 16) * LETTER_SCALE) * scale, (16 + (y - 16) * LETTER_SCALE) * scale) for x, y in M_OUTLINE]
    out = bytearray()
    for py in range(size):
        tile = [0.0] * size
        mark = [0.0] * size
        for s in range(SUBROWS):
            y = py + (s + 0.5) / SUBROWS
            for a, b in tile_span(y, size):
                add_coverage(tile, a, b, 1 / SUBROWS)
            for a, b in spans(letter, y):
                add_coverage(mark, a, b, 1 / SUBROWS)
        for x in range(size):
            alpha = min(tile[x], 1.0)
            m = min(mark[x], 1.0)
            rgb = [round(t * (1 - m) + w * m) for t, w in zip(TEAL, WHITE)]
            out += bytes(rgb + [round(alpha * 255)])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    """An ICO file holding PNG images (sizes up to 256)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def icns(images):
    """An ICNS file with the PNG types for 128, 256 and 512 pixels."""
    kinds = {128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[size] + struct.pack(">I", len(data) + 8) + data for size, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def cpp_array(rgba):
    lines = []
    for i in range(0, len(rgba), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in rgba[i:i + 16]) + ",")
    return "\n".join(lines)


def main():
    cache = {}

    def image(size):
        if size not in cache:
            cache[size] = png(size, render(size))
        return cache[size]

    public = ROOT / "web" / "public"
    icons = ROOT / "native" / "config" / "icons"
    public.mkdir(exist_ok=True)
    files = {
        public / "favicon.ico": ico([(s, image(s)) for s in (16, 32, 48)]),
        public / "apple-touch-icon.png": image(180),
        public / "icon-192.png": image(192),
        public / "icon-512.png": image(512),
        icons / "32x32.png": image(32),
        icons / "128x128.png": image(128),
        icons / "128x128@2x.png": image(256),
        icons / "icon.ico": ico([(s, image(s)) for s in (16, 24, 32, 48, 64, 256)]),
        icons / "icon.icns": icns([(s, image(s)) for s in (128, 256, 512)]),
    }
    for path, data in files.items():
        path.write_bytes(data)
    window = render(32)
    assert len(window) == 4096
    source = f"""// Generated by native/config/icons/make_icons.py; do not edit.
// The default window icon: 32 x 32 pixels, RGBA, rows top to bottom (the tray's M on a teal tile).
#include "config/window_icon.h"

namespace morvid::config {{

namespace {{
constexpr std::uint8_t kRgba[] = {{
{cpp_array(window)}
}};
static_assert(sizeof(kRgba) == kWindowIconSize * kWindowIconSize * 4);
}}  // namespace

std::span<const std::uint8_t> window_icon_rgba() {{ return kRgba; }}

}}  // namespace morvid::config
"""
    (ROOT / "native" / "config" / "window_icon.cpp").write_text(source)
    print(f"wrote {len(files) + 1} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
