#!/usr/bin/python3
"""Draws the program's window icon: a 1024x1024 RGBA PNG (rounded tile, gradient, microphone
and level bars in the overlay's colours). Run at build time: make_icon.py OUT.png"""
import sys

from PIL import Image, ImageDraw

SIZE = 1024
SS = 2  # drawn at twice the size, then scaled down for smooth edges
S = SIZE * SS

BAR_START = (77, 204, 255)
BAR_END = (128, 102, 255)
PANEL = (26, 26, 38)


def lerp(a, b, t):
    return tuple(int(x * (1 - t) + y * t) for x, y in zip(a, b))


def main(out):
    img = Image.new("RGBA", (S, S), (0, 0, 0, 0))

    # Tile: dark panel colour with a soft diagonal tint toward the bar colours.
    grad = Image.new("RGBA", (S, S))
    px = []
    top, bottom = (34, 34, 52), (22, 20, 40)
    for y in range(S):
        px.append(lerp(top, bottom, y / (S - 1)) + (255,))
    col = Image.new("RGBA", (1, S))
    col.putdata(px)
    grad = col.resize((S, S))
    mask = Image.new("L", (S, S), 0)
    m = 60 * SS
    ImageDraw.Draw(mask).rounded_rectangle((m, m, S - m, S - m), radius=200 * SS, fill=255)
    img.paste(grad, (0, 0), mask)

    d = ImageDraw.Draw(img)
    # Rim in the gradient's start colour.
    d.rounded_rectangle((m, m, S - m, S - m), radius=200 * SS, outline=BAR_START + (255,), width=14 * SS)

    # Level bars behind the microphone, gradient left to right.
    heights = [90, 150, 230, 320, 250, 170, 110, 170, 250, 320, 230, 150, 90]
    n = len(heights)
    bar_w = 38 * SS
    gap = 22 * SS
    total = n * bar_w + (n - 1) * gap
    x0 = (S - total) // 2
    cy = 600 * SS
    for i, h in enumerate(heights):
        if 4 <= i <= 8:
            continue  # the microphone stands there
        x = x0 + i * (bar_w + gap)
        hh = h * SS
        d.rounded_rectangle((x, cy - hh // 2, x + bar_w, cy + hh // 2), radius=bar_w // 2,
                            fill=lerp(BAR_START, BAR_END, i / (n - 1)) + (255,))

    # Microphone: capsule, cradle and stand.
    white = (240, 240, 240, 255)
    cx = S // 2
    cw, ch = 170 * SS, 330 * SS
    ctop = 250 * SS
    d.rounded_rectangle((cx - cw // 2, ctop, cx + cw // 2, ctop + ch), radius=cw // 2, fill=white)
    r = 150 * SS
    ccy = ctop + ch - 120 * SS
    d.arc((cx - r, ccy - r, cx + r, ccy + r), start=0, end=180, fill=white, width=30 * SS)
    d.line((cx, ccy + r, cx, ccy + r + 90 * SS), fill=white, width=30 * SS)
    d.rounded_rectangle((cx - 110 * SS, ccy + r + 80 * SS, cx + 110 * SS, ccy + r + 112 * SS),
                        radius=16 * SS, fill=white)
    # Recording dot.
    rr = 46 * SS
    d.ellipse((S - m - 190 * SS - rr, m + 150 * SS - rr, S - m - 190 * SS + rr, m + 150 * SS + rr),
              fill=(255, 77, 77, 255))

    img = img.resize((SIZE, SIZE), Image.LANCZOS)
    img.save(out, "PNG", optimize=True)


if __name__ == "__main__":
    main(sys.argv[1])
