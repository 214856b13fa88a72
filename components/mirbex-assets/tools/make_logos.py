#!/usr/bin/env python3
"""Draws the logo files of components/mirbex-assets/logos.

Every image is a plain mark of our own, not any maker's artwork: a rounded
square filled with a two-colour diagonal gradient, a light geometric accent
and, in the SVG files, a short monogram of the name in a generic sans-serif
face. The five PNG files (64x64, RGBA) are drawn pixel by pixel with 4x4
supersampling and written with zlib; they carry a geometric glyph instead of
letters. Only the Python standard library is used, and the output is the same
bytes on every run.

    components/mirbex-assets/tools/make_logos.py   (OUT=<folder> writes elsewhere)
"""

import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.environ.get("OUT", os.path.join(HERE, "..", "logos"))

# path, gradient from, gradient to, monogram (SVG) or glyph (PNG), accent
LOGOS = [
    ("ai-major/anthropic.svg", "#c96442", "#e8a87c", "An", "arc"),
    ("ai-major/claude.svg", "#d97757", "#f2b48c", "Cl", "star"),
    ("ai-major/deepseek.svg", "#2f55d4", "#6f8ff5", "DS", "wave"),
    ("ai-major/gemini.svg", "#3b6fe0", "#a36ef0", "Ge", "star"),
    ("ai-major/mistral.svg", "#f07c1a", "#f7c24a", "Mi", "bars"),
    ("ai-major/openai.svg", "#1f2a2e", "#4f6b70", "OA", "ring"),
    ("ai-major/xai.svg", "#111111", "#555555", "xA", "cross"),
    ("ai-china/baidu.svg", "#2932e1", "#5f6df2", "Bd", "dots"),
    ("ai-china/kimi.svg", "#16161d", "#4b4b5c", "Ki", "moon"),
    ("ai-china/lingyiwanwu.svg", "#123c69", "#3e7cb1", "01", "ring"),
    ("ai-china/minimax.png", "#e2345c", "#f57f6b", "wave", "wave"),
    ("ai-china/qwen.svg", "#615ced", "#a59cf7", "Qw", "hex"),
    ("ai-china/stepfun.svg", "#0b5fff", "#48b4ff", "St", "steps"),
    ("ai-china/tencent.svg", "#0052d9", "#2ba4f5", "Tc", "arc"),
    ("ai-china/volcengine.svg", "#1664ff", "#35c2c1", "Vo", "peak"),
    ("ai-china/zhipu.svg", "#3859ff", "#7d5bff", "Zp", "dots"),
    ("ai-cloud/bedrock.svg", "#232f3e", "#ff9900", "Br", "steps"),
    ("ai-cloud/ctyun.svg", "#e60012", "#ff6b5a", "Ct", "arc"),
    ("ai-cloud/infiniai.svg", "#5b2be0", "#2bc4e0", "In", "loop"),
    ("ai-cloud/modelscope.svg", "#624aff", "#36cfc9", "MS", "hex"),
    ("ai-cloud/newapi.svg", "#0f9d58", "#6ad19b", "NA", "bars"),
    ("ai-cloud/novita.svg", "#111827", "#26d07c", "No", "peak"),
    ("ai-cloud/openrouter.svg", "#6467f2", "#94a3f8", "OR", "route"),
    ("ai-cloud/poe.svg", "#5d5cde", "#b28cf2", "Po", "ring"),
    ("ai-cloud/ppio.svg", "#1b64f2", "#58c7f3", "PP", "dots"),
    ("ai-cloud/siliconflow.png", "#7c3aed", "#c084fc", "diamond", "diamond"),
    ("brand/auggie.svg", "#18181b", "#52525b", "Au", "ring"),
    ("brand/droid.svg", "#ea580c", "#fb923c", "Dr", "bars"),
    ("brand/hermes.svg", "#7a5c00", "#d4a72c", "He", "wave"),
    ("brand/mirbex.svg", "#0e7490", "#22d3ee", "M", "brand"),
    ("brand/tolv.svg", "#4338ca", "#a78bfa", "T", "brand"),
    ("tools/coding/codebuddy.svg", "#6d28d9", "#3b82f6", "CB", "chevrons"),
    ("tools/coding/codex.svg", "#0f172a", "#475569", "Cx", "chevrons"),
    ("tools/coding/cursor.png", "#111111", "#3f3f46", "triangle", "triangle"),
    ("tools/coding/opencode.svg", "#27272a", "#71717a", "oc", "chevrons"),
    ("tools/coding/opencode-dark.svg", "#09090b", "#27272a", "oc", "chevrons"),
    ("tools/coding/opencode-light.svg", "#f4f4f5", "#d4d4d8", "oc", "chevrons"),
    ("tools/coding/qoder.png", "#10b981", "#34d399", "ring", "ring"),
    ("tools/coding/snow.png", "#0ea5e9", "#bae6fd", "flake", "flake"),
    ("tools/github.svg", "#24292f", "#57606a", "GH", "loop"),
    ("tools/goose.svg", "#1c1917", "#78716c", "Go", "peak"),
    ("tools/nanobot.svg", "#0891b2", "#67e8f9", "nb", "dots"),
    ("tools/openclaw.svg", "#b91c1c", "#f87171", "OC", "cross"),
    ("tools/pdf-to-ppt.svg", "#c2410c", "#fdba74", "P", "steps"),
]

