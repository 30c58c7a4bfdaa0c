#!/usr/bin/env python3
"""Draws the window's bitmaps and its icon as 16-colour (4 bits per pixel) BMP files:

    tools/draw_bitmaps.py [OUTPUT_DIR]     (default: resources/bitmaps beside this folder)

key-narrow-right.bmp, key-narrow-left.bmp, key-narrow-both.bmp (9 x 32 white keys),
key-black.bmp (4 x 18), logo.bmp (179 x 158), lamps.bmp (40 x 8: lit red, dark cyan) and
icon.bmp (32 x 32). The pictures are drawn by code, so the same files come out on every run."""

import os
import struct
import sys

PALETTE = [
    (0, 0, 0),        # 0 black
    (255, 255, 255),  # 1 white
    (204, 204, 204),  # 2 pale grey: the joints between white keys, the lamp's surround
    (128, 128, 128),  # 3 grey: bevel shadows
    (255, 0, 0),      # 4 red: the lit lamp
    (0, 128, 128),    # 5 dark cyan: the dark lamp
    (0, 0, 128),      # 6 dark blue
    (64, 96, 192),    # 7 mid blue
    (255, 200, 0),    # 8 gold
    (160, 100, 0),    # 9 dark gold
    (255, 128, 128),  # 10 light red: the lit lamp's highlight
    (96, 192, 192),   # 11 light cyan: the dark lamp's highlight
    (64, 64, 64),     # 12 dark grey
    (232, 232, 232),  # 13 light grey
    (0, 96, 0),       # 14 dark green
    (128, 0, 0),      # 15 dark red
]
BLACK, WHITE, PALE, GREY, RED, CYAN, NAVY, BLUE, GOLD, DARK_GOLD, LIGHT_RED, LIGHT_CYAN, \
    DARK_GREY, LIGHT_GREY, GREEN, DARK_RED = range(16)


