#!/usr/bin/python3
"""Renders the ten emoji pictures (101.png .. 110.png, 72 x 72, indexed colour with transparency)
from the Noto colour emoji font (SIL Open Font License 1.1, see LICENSE-OFL.txt).

Run once by hand when the pictures change; the PNGs are committed and compiled in as resources.
Needs Debian's fonts-noto-color-emoji and python3-pil:
    /usr/bin/python3 ui/emoji/make_emoji.py [font path] [output folder]
"""
import os
import sys

from PIL import Image, ImageFont, ImageDraw

# In the order of the emoji table (entry i is picture 101 + i).
CODE_POINTS = [0x1F600, 0x1F602, 0x1F642, 0x1F60D, 0x1F44D, 0x1F44B, 0x2764, 0x1F389, 0x1F64F,
               0x1F622]
SIDE = 72


def render(font, code_point):
    text = chr(code_point)
    if code_point == 0x2764:
        text += "\ufe0f"  # the red heart, not the text-style one
    # The bitmap strikes are 136 x 128; draw on a larger canvas and crop to the painted pixels.
    canvas = Image.new("RGBA", (200, 200), (0, 0, 0, 0))
    ImageDraw.Draw(canvas).text((20, 20), text, font=font, embedded_color=True)
    box = canvas.getbbox()
    glyph = canvas.crop(box)
    # Fit into a square keeping the aspect, centred, then average down to the final side.
    side = max(glyph.width, glyph.height)
    square = Image.new("RGBA", (side, side), (0, 0, 0, 0))
    square.paste(glyph, ((side - glyph.width) // 2, (side - glyph.height) // 2))
    small = square.resize((SIDE, SIDE), Image.LANCZOS)
    # Palette with an alpha table (PNG tRNS): fast octree keeps the alpha channel.
    return small.quantize(colors=256, method=Image.Quantize.FASTOCTREE, dither=Image.Dither.NONE)


def main():
    font_path = sys.argv[1] if len(sys.argv) > 1 else \
        "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"
    out_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.abspath(__file__))
    font = ImageFont.truetype(font_path, 109)  # the only size of the colour bitmaps
    for i, code_point in enumerate(CODE_POINTS):
        picture = render(font, code_point)
        picture.save(os.path.join(out_dir, "%d.png" % (101 + i)), optimize=True)


if __name__ == "__main__":
    main()