# Accents drawn over the gradient in the SVG files, in a 64x64 view.
SVG_ACCENTS = {
    "arc": '<path d="M12 46a22 22 0 0 1 40 0" fill="none" stroke="#fff" stroke-opacity=".35" stroke-width="4"/>',
    "star": '<path d="M50 8l2.5 6.5L59 17l-6.5 2.5L50 26l-2.5-6.5L41 17l6.5-2.5z" fill="#fff" fill-opacity=".5"/>',
    "wave": '<path d="M8 50q8-8 16 0t16 0t16 0" fill="none" stroke="#fff" stroke-opacity=".35" stroke-width="3"/>',
    "bars": '<path d="M10 52h8v4h-8zM22 48h8v8h-8zM34 44h8v12h-8zM46 40h8v16h-8z" fill="#fff" fill-opacity=".3"/>',
    "ring": '<circle cx="32" cy="32" r="24" fill="none" stroke="#fff" stroke-opacity=".3" stroke-width="3"/>',
    "cross": '<path d="M10 10l44 44M54 10L10 54" stroke="#fff" stroke-opacity=".18" stroke-width="5"/>',
    "dots": '<g fill="#fff" fill-opacity=".4"><circle cx="14" cy="14" r="3"/><circle cx="50" cy="14" r="3"/>'
            '<circle cx="14" cy="50" r="3"/><circle cx="50" cy="50" r="3"/></g>',
    "moon": '<path d="M48 8a12 12 0 1 0 8 20a10 10 0 1 1-8-20z" fill="#fff" fill-opacity=".45"/>',
    "hex": '<path d="M32 6l22 13v26L32 58 10 45V19z" fill="none" stroke="#fff" stroke-opacity=".3" stroke-width="3"/>',
    "steps": '<path d="M8 56h12v-8h12v-8h12v-8h12" fill="none" stroke="#fff" stroke-opacity=".35" stroke-width="3"/>',
    "peak": '<path d="M6 54l16-20 10 10 12-18 14 28z" fill="#fff" fill-opacity=".2"/>',
    "loop": '<path d="M14 32a9 9 0 1 1 18 0a9 9 0 1 0 18 0a9 9 0 1 0-18 0a9 9 0 1 1-18 0" fill="none" '
            'stroke="#fff" stroke-opacity=".3" stroke-width="3"/>',
    "route": '<path d="M10 48h14c8 0 8-32 16-32h14M40 16l6-5M40 16l6 5" fill="none" stroke="#fff" '
             'stroke-opacity=".35" stroke-width="3"/>',
    "chevrons": '<path d="M10 14l8 6-8 6M46 38h10" fill="none" stroke="#fff" stroke-opacity=".45" stroke-width="3"/>',
    "brand": '<path d="M8 56L32 8l24 48" fill="none" stroke="#fff" stroke-opacity=".25" stroke-width="4"/>',
}