class Image:
    """Rows listed top first; written bottom-up as BMP keeps them."""

    def __init__(self, width, height, fill):
        self.width, self.height = width, height
        self.pixels = [[fill] * width for _ in range(height)]

    def set(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def rect(self, x0, y0, x1, y1, colour):
        """Fills x0..x1-1, y0..y1-1 (y from the top)."""
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.set(x, y, colour)

    def ellipse(self, cx, cy, rx, ry, colour):
        for y in range(int(cy - ry) - 1, int(cy + ry) + 2):
            for x in range(int(cx - rx) - 1, int(cx + rx) + 2):
                if ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2 <= 1.0:
                    self.set(x, y, colour)

    def bmp(self):
        row_bytes = ((self.width + 1) // 2 + 3) // 4 * 4
        data = bytearray()
        for row in reversed(self.pixels):
            packed = bytearray(row_bytes)
            for x, colour in enumerate(row):
                packed[x // 2] |= colour << (4 if x % 2 == 0 else 0)
            data += packed
        palette = b"".join(bytes([b, g, r, 0]) for r, g, b in PALETTE)
        offset = 14 + 40 + len(palette)
        header = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 4, 0, len(data),
                           2835, 2835, 16, 16)
        return header + info + palette + bytes(data)


def white_key(narrow_left, narrow_right):
    """A white key with a pale grey joint down its left edge; its right edge is the joint of
    the key beside it. Where a black key lies over its upper part (rows 1 to 17 of 32, under
    the black key's top) the face is one column narrower, and that column is black. The
    window stretches the key with whole pixels to every size: each column and row grows
    alike, so one column of joint and one of narrowing, no row across the key, keep every
    joint the same width and leave the black key to cover the narrowing. The top row is face
    where the black key lies: the black key, truncated to whole pixels, mostly ends a pixel
    below the top, and a narrowing that reaches past its side shows as face, not as a tab."""
    key = Image(9, 32, WHITE)
    upper = 18
    key.rect(0, 0 if not narrow_left else upper, 1, 32, PALE)
    if narrow_left:
        key.rect(0, 1, 1, upper, BLACK)
    if narrow_right:
        key.rect(8, 1, 9, upper, BLACK)
    return key


def black_key():
    return Image(4, 18, BLACK)


def lamps():
    """Two elongated lamps of 20 x 8 with a white upper-left and grey lower-right bevel."""
    image = Image(40, 8, PALE)
    for half, (face, highlight) in enumerate(((RED, LIGHT_RED), (CYAN, LIGHT_CYAN))):
        x0 = 20 * half
        image.rect(x0 + 2, 1, x0 + 18, 7, face)
        for x in range(x0 + 2, x0 + 18):
            image.set(x, 0, WHITE)
            image.set(x, 7, GREY)
        for y in range(1, 7):
            image.set(x0 + 1, y, WHITE)
            image.set(x0 + 18, y, GREY)
        image.rect(x0 + 4, 2, x0 + 10, 3, highlight)
    return image


# A 5 x 7 pixel font for the letters of the logo.
GLYPHS = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "a": [".....", ".....", ".###.", "....#", ".####", "#...#", ".####"],
    "r": [".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."],
    "n": [".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"],
    "e": [".....", ".....", ".###.", "#...#", "#####", "#....", ".###."],
    "l": [".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."],
    "i": ["..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."],
    "o": [".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."],
}


def text(image, x, y, word, scale, colour, shadow=None):
    for glyph in word:
        for row, bits in enumerate(GLYPHS[glyph]):
            for column, bit in enumerate(bits):
                if bit == "#":
                    px, py = x + column * scale, y + row * scale
                    if shadow is not None:
                        image.rect(px + 1, py + 1, px + scale + 1, py + scale + 1, shadow)
                    image.rect(px, py, px + scale, py + scale, colour)
        x += 6 * scale


def keyboard(image, x0, y0, white_width, height, count):
    """A row of piano keys: white keys with pale grey joints, black keys in the C-major
    pattern over their upper part."""
    image.rect(x0, y0, x0 + white_width * count + 1, y0 + height, WHITE)
    for k in range(count + 1):
        image.rect(x0 + k * white_width, y0, x0 + k * white_width + 1, y0 + height, PALE)
    image.rect(x0, y0 + height - 1, x0 + white_width * count + 1, y0 + height, PALE)
    black_width = max(2, white_width * 2 // 3)
    for k in range(count - 1):
        if k % 7 in (2, 6):  # no black key between E and F, or B and C
            continue
        bx = x0 + (k + 1) * white_width - black_width // 2
        image.rect(bx, y0, bx + black_width, y0 + height * 3 // 5, BLACK)


def eighth_notes(image, x, y, scale, colour):
    """Two beamed eighth notes, their heads at (x, y + scale) and (x + 9 scale, y)."""
    for dx, dy in ((0, scale), (9 * scale, 0)):
        head_x, head_y = x + dx, y + dy
        image.ellipse(head_x, head_y, 2.2 * scale, 1.6 * scale, colour)
        stem = head_x + 2 * scale
        image.rect(int(stem), int(head_y - 10 * scale), int(stem + max(1, scale // 2) + 1),
                   int(head_y), colour)
    image.rect(int(x + 2 * scale), int(y + scale - 10 * scale - scale),
               int(x + 11 * scale + max(1, scale // 2) + 1), int(y + scale - 10 * scale + scale // 2 + 1),
               colour)


def logo():
    """A navy plate with the product's name in gold above a keyboard and two eighth notes."""
    image = Image(179, 158, PALE)
    image.rect(4, 4, 175, 154, NAVY)
    image.rect(6, 6, 173, 152, BLUE)
    image.rect(8, 8, 171, 150, NAVY)
    text(image, 14, 16, "Tarnelio", 3, GOLD, shadow=DARK_GOLD)
    keyboard(image, 17, 86, 10, 52, 14)
    image.rect(17, 138, 158, 141, DARK_GREY)
    for x in range(14, 166):  # the staff line the notes sit on
        image.set(x, 72, LIGHT_GREY)
    eighth_notes(image, 46, 68, 2, WHITE)
    eighth_notes(image, 112, 64, 2, WHITE)
    return image


def icon():
    """The frame icon: an octave of keys under a gold eighth-note pair on navy."""
    image = Image(32, 32, NAVY)
    keyboard(image, 2, 16, 4, 14, 7)
    for dx, dy in ((0, 2), (9, 0)):
        image.ellipse(8 + dx, 11 + dy, 2.2, 1.7, GOLD)
        image.rect(10 + dx, 2 + dy, 11 + dx, 11 + dy, GOLD)
    image.rect(10, 2, 20, 4, GOLD)
    return image


PICTURES = {
    "key-narrow-right.bmp": lambda: white_key(False, True),
    "key-narrow-left.bmp": lambda: white_key(True, False),
    "key-narrow-both.bmp": lambda: white_key(True, True),
    "key-black.bmp": black_key,
    "logo.bmp": logo,
    "lamps.bmp": lamps,
    "icon.bmp": icon,
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "bitmaps")
    os.makedirs(out_dir, exist_ok=True)
    for file_name, draw in PICTURES.items():
        with open(os.path.join(out_dir, file_name), "wb") as out:
            out.write(draw().bmp())


if __name__ == "__main__":
    main()
