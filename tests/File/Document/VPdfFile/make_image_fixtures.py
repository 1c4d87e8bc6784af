#!/usr/bin/python3
# Writes PNG images (gray, RGB, 4-bit and 1-bit palettes) into the folder given as the only argument
# and one PDF per image made by img2pdf, which stores them as Flate-encoded image XObjects.
import sys
import img2pdf
from PIL import Image

out = sys.argv[1]
w, h = 13, 7
gray = Image.new("L", (w, h))
gray.putdata([(x * 19 + y * 31) % 256 for y in range(h) for x in range(w)])
rgb = Image.new("RGB", (w, h))
rgb.putdata([((x * 19) % 256, (y * 37) % 256, (x * y * 11) % 256) for y in range(h) for x in range(w)])
pal4 = Image.new("P", (w, h))
pal4.putpalette([v for i in range(16) for v in (i * 16, 255 - i * 16, (i * 40) % 256)])
pal4.putdata([(x + y) % 16 for y in range(h) for x in range(w)])
pal1 = Image.new("P", (w, h))
pal1.putpalette([200, 30, 40, 10, 120, 250])
pal1.putdata([(x ^ y) & 1 for y in range(h) for x in range(w)])
for name, image, bits in (("gray", gray, 8), ("rgb", rgb, 8), ("pal4", pal4, 4), ("pal1", pal1, 1)):
    png = f"{out}/{name}.png"
    image.save(png, bits=bits) if name.startswith("pal") else image.save(png)
    with open(f"{out}/{name}.pdf", "wb") as f:
        f.write(img2pdf.convert(png))