def svg(name, start, end, text, accent):
    light = int(start[1:3], 16) + int(start[3:5], 16) + int(start[5:7], 16) > 600
    ink = "#18181b" if light else "#fff"
    size = 30 if len(text) == 1 else (24 if len(text) == 2 else 20)
    gid = "g" + "".join(c for c in name if c.isalnum())
    body = (
        '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">'
        f'<defs><linearGradient id="{gid}" x1="0" y1="0" x2="1" y2="1">'
        f'<stop offset="0" stop-color="{start}"/><stop offset="1" stop-color="{end}"/></linearGradient></defs>'
        f'<rect width="64" height="64" rx="14" fill="url(#{gid})"/>'
        + SVG_ACCENTS[accent].replace("#fff", ink)
        + f'<text x="32" y="{32 + size * 0.36:.1f}" text-anchor="middle" font-family="Helvetica, Arial, sans-serif" '
        f'font-size="{size}" font-weight="700" fill="{ink}">{text}</text></svg>\n'
    )
    return body.encode("utf-8")


def rgb(color):
    return tuple(int(color[i:i + 2], 16) for i in (1, 3, 5))


def inside_rounded(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def glyph_cover(glyph, x, y):
    """Whether the point (in a 64x64 square) lies on the white glyph."""
    dx, dy = x - 32, y - 32
    r = math.hypot(dx, dy)
    if glyph == "wave":
        return any(abs(y - (base + 5 * math.sin((x - 8) / 48 * 2 * math.pi))) < 2.6
                   for base in (24, 32, 40)) and 8 <= x <= 56
    if glyph == "diamond":
        return abs(dx) + abs(dy) <= 20 and abs(dx) + abs(dy) >= 11
    if glyph == "triangle":
        return 14 <= y <= 50 and abs(dx) <= (y - 14) * 0.55 and not (y > 26 and abs(dx) < (y - 26) * 0.45 and y < 46)
    if glyph == "ring":
        return 12 <= r <= 19
    if glyph == "flake":
        if r > 21:
            return False
        angle = math.atan2(dy, dx)
        nearest = round(angle / (math.pi / 3)) * (math.pi / 3)
        return abs(r * math.sin(angle - nearest)) < 2.2 or r < 4
    raise ValueError(glyph)


def png(start, end, glyph):
    size, samples = 64, 4
    a, b = rgb(start), rgb(end)
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type 0
        for px in range(size):
            cover = on_glyph = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = px + (sx + 0.5) / samples
                    y = py + (sy + 0.5) / samples
                    if inside_rounded(x, y, size, 14):
                        cover += 1
                        if glyph_cover(glyph, x, y):
                            on_glyph += 1
            total = samples * samples
            t = (px + py) / (2 * (size - 1))
            base = [round(a[i] + (b[i] - a[i]) * t) for i in range(3)]
            mix = on_glyph / cover if cover else 0
            color = [round(base[i] + (255 - base[i]) * mix) for i in range(3)]
            row += bytes(color + [round(255 * cover / total)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    for name, start, end, text, accent in LOGOS:
        path = os.path.join(OUT, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = png(start, end, text) if name.endswith(".png") else svg(name, start, end, text, accent)
        with open(path, "wb") as f:
            f.write(data)
        print(f"{name} {len(data)} bytes")
    print(f"{len(LOGOS)} logos", file=sys.stderr)


if __name__ == "__main__":
    main()
