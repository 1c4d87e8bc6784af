#!/usr/bin/python3
"""Inputs for the tests that rewritten documents keep pictures, positions and letters.

make DIR       writes into DIR: pictures.pdf (reportlab: a 1200x900 JPEG of random dots at
               quality 92 with a block of zero bytes ahead of its picture data, which reportlab stores
               ASCII85-encoded with many "z" groups early on, and a PNG
               with an alpha channel, stored with a soft mask), cropped.pdf (page 1 cropped to
               [50 50 450 450], page 2 with its media box at -30 -40; words in Helvetica),
               latin.pdf (accented Latin text in Helvetica, A4), letter.pdf (a US letter page), rotated.pdf (pages of /Rotate 0,
               90, 180 and 270).
words FILE     one line per word as pdftotext -bbox gives it: page, xMin, yMin, word (tab-separated).
"""
import os
import random
import re
import subprocess
import sys


def make(folder):
    import pikepdf
    from PIL import Image
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.utils import ImageReader
    from reportlab.pdfgen import canvas

    rng = random.Random(63)
    dots = Image.new("RGB", (1200, 900), (255, 255, 255))
    px = dots.load()
    for _ in range(200000):
        px[rng.randrange(1200), rng.randrange(900)] = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
    jpeg = os.path.join(folder, "dots.jpg")
    # A profile block of zero bytes puts many "z" groups early in the ASCII85 text.
    dots.save(jpeg, quality=92, icc_profile=bytes(65536))
    alpha = Image.new("RGBA", (64, 48), (200, 30, 30, 0))
    apx = alpha.load()
    for y in range(48):
        for x in range(64):
            apx[x, y] = (200, 30, 30, (x * 4) % 256)
    png = os.path.join(folder, "alpha.png")
    alpha.save(png)
    c = canvas.Canvas(os.path.join(folder, "pictures.pdf"), pagesize=A4)
    c.drawImage(jpeg, 40, 300, width=480, height=360)
    c.drawImage(ImageReader(png), 40, 100, width=128, height=96, mask="auto")
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "Pictures kept through every operation")
    c.showPage()
    c.save()
    os.remove(jpeg)
    os.remove(png)

    cropped = os.path.join(folder, "cropped.pdf")
    c = canvas.Canvas(cropped, pagesize=A4)
    for page in range(2):
        c.setFont("Helvetica", 12)
        for line in range(12):
            c.drawString(60 + 10 * line, 420 - 24 * line, "Crop page %d line %d keeps its place" % (page + 1, line))
        c.showPage()
    c.save()
    with pikepdf.open(cropped, allow_overwriting_input=True) as pdf:
        pdf.pages[0].obj.CropBox = pikepdf.Array([50, 50, 450, 450])
        pdf.pages[1].obj.MediaBox = pikepdf.Array([-30, -40, 500, 700])
        pdf.save(cropped)

    c = canvas.Canvas(os.path.join(folder, "latin.pdf"), pagesize=A4)
    c.setFont("Helvetica", 14)
    c.drawString(72, 760, "Caf\u00e9 in \u00d8rsund, na\u00efve Gr\u00fc\u00dfe")
    c.drawString(72, 730, "\u00c5ngstr\u00f6m \u00e6sthetic \u0153uvre \u00bfqu\u00e9? \u20ac 12")
    c.showPage()
    c.save()

    from reportlab.lib.pagesizes import letter
    c = canvas.Canvas(os.path.join(folder, "letter.pdf"), pagesize=letter)
    c.setFont("Helvetica", 12)
    c.drawString(72, 700, "A letter page to seal")
    c.showPage()
    c.save()

    rotated = os.path.join(folder, "rotated.pdf")
    c = canvas.Canvas(rotated, pagesize=(400, 600))
    for page in range(4):
        c.setFont("Helvetica", 20)
        c.drawString(40, 540, "Turned page %d" % (page + 1))
        c.rect(20, 20, 100, 50, fill=1)
        c.showPage()
    c.save()
    with pikepdf.open(rotated, allow_overwriting_input=True) as pdf:
        for i, page in enumerate(pdf.pages):
            page.obj.Rotate = 90 * i
        pdf.save(rotated)


def words(path):
    out = subprocess.run(["pdftotext", "-bbox", path, "-"], check=True, capture_output=True, text=True).stdout
    page = 0
    for line in out.splitlines():
        if "<page " in line:
            page += 1
            continue
        m = re.search(r'<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="[-\d.]+" yMax="[-\d.]+">(.*)</word>', line)
        if m:
            print("%d\t%s\t%s\t%s" % (page, m.group(1), m.group(2), m.group(3)))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "words":
        words(sys.argv[2])
    else:
        sys.exit(__doc__)
