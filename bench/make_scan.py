#!/usr/bin/python3
"""Writes a scan-like PDF for the first-page benchmarks: PAGES A4 pages at 300 dpi, each page one
2480 x 3508 JPEG (/DCTDecode) filling the page, as a scanner's PDF has them.

usage: make_scan.py OUTPUT PAGES [grey|colour|PICTURE.jpg] [jpx]

With "jpx" the drawn pages are JPEG 2000 codestreams (/JPXDecode, ISO 32000-1 §7.4.9) instead:
lossy at 1/40 of the raw size, six resolution levels, as archive scans are often stored.

A page is off-white paper with grain and a block of dark "words" in lines; twelve different pages
are drawn (lines and words shift from page to page) and repeated in turn, each page with its own
image stream. Given a JPEG instead, every page shows that picture with a comment segment (0xFFFE,
ITU T.81 B.2.4.5) naming the page, so that no two picture streams are equal (a writer that merges
duplicate streams has nothing to merge) while each still decodes to the same image. The file is
written to OUTPUT.part and renamed when complete.
"""
import io
import os
import random
import struct
import sys

from PIL import Image, ImageDraw

WIDTH, HEIGHT = 2480, 3508
DISTINCT = 12


def page_jpeg(index, colour):
    rng = random.Random(index * 7919 + 17)
    grain = Image.effect_noise((WIDTH, HEIGHT), 6).point(lambda v: 230 + (v - 128) // 8)
    draw = ImageDraw.Draw(grain)
    top = 300 + rng.randrange(40)
    line = 0
    for y in range(top, HEIGHT - 300, 62):
        line += 1
        if rng.random() < 0.08:
            continue  # a paragraph break
        x = 250 + (60 if line % 9 == 1 else 0)
        end = WIDTH - 250 - (rng.randrange(900) if rng.random() < 0.15 else 0)
        while x < end:
            word = rng.randrange(40, 220)
            draw.rectangle([x, y, min(x + word, end), y + 30 + rng.randrange(6)], fill=35 + rng.randrange(25))
            x += word + 24 + rng.randrange(10)
    image = grain
    if colour:
        paper = Image.new("RGB", (WIDTH, HEIGHT), (255, 250, 236))
        image = Image.composite(Image.merge("RGB", (grain, grain, grain)), paper, grain.point(lambda v: 255 - v))
        image = Image.blend(image, Image.merge("RGB", (grain, grain, grain)), 0.5)
    out = io.BytesIO()
    image.save(out, "JPEG", quality=80, dpi=(300, 300))
    return out.getvalue()


def page_jpx(index, colour):
    image = Image.open(io.BytesIO(page_jpeg(index, colour)))
    out = io.BytesIO()
    image.save(out, "JPEG2000", quality_mode="rates", quality_layers=[40], num_resolutions=6,
               irreversible=True, no_jp2=True)
    return out.getvalue()


def jpeg_size(data):
    """Width, height and component count from the first SOFn marker (ITU T.81 B.2.2)."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise ValueError("not a JPEG marker")
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height, data[i + 9]
        i += 2 + length
    raise ValueError("no frame header")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    path, pages = sys.argv[1], int(sys.argv[2])
    kind = sys.argv[3] if len(sys.argv) > 3 else "grey"
    jpx = len(sys.argv) > 4 and sys.argv[4] == "jpx"
    width, height = WIDTH, HEIGHT
    if kind.lower().endswith((".jpg", ".jpeg")):
        picture = open(kind, "rb").read()
        width, height, components = jpeg_size(picture)
        colour = components != 1

        def page_picture(i):
            note = b"page %d" % (i + 1)
            return picture[:2] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + picture[2:]
    else:
        colour = kind == "colour"
        make = page_jpx if jpx else page_jpeg
        images = [make(i, colour) for i in range(min(DISTINCT, pages))]

        def page_picture(i):
            return images[i % len(images)]
    space = b"/DeviceRGB" if colour else b"/DeviceGray"
    coding = b"/JPXDecode" if jpx else b"/DCTDecode"
    partial = path + ".part"
    offsets = {}
    with open(partial, "wb") as f:
        def obj(number, body, stream=None):
            offsets[number] = f.tell()
            f.write(b"%d 0 obj\n" % number + body)
            if stream is not None:
                f.write(b"\nstream\n" + stream + b"\nendstream")
            f.write(b"\nendobj\n")

        f.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        # 1 catalog, 2 page tree, then per page: page 3 + 3i, content 4 + 3i, image 5 + 3i.
        kids = b" ".join(b"%d 0 R" % (3 + 3 * i) for i in range(pages))
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, kids))
        content = b"q 595.28 0 0 841.89 0 0 cm /Im0 Do Q"
        for i in range(pages):
            n = 3 + 3 * i
            obj(n, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] "
                   b"/Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>" % (n + 2, n + 1))
            obj(n + 1, b"<< /Length %d >>" % len(content), content)
            jpeg = page_picture(i)
            obj(n + 2, b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                       b"/BitsPerComponent 8 /Filter %s /Length %d >>" % (width, height, space, coding, len(jpeg)),
                jpeg)
        count = 3 + 3 * pages
        xref = f.tell()
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % count)
        for number in range(1, count):
            f.write(b"%010d 00000 n \n" % offsets[number])
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref))
    os.replace(partial, path)


if __name__ == "__main__":
    main()
