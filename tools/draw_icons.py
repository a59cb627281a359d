#!/usr/bin/env python3
"""Draws the program's artwork: a dark shield bearing "VPN" in the page's gold and navy.

The picture is our own SVG, rendered with rsvg-convert (librsvg2-bin). The outputs are
committed, so the build needs neither this script nor librsvg; run it again after changing
the drawing:

    tools/draw_icons.py            # writes ui/logo.png and app/config/icons/*

The letters are stroked paths, not text, so the result does not depend on installed fonts.
Only the Python standard library is used to post-process the PNG files (flatten onto the
ground, write RGB or RGBA, and dump the raw window icon).
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BG = (0x0A, 0x0E, 0x17)      # page background, --bg
NAVY = "#121a29"             # --surface-solid
GOLD = "#cfaa62"             # --gold


def svg(bold):
    """The drawing on a 512 grid. `bold` thickens the strokes for the tiny sizes, where
    the normal weights would smear into the ground."""
    rim = 22 if bold else 14
    letter = 32 if bold else 24
    # The tiny sizes give the shield more of the square: every pixel counts there.
    zoom = 'transform="translate(256 258) scale(1.12) translate(-256 -258)"' if bold else ""
    inner = "" if bold else (
        f'<path d="{shield(22)}" fill="none" stroke="{GOLD}" stroke-opacity="0.28" '
        f'stroke-width="3"/>')
    glow = "" if bold else (
        '<circle cx="256" cy="250" r="230" fill="url(#glow)"/>')
    return f"""<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <radialGradient id="glow" cx="0.5" cy="0.45" r="0.5">
      <stop offset="0" stop-color="{GOLD}" stop-opacity="0.16"/>
      <stop offset="1" stop-color="{GOLD}" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#1a2538"/>
      <stop offset="1" stop-color="{NAVY}"/>
    </linearGradient>
    <linearGradient id="metal" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#e6c98d"/>
      <stop offset="0.55" stop-color="{GOLD}"/>
      <stop offset="1" stop-color="#b38a45"/>
    </linearGradient>
  </defs>
  <rect width="512" height="512" fill="#0a0e17"/>
  {glow}
  <g {zoom}>
  <path d="{shield(0)}" fill="url(#body)" stroke="url(#metal)" stroke-width="{rim}"
        stroke-linejoin="round"/>
  {inner}
  <g fill="none" stroke="url(#metal)" stroke-width="{letter}" stroke-linecap="round"
     stroke-linejoin="round">
    {letters(bold)}
  </g>
  </g>
</svg>
"""


def shield(inset):
    """Outline of the shield, `inset` units inside the outer edge."""
    t, l, r = 52 + inset, 84 + inset, 428 - inset
    shoulder = 108 + inset * 0.6
    tip = 462 - inset * 1.4
    side = 236
    return (f"M256 {t} L{r} {shoulder} V{side} "
            f"C{r} {side + 108} {350 - inset * 0.4} {tip - 46} 256 {tip} "
            f"C{162 + inset * 0.4} {tip - 46} {l} {side + 108} {l} {side} "
            f"V{shoulder} Z")


def letters(bold):
    """V, P and N as our own polylines, centred on the shield's chest."""
    top, bottom = (196, 304) if bold else (204, 296)
    mid = (top + bottom) / 2
    if bold:
        v = f"M132 {top} L166 {bottom} L200 {top}"
        p = f"M226 {bottom} V{top} H256 Q290 {top} 290 {mid - 12} Q290 {mid + 16} 256 {mid + 16} H226"
        n = f"M318 {bottom} V{top} L380 {bottom} V{top}"
    else:
        v = f"M136 {top} L166 {bottom} L196 {top}"
        p = f"M226 {bottom} V{top} H258 Q288 {top} 288 {mid - 14} Q288 {mid + 14} 258 {mid + 14} H226"
        n = f"M318 {bottom} V{top} L376 {bottom} V{top}"
    return "\n    ".join(f'<path d="{d}"/>' for d in (v, p, n))


# --- minimal PNG reading and writing (8-bit RGB/RGBA, non-interlaced) -------------------

def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and ctype in (2, 6) and interlace == 0, (depth, ctype)
            channels = 4 if ctype == 6 else 3
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 255
        rows.append(line)
        prev = line
    pixels = []
    for line in rows:
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            pixels.append(tuple(px) if channels == 4 else tuple(px) + (255,))
    return width, height, pixels


def flatten(pixels):
    """Composites onto the page's ground, so that nothing is left see-through."""
    out = []
    for r, g, b, a in pixels:
        out.append(tuple((c * a + k * (255 - a) + 127) // 255 for c, k in zip((r, g, b), BG)))
    return out


def write_png(path, width, height, rgb, alpha):
    channels = 4 if alpha else 3
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for px in rgb[y * width:(y + 1) * width]:
            raw.extend(px)
            if alpha:
                raw.append(255)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def render(size, tmp):
    bold = size <= 48
    src = os.path.join(tmp, f"icon-{'bold' if bold else 'fine'}.svg")
    with open(src, "w") as f:
        f.write(svg(bold))
    out = os.path.join(tmp, f"{size}.png")
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", out, src],
                   check=True)
    width, height, pixels = read_png(out)
    assert (width, height) == (size, size)
    return flatten(pixels)


def main():
    icons = os.path.join(ROOT, "app", "config", "icons")
    os.makedirs(icons, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        big = render(512, tmp)
        write_png(os.path.join(ROOT, "ui", "logo.png"), 512, 512, big, alpha=False)
        write_png(os.path.join(icons, "icon.png"), 512, 512, big, alpha=True)
        write_png(os.path.join(icons, "128x128.png"), 128, 128, render(128, tmp), alpha=True)
        small = render(32, tmp)
        write_png(os.path.join(icons, "32x32.png"), 32, 32, small, alpha=True)
        # The window icon as the shell wants it: 32 x 32 RGBA, rows top to bottom, opaque.
        with open(os.path.join(icons, "32x32.rgba"), "wb") as f:
            for px in small:
                f.write(bytes(px) + b"\xff")
    if "--svg" in sys.argv:
        print(svg(False))


if __name__ == "__main__":
    main()
